# Races inside uninstrumented libzmq are ZeroMQ's own hand-overs; see tsan.supp.
set_tests_properties(datapath PROPERTIES ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/datapath/tsan.supp")
