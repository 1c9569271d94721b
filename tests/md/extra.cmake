# The generators of the id-constant headers check themselves with Python.
add_test(NAME id_generators
         COMMAND /usr/bin/python3 "${CMAKE_CURRENT_LIST_DIR}/id_generators_test.py")
set_tests_properties(id_generators PROPERTIES TIMEOUT 300)
