# A program linked against libqrvqd.so alone: guards the export of the bus's
# C entry point.
add_executable(log_shared_entry_points "${CMAKE_CURRENT_SOURCE_DIR}/log/shared_entry_points.cpp")
target_link_libraries(log_shared_entry_points PRIVATE qrvqd qrvqd_warnings)
add_test(NAME log_shared_entry_points COMMAND log_shared_entry_points)
