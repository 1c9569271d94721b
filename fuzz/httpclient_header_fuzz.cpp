// The HTTPS client's handling of received header lines: the input is cut
// into lines at every LF (kept, as the transfer library hands them over),
// collected and parsed into a response. Whatever the lines, the parse ends
// in 0 or -1 and leaves a response that can be printed and copied.
#include <vorn/HttpResponse2.h>
#include <vorn/Logger.h>

#include "httpclient/HttpClient2_detail.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t lf = text.find('\n', pos);
    const size_t end = lf == std::string::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  vorn::HttpResponse2 rsp;
  const int r = vorn::detail::take_received_header_lines(lines, rsp);
  if (r != 0 && r != -1) std::abort();
  std::ostringstream os;
  os << rsp;
  vorn::HttpResponse2 copy(rsp);
  if (copy.header().count() != rsp.header().count()) std::abort();
  return 0;
}
