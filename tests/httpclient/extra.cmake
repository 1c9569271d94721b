# The scripted peer is a Python script next to the tests; certificates are
# made at run time with the openssl command.
set_tests_properties(httpclient PROPERTIES TIMEOUT 900)

# Runs one request in a process of its own (verbose output is chosen per process).
add_executable(httpclient_verbose_probe "${CMAKE_CURRENT_LIST_DIR}/verbose_probe.cpp")
target_link_libraries(httpclient_verbose_probe PRIVATE qrvqd_internal qrvqd_warnings)
add_dependencies(${QRVQD_TEST_TARGET} httpclient_verbose_probe)
target_compile_definitions(${QRVQD_TEST_TARGET} PRIVATE
  HTTPCLIENT_VERBOSE_PROBE="$<TARGET_FILE:httpclient_verbose_probe>")
