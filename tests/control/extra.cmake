# The feed simulator checks itself with its own Python client.
add_test(NAME feed_simulator_smoke
         COMMAND /usr/bin/python3 "${CMAKE_CURRENT_SOURCE_DIR}/common/feed_simulator/smoke_test.py")
set_tests_properties(feed_simulator_smoke PROPERTIES TIMEOUT 300)
# Races inside uninstrumented libzmq are ZeroMQ's own hand-overs. The control
# channel is a data-path component: its requests and replies cross threads
# as frames, like the data path's (see that list).
set_tests_properties(control PROPERTIES ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/datapath/tsan.supp")
