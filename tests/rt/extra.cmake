# A publisher inside a first-generation service runs as a process of its own:
# one service per process.
add_executable(rt_publisher_service_child "${CMAKE_CURRENT_LIST_DIR}/rt_publisher_service_child.cpp")
target_link_libraries(rt_publisher_service_child PRIVATE qrvqd_internal qrvqd_warnings)
add_dependencies(${QRVQD_TEST_TARGET} rt_publisher_service_child)
target_compile_definitions(${QRVQD_TEST_TARGET} PRIVATE
  QRVQD_RT_PUBLISHER_SERVICE_CHILD="$<TARGET_FILE:rt_publisher_service_child>")
