# Helper program for the environment tests: started with an environment of
# the test's choosing, it prints the results of the lookups it is asked for.
add_executable(util_env_probe "${CMAKE_CURRENT_LIST_DIR}/helpers/env_probe.cpp")
target_link_libraries(util_env_probe PRIVATE qrvqd_internal qrvqd_warnings)
add_dependencies(${QRVQD_TEST_TARGET} util_env_probe)
target_compile_definitions(${QRVQD_TEST_TARGET} PRIVATE
  QRVQD_UTIL_ENV_PROBE="$<TARGET_FILE:util_env_probe>")
