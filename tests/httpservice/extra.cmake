# The service under test runs in a process of its own (one service per
# process); the tests start it and talk to it over loopback.
add_executable(httpservice_child "${CMAKE_CURRENT_LIST_DIR}/service_child.cpp")
target_link_libraries(httpservice_child PRIVATE qrvqd_internal qrvqd_warnings)
add_dependencies(${QRVQD_TEST_TARGET} httpservice_child)
target_compile_definitions(${QRVQD_TEST_TARGET} PRIVATE
  HTTPSERVICE_CHILD="$<TARGET_FILE:httpservice_child>")
target_link_libraries(${QRVQD_TEST_TARGET} PRIVATE OpenSSL::Crypto)
