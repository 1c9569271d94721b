# Packaging checks: the shared library's ABI surface, and an outside project
# that finds the installed package with find_package(qrvqd) and links it.
add_test(NAME library_abi
  COMMAND /bin/bash "${CMAKE_CURRENT_SOURCE_DIR}/install/check_abi.sh" "$<TARGET_FILE:qrvqd>")
# An application built without sanitizers cannot link a sanitized library.
if(NOT QRVQD_SANITIZE)
add_test(NAME install_find_package
  COMMAND /bin/bash "${CMAKE_CURRENT_SOURCE_DIR}/install/check_install.sh"
          "${CMAKE_BINARY_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/install/consumer"
          "${CMAKE_COMMAND}" "${CMAKE_CXX_COMPILER}" "${CMAKE_SOURCE_DIR}")
set_tests_properties(install_find_package PROPERTIES TIMEOUT 600)
endif()
