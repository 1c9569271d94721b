# A publisher inside a first-generation service runs as a process of its own:
# one service per process.
add_executable(rt_publisher_service_child "${CMAKE_CURRENT_LIST_DIR}/rt_publisher_service_child.cpp")
target_link_libraries(rt_publisher_service_child PRIVATE qrvqd_internal qrvqd_warnings)
add_dependencies(${QRVQD_TEST_TARGET} rt_publisher_service_child)
target_compile_definitions(${QRVQD_TEST_TARGET} PRIVATE
  QRVQD_RT_PUBLISHER_SERVICE_CHILD="$<TARGET_FILE:rt_publisher_service_child>")

# A program linked against libqrvqd.so alone: guards the export of the
# publisher's installed helper classes.
add_executable(rt_shared_entry_points "${CMAKE_CURRENT_LIST_DIR}/rt_shared_entry_points.cpp")
target_link_libraries(rt_shared_entry_points PRIVATE qrvqd qrvqd_warnings)
add_test(NAME rt_shared_entry_points COMMAND rt_shared_entry_points)
