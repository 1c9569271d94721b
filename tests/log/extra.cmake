# A program linked against libqrvqd.so alone: guards the export of the bus's
# C entry point.
add_executable(log_shared_entry_points "${CMAKE_CURRENT_SOURCE_DIR}/log/shared_entry_points.cpp")
target_link_libraries(log_shared_entry_points PRIVATE qrvqd qrvqd_warnings)
add_test(NAME log_shared_entry_points COMMAND log_shared_entry_points)

# A program of its own that logs numbered lines into a log file another
# process writes too.
add_executable(log_roll_writer "${CMAKE_CURRENT_SOURCE_DIR}/log/roll_writer.cpp")
target_link_libraries(log_roll_writer PRIVATE qrvqd_internal qrvqd_warnings)
add_dependencies(${QRVQD_TEST_TARGET} log_roll_writer)
target_compile_definitions(${QRVQD_TEST_TARGET} PRIVATE
  LOG_ROLL_WRITER="$<TARGET_FILE:log_roll_writer>")
