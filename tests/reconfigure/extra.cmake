# A configure that changes nothing rebuilds nothing: a tree configured twice
# has the same build commands both times.
add_test(NAME reconfigure_same_commands
  COMMAND /bin/bash "${CMAKE_CURRENT_SOURCE_DIR}/reconfigure/check_reconfigure.sh"
          "${CMAKE_COMMAND}" "${CMAKE_MAKE_PROGRAM}" "${CMAKE_SOURCE_DIR}"
          "${CMAKE_C_COMPILER}" "${CMAKE_CXX_COMPILER}" "${CMAKE_BUILD_TYPE}" "${QRVQD_SANITIZE}")
set_tests_properties(reconfigure_same_commands PROPERTIES TIMEOUT 300)
