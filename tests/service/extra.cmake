# The service frames run once per process: their tests start this program as
# a child, one scenario per run.
add_executable(service_child "${CMAKE_CURRENT_LIST_DIR}/service_child.cpp")
target_link_libraries(service_child PRIVATE qrvqd_internal qrvqd_warnings)
add_dependencies(${QRVQD_TEST_TARGET} service_child)
target_compile_definitions(${QRVQD_TEST_TARGET} PRIVATE
  QRVQD_SERVICE_CHILD="$<TARGET_FILE:service_child>")
