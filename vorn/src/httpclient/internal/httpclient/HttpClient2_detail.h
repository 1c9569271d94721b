// Internal view of the HTTPS client HttpClient2 for the framework's own
// tests and fuzz targets: the handling of received header lines without a
// transfer.
#pragma once

#include <string>
#include <vector>

namespace vorn {

class HttpResponse2;

namespace detail {

// Hands each line to the client's header collection exactly as the transfer
// library would (one line per call, line end included), then parses what was
// collected into `rsp` as a finished transfer does: 0, or -1 for a status or
// header line the client refuses.
int take_received_header_lines(const std::vector<std::string>& lines, HttpResponse2& rsp);

}  // namespace detail
}  // namespace vorn
