// Checks of the log lines that show bytes a peer sent: they must reach the
// log escaped and bounded, whichever connection or parser wrote them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "log_capture.h"
#include "raw_client.h"
#include "run_loop.h"

namespace qrvqd_test {

// Sends `request` on fresh connections, each until the server closes it,
// until some record holds `line`: a line logged once a second at most may
// be held back by an earlier one.
inline void send_until_logged(const LogCapture& logs, const std::string& line,
                              const std::string& request,
                              const std::function<std::unique_ptr<RawClient>()>& client) {
  const auto until = deadline();
  while (!logs.contains(line) && before(until)) {
    auto c = client();
    c->send(request);
    ASSERT_TRUE(c->wait_closed()) << line;
  }
}

// The first record holding a raw ESC or BEL byte ("" when none), and the
// longest record.
struct LoggedShape {
  std::string raw;
  std::string longest;
};
inline LoggedShape logged_shape(const LogCapture& logs) {
  LoggedShape shape;
  for (const std::string& line : logs.lines()) {
    if (shape.raw.empty() && line.find_first_of("\x1b\x07") != std::string::npos) shape.raw = line;
    if (line.size() > shape.longest.size()) shape.longest = line;
  }
  return shape;
}

}  // namespace qrvqd_test
