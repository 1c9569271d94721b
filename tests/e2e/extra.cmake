# The examples run as child processes of the suite, and scripts/demo as a
# test of its own, both against the feed simulator.
if(QRVQD_BUILD_EXAMPLES)
  add_dependencies(${QRVQD_TEST_TARGET}
    example_subscribe_print example_poll_loop example_recover_range)
  target_compile_definitions(${QRVQD_TEST_TARGET} PRIVATE
    QRVQD_EXAMPLES_DIR="${CMAKE_BINARY_DIR}/examples")
  # One command per example, each judged by the line that says it worked.
  # Each run brings its example up to date in the build directory, so they
  # take turns there (two ninjas in one directory would share its logs).
  function(qrvqd_demo_test name expected)
    add_test(NAME ${name} COMMAND "${CMAKE_SOURCE_DIR}/scripts/demo" ${ARGN})
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "QRVQD_BUILD_DIR=${CMAKE_BINARY_DIR}"
      PASS_REGULAR_EXPRESSION "${expected}"
      RESOURCE_LOCK qrvqd_build_dir
      TIMEOUT 900)
  endfunction()
  qrvqd_demo_test(e2e_demo "summary: [1-9][0-9]* messages" --seconds 2 --quiet)
  qrvqd_demo_test(e2e_demo_notify_ms
    "notify limit 1 ms. latency publisher to callback over [1-9][0-9]* updates: p50 [0-9.]+ ms"
    --seconds 2 --quiet --notify-ms 1)
  qrvqd_demo_test(e2e_demo_poll_loop "\n[1-9][0-9]* messages\n" --example poll_loop --seconds 2)
  qrvqd_demo_test(e2e_demo_recover_range
    "recovery of [^ ]+ complete: [1-9][0-9]* messages" --example recover_range)
  # A leading zero is decimal (08 is 8 s, not bash's octal), whatever the
  # example does with --seconds.
  qrvqd_demo_test(e2e_demo_seconds_08
    "subscribing to [^ ]+ for 8 s\n.*summary: [1-9][0-9]* messages in [89]\\.[0-9] s"
    --seconds 08 --quiet)
  qrvqd_demo_test(e2e_demo_seconds_09
    "recovery of [^ ]+ complete: [1-9][0-9]* messages" --example recover_range --seconds 09)
  # A relative build directory is found from where the demo was started,
  # although the example runs from a directory of its own.
  qrvqd_demo_test(e2e_demo_relative_build_dir "summary: [1-9][0-9]* messages" --seconds 1 --quiet)
  # A simulator that ends at once (here its module missing) is named on one
  # line with the cause, and Python's traceback is not shown.
  qrvqd_demo_test(e2e_demo_simulator_fails
    "\ndemo: the feed simulator did not start: ModuleNotFoundError: No module named 'zmq'\n$"
    --seconds 1)
  set_tests_properties(e2e_demo_simulator_fails PROPERTIES
    FAIL_REGULAR_EXPRESSION "Traceback"
    ENVIRONMENT "QRVQD_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${CMAKE_CURRENT_LIST_DIR}/missing_module")
  # One that ends on a fatal error (here a PYTHONHOME without Python's
  # library) is named by its cause, not by the stack dump that closes it.
  qrvqd_demo_test(e2e_demo_simulator_fatal
    "\ndemo: the feed simulator did not start: ModuleNotFoundError: No module named 'encodings'\n$"
    --seconds 1)
  set_tests_properties(e2e_demo_simulator_fatal PROPERTIES
    FAIL_REGULAR_EXPRESSION "Current thread"
    ENVIRONMENT "QRVQD_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONHOME=${CMAKE_CURRENT_LIST_DIR}/missing_module")
  # Ctrl-C, or a SIGTERM sent to the demo alone, stops the example (which
  # would run its 120 s) at once, before the simulator, and ends the demo
  # with 128 and the signal's number; nothing the demo started outlives it,
  # and it leaves no file behind, also when a second Ctrl-C comes while it
  # waits for the simulator to end.
  foreach(signal_code INT:130 TERM:143 INT,INT:130)
    string(REPLACE ":" ";" signal_code "${signal_code}")
    list(GET signal_code 0 signals)
    list(GET signal_code 1 code)
    string(REGEX REPLACE ",.*" "" signal "${signals}")
    string(REPLACE "," "_" name "${signals}")
    add_test(NAME e2e_demo_sig${name}
      COMMAND "${CMAKE_CURRENT_LIST_DIR}/demo_signal.sh" "${CMAKE_SOURCE_DIR}/scripts/demo"
              ${signals} --seconds 120)
    set_tests_properties(e2e_demo_sig${name} PROPERTIES
      ENVIRONMENT "QRVQD_BUILD_DIR=${CMAKE_BINARY_DIR}"
      PASS_REGULAR_EXPRESSION "\ndemo_signal: the demo ended with ${code}, ([0-9]|[12][0-9]) s after SIG${signal}\n"
      FAIL_REGULAR_EXPRESSION "demo_signal: (left|the simulator got|the demo kept|the example ran)"
      RESOURCE_LOCK qrvqd_build_dir
      TIMEOUT 900)
  endforeach()
  get_filename_component(qrvqd_build_parent "${CMAKE_BINARY_DIR}" DIRECTORY)
  get_filename_component(qrvqd_build_name "${CMAKE_BINARY_DIR}" NAME)
  set_tests_properties(e2e_demo_relative_build_dir PROPERTIES
    WORKING_DIRECTORY "${qrvqd_build_parent}"
    ENVIRONMENT "QRVQD_BUILD_DIR=${qrvqd_build_name}")
endif()
# Each test is a ctest entry of its own, named e2e.<Suite>.<Test>, with the
# limit of a whole suite program: each starts the simulator and consumers, and
# many start example processes, so that as one entry their sum outgrew that
# limit under the sanitizers on a loaded machine. ctest lists them from the
# program when it runs (the build never runs it); GoogleTest settings in the
# environment (GTEST_SHUFFLE, GTEST_REPEAT) reach each entry as they did the
# whole program.
include(GoogleTest)
gtest_discover_tests(${QRVQD_TEST_TARGET}
  TEST_PREFIX "e2e."
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 300
  PROPERTIES
    TIMEOUT 1200
    ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/datapath/tsan.supp")
