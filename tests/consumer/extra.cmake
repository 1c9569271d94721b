# The consumer runs the whole data path: ZeroMQ's own hand-overs between
# threads are invisible to ThreadSanitizer (see the data path's list).
set_tests_properties(consumer PROPERTIES ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/datapath/tsan.supp")
