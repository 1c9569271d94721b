// The logger's run-time control over the bodies of bus commands: the first
// byte picks the command, the rest is its body. Opening a log file is left
// out (it would write files named by the input). After every command the
// settings go back to quiet, so each input starts from the same state.
#include <vorn/Logger.h>

#include "log/vorn_LoggerInternal.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kSubjects[] = {"LOGGER.DEBUG",  "LOGGER.DEBUG_ALL", "LOGGER.CLEAR",
                                          "LOGGER.PRINT",  "LOGGER.LIMIT",     "LOGGER.SEVERITY",
                                          "LOGGER.TSTAMP", "LOGGER.THREAD_ID", "LOGGER.LINE_NUM",
                                          "LOGGER.UNKNOWN"};
  static const size_t kCount = sizeof kSubjects / sizeof kSubjects[0];
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string reply = vorn::logger_detail::run_command(kSubjects[data[0] % kCount], body);
  (void)vorn::logger_detail::run_command("LOGGER.PRINT", "");
  (void)reply;
  vorn::logger_detail::run_command("LOGGER.CLEAR", "");
  vorn::logger_detail::run_command("LOGGER.SEVERITY", "NONE");
  vorn::logger_detail::run_command("LOGGER.TSTAMP", "");
  return 0;
}
