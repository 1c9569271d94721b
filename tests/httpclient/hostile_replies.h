// Replies of a hostile server shared by the client tests: chunked responses
// whose trailers try to pass for a status line or for header fields, and
// the bodies and limits of the body-size table.
#pragma once

#include <vorn/HttpHeader2.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vorn {
namespace hostile {

// The head every forged-trailer reply starts with, and the header block a
// client must report for it whatever the trailers say.
inline std::string trailer_reply_head() {
  return "HTTP/1.1 200 Fine\r\nTransfer-Encoding: chunked\r\nX-Real: yes\r\n\r\n";
}
inline std::vector<std::pair<std::string, std::string>> trailer_reply_header() {
  return {{"Transfer-Encoding", "chunked"}, {"X-Real", "yes"}};
}

struct ForgedTrailer {
  const char* name;
  std::string chunks;    // body chunks before the last chunk
  std::string trailers;  // trailer lines, each with its CR LF
  std::string body;      // the body the client must report
  // The header the libcurl-based client must report: its header callback
  // keeps trailer fields as it keeps header lines (a repeated name joins
  // the earlier value) but drops a line shaped like a status line. The
  // other clients drop every trailer and report trailer_reply_header().
  // Unused where some trailer line is no field.
  std::vector<std::pair<std::string, std::string>> curl_client_header;
  std::string reply() const { return trailer_reply_head() + chunks + "0\r\n" + trailers + "\r\n"; }
  // Some trailer line is no field at all (no colon).
  bool has_non_field_line() const {
    size_t b = 0;
    for (size_t e; (e = trailers.find("\r\n", b)) != std::string::npos; b = e + 2)
      if (trailers.substr(b, e - b).find(':') == std::string::npos) return true;
    return false;
  }
};

inline std::vector<ForgedTrailer> forged_trailers() {
  return {
      {"status line", "3\r\nabc\r\n", "HTTP/1.1 500 Forged: x\r\n", "abc", trailer_reply_header()},
      {"status line and header", "3\r\nabc\r\n", "HTTP/1.1 500 Forged\r\nX-Evil: 1\r\n", "abc", {}},
      {"status line behind an empty body",
       "",
       "HTTP/1.0 302 Found\r\nLocation: http://evil.invalid/\r\n",
       "",
       {}},
      {"two status lines", "2\r\nab\r\n", "HTTP/1.1 401 No\r\nHTTP/1.1 403 Never\r\n", "ab", {}},
      {"content length",
       "3\r\nabc\r\n",
       "Content-Length: 5\r\n",
       "abc",
       {{"Transfer-Encoding", "chunked"}, {"X-Real", "yes"}, {"Content-Length", "5"}}},
      {"transfer encoding",
       "3\r\nabc\r\n",
       "Transfer-Encoding: identity\r\n",
       "abc",
       {{"Transfer-Encoding", "chunked,identity"}, {"X-Real", "yes"}}},
      {"obs-fold",
       "3\r\nabc\r\n",
       "X-Folded: a\r\n folded: b\r\n",
       "abc",
       {{"Transfer-Encoding", "chunked"}, {"X-Real", "yes"}, {"X-Folded", "a"}, {" folded", "b"}}},
      {"field of the header block",
       "3\r\nabc\r\n",
       "X-Real: no\r\n",
       "abc",
       {{"Transfer-Encoding", "chunked"}, {"X-Real", "yes,no"}}},
  };
}

inline std::vector<std::pair<std::string, std::string>> lines_of(const HttpHeader2& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : h) out.emplace_back(line.first, line.second);
  return out;
}

// A body of `n` bytes in each framing a server may choose.
struct SizedReply {
  std::string framing;
  size_t size;
  std::string reply() const {
    const std::string body(size, 'b');
    if (framing == "length")
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
    if (framing == "chunked") {
      char hex[32];
      std::snprintf(hex, sizeof hex, "%zx", size);
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
             (size > 0 ? std::string(hex) + "\r\n" + body + "\r\n" : std::string()) + "0\r\n\r\n";
    }
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;  // ends with the close
  }
};

inline std::vector<SizedReply> sized_replies() {
  std::vector<SizedReply> out;
  for (const char* f : {"length", "chunked", "close"})
    for (size_t n : {size_t(0), size_t(1), size_t(100000)}) out.push_back({f, n});
  return out;
}

// Limits as a caller may set them; a negative one must take no body byte.
inline std::vector<long long> body_limits() { return {0, -1, -100000, 1, 100}; }
inline size_t effective_limit(long long limit) {
  return limit < 0 ? 0 : static_cast<size_t>(limit);
}

}  // namespace hostile
}  // namespace vorn
