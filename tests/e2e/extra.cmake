# The examples run as child processes of the suite, and scripts/demo as a
# test of its own, both against the feed simulator.
if(QRVQD_BUILD_EXAMPLES)
  add_dependencies(${QRVQD_TEST_TARGET}
    example_subscribe_print example_poll_loop example_recover_range)
  target_compile_definitions(${QRVQD_TEST_TARGET} PRIVATE
    QRVQD_EXAMPLES_DIR="${CMAKE_BINARY_DIR}/examples")
  add_test(NAME e2e_demo
    COMMAND "${CMAKE_SOURCE_DIR}/scripts/demo" --seconds 2 --quiet)
  set_tests_properties(e2e_demo PROPERTIES
    ENVIRONMENT "QRVQD_BUILD_DIR=${CMAKE_BINARY_DIR}"
    PASS_REGULAR_EXPRESSION "summary: [1-9][0-9]* messages"
    TIMEOUT 300)
endif()
set_tests_properties(e2e PROPERTIES ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/../datapath/tsan.supp")
