// Requests and responses refused by the parsers are logged with a dump of
// their header: credential values in it are censored, as the printers do.
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/Logger.h>

#include <gtest/gtest.h>

#include <dump_text.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace vorn {
namespace {

// The sink and the test read and write g_lines only under g_lock.
std::mutex g_lock;
std::vector<std::string> g_lines;
// Receives a batch of n messages and keeps only the text of each.
void sink(const Logger::Message* batch, size_t n) {
  std::lock_guard<std::mutex> g(g_lock);
  for (size_t i = 0; i < n; ++i) g_lines.push_back(batch[i].m_msg);
}

using testdump::dumped_text;

// What the parsing logged, as dumped text.
template <class Parse>
std::string logged_dump(Parse parse) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_lines.clear();
  }
  // The test sink replaces the current one only for the parse, and the previous sink comes back
  // after it.
  Logger::LoggingFunction old = Logger::set_log_sink(&sink);
  parse();
  Logger::set_log_sink(old);
  std::lock_guard<std::mutex> g(g_lock);
  std::string all;
  // Every captured message passes through dumped_text, and the results are joined in order.
  for (const auto& l : g_lines) all += dumped_text(l);
  return all;
}

TEST(HttpDumpCensoring, RefusedRequestHeadersAreDumpedWithCredentialsCensored) {
  const std::string secrets =
      "Authorization: Basic s3cret-a\r\nCookie: sid=s3cret-b\r\nX-Qrv-QrvSessionId: s3cret-c\r\n";
  // Three ways a request is refused: a Content-Length that is not a number, a header line past the
  // limit, and a header whose end never arrives; each must log a dump.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"bad content length", "POST /p HTTP/1.1\r\n" + secrets + "Content-Length: abc\r\n\r\n"},
      {"header too long",
       "GET /p HTTP/1.1\r\n" + secrets + "X-Fill: " + std::string(70000, 'f') + "\r\n\r\n"},
      {"no end of header in reach",
       "GET /p HTTP/1.1\r\n" + secrets + "X-Fill: " + std::string(70000, 'f')},
  };
  for (const Case& c : cases) {
    const std::string dump = logged_dump([&] {
      HttpRequest2 req;
      size_t consumed = 0;
      EXPECT_EQ(-1, req.deserialize(c.bytes.data(), c.bytes.size(), &consumed)) << c.name;
    });
    // Each credential header keeps its name while its value becomes [censored].
    EXPECT_NE(dump.find("Authorization: [censored]"), std::string::npos) << c.name << "\n"
                                                                         << dump.substr(0, 300);
    EXPECT_NE(dump.find("Cookie: [censored]"), std::string::npos) << c.name;
    EXPECT_NE(dump.find("X-Qrv-QrvSessionId: [censored]"), std::string::npos) << c.name;
    // No part of any secret value may appear anywhere in the dump.
    EXPECT_EQ(dump.find("s3cret"), std::string::npos) << c.name;
  }
}

TEST(HttpDumpCensoring, RefusedResponseHeadersAreDumpedWithCredentialsCensored) {
  // A response refused for an overlong header line, carrying two credential headers of its own.
  const std::string bytes =
      "HTTP/1.1 200 OK\r\nSet-Cookie: QrvSessionId=s3cret-d\r\nX-Qrv-Auth-Token: s3cret-e\r\n" +
      std::string("X-Fill: ") + std::string(70000, 'f') + "\r\n\r\n";
  const std::string dump = logged_dump([&] {
    HttpResponse2 rsp;
    size_t consumed = 0;
    EXPECT_EQ(-1, rsp.deserialize(bytes.data(), bytes.size(), &consumed, true));
  });
  EXPECT_NE(dump.find("Set-Cookie: [censored]"), std::string::npos) << dump.substr(0, 300);
  EXPECT_NE(dump.find("X-Qrv-Auth-Token: [censored]"), std::string::npos);
  EXPECT_EQ(dump.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace vorn
