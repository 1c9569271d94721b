// Helper program started by the log tests: a program of its own that logs
// numbered lines into a log file that another process writes too.
//
//   log_roll_writer FILE LIMIT TAG LINES PHASES
//
// Opens FILE appending, sets the size limit to LIMIT and writes one byte to
// standard output. Then, PHASES times: waits for a byte on standard input,
// logs LINES lines "<TAG><n> <padding>" (n counting on from phase to phase)
// and writes one byte to standard output. Closes the log and ends with 0;
// with 2 and up when a step failed. Statements go as LOGGER_ASYNC says.
#include <vorn/Logger.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

const char kPad[] =
    " .........................................................................."
    "..........................................................................";

bool send_byte() { return ::write(STDOUT_FILENO, "d", 1) == 1; }

bool receive_byte() {
  char b = 0;
  return ::read(STDIN_FILENO, &b, 1) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string file = argv[1];
  const size_t limit = std::strtoull(argv[2], nullptr, 10);
  const std::string tag = argv[3];
  const long lines = std::strtol(argv[4], nullptr, 10);
  const int phases = std::atoi(argv[5]);
  if (vorn::Logger::open(file, true) != 0) return 3;
  vorn::Logger::set_max_size(limit);
  if (!send_byte()) return 4;
  long n = 0;
  for (int phase = 0; phase < phases; ++phase) {
    if (!receive_byte()) return 5;
    for (long end = n + lines; n < end; ++n) VORN_LOG(vorn::VORN_LOG_INFO, tag << n << kPad);
    if (!send_byte()) return 6;
  }
  vorn::Logger::close();
  return 0;
}
