# Helper program that the process tests start as a child.
add_executable(sys_child_probe "${CMAKE_CURRENT_LIST_DIR}/child_probe.cpp")
target_link_libraries(sys_child_probe PRIVATE qrvqd_internal qrvqd_warnings)
add_dependencies(${QRVQD_TEST_TARGET} sys_child_probe)
target_compile_definitions(${QRVQD_TEST_TARGET} PRIVATE
  SYS_CHILD_PROBE="$<TARGET_FILE:sys_child_probe>")
