/*
 * Tests HttpTiming: the level read from HTTP_TIMING, create returning null when timing is off, the
 * second and microsecond arithmetic of stamps, the line written to standard error when a record
 * completes, and the HAR archive written from two threads. LevelScope sets the static level
 * directly, so most tests do not depend on the environment. The archive path is set through the
 * environment once per process, before its first entry.
 */
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/HttpTiming.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.h"

namespace vorn {
namespace {

// Sets the process-wide level for one test and restores it.
struct LevelScope {
  // Writes the static level directly and restores it in the destructor, including when an ASSERT
  // leaves the test early.
  explicit LevelScope(int level) : m_old(HttpTiming::m_level) { HttpTiming::m_level = level; }
  ~LevelScope() { HttpTiming::m_level = m_old; }
  int m_old;
};

TEST(HttpTiming, LevelComesFromTheEnvironment) {
  struct Case {
    const char* value;
    int level;
  } cases[] = {{nullptr, 0}, {"", 0}, {"abc", 0}, {"9", 9}, {"3", 3}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("HTTP_TIMING", c.value, 1);
    else
      ::unsetenv("HTTP_TIMING");
    EXPECT_EQ(http_timing_level(), c.level) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("HTTP_TIMING");
}

TEST(HttpTiming, NoRecordsWhenTimingIsOff) {
  LevelScope off(0);
  // At level 0, create hands out no record, so callers must accept a null pointer.
  EXPECT_EQ(HttpTiming::create("GET", "http://h/"), nullptr);
}

TEST(HttpTiming, StampsFromDurationsCarryMicroseconds) {
  // Built directly rather than through create, so it exists at any level and is deleted by hand at
  // the end.
  HttpTiming* t = new HttpTiming("GET", "http://h/");
  HttpTimingData& d = const_cast<HttpTimingData&>(t->data());
  d.m_req_time = 10;
  d.m_req_time_us = 700000;
  // Durations are added to the request time in microseconds: 10.7 s + 1.5 s = 12.2 s, stored as 12
  // and 200000. With 10.3 s, adding 0.7 s gives exactly 11 s with a 0 remainder.
  t->connect_time(1500000);
  EXPECT_EQ(d.m_connect_time, 12);
  EXPECT_EQ(d.m_connect_time_us, 200000u);
  d.m_req_time_us = 300000;
  t->connect_time(700000);
  EXPECT_EQ(d.m_connect_time, 11);
  EXPECT_EQ(d.m_connect_time_us, 0u);
  t->request_header_sent_time(2000000);
  t->response_recvd_time(2500000);
  // Each duration runs from the previous stamp: the header is sent 2.0 s after 10.3 s, at 12.3 s,
  // which is 1300 ms after the 11 s connect. The response at 12.8 s is 500 ms after that.
  EXPECT_EQ(d.request_sent_duration(), 1300);
  EXPECT_EQ(d.response_recvd_duration(), 500);
  delete t;
}

TEST(HttpTiming, ImmediateCompletionReportsTheClientError) {
  LevelScope print(HttpTiming::LEVEL_PRINT);
  HttpTiming* t = HttpTiming::create("GET", "http://h/x");
  ASSERT_NE(t, nullptr);
  // Stages that were never stamped report -1.
  EXPECT_EQ(t->data().connect_duration(), -1);
  EXPECT_EQ(t->data().request_sent_duration(), -1);
  ::testing::internal::CaptureStderr();
  // Completing with code 0 before any response reports an interface error line and returns
  // nullptr.
  EXPECT_EQ(t->complete(0), nullptr);
  const std::string line = ::testing::internal::GetCapturedStderr();
  const std::string expect = " HTTP-" + std::string("GET") + std::string(9, ' ') + " " + "  0" +
                             " [HttpClient Interface Error] http://h/x\n";
  EXPECT_NE(line.find(expect), std::string::npos) << line;
}

// The reason is the server's text: the status line on standard error shows
// its control bytes escaped.
TEST(HttpTiming, ReasonIsPrintedEscaped) {
  LevelScope print(HttpTiming::LEVEL_PRINT);
  HttpTiming* t = HttpTiming::create("GET", "http://h/y");
  ASSERT_NE(t, nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(t->response(404, "No\x1b[2J\rHere", true), nullptr);
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find(" 404 [No\\x1B[2J\\x0DHere] http://h/y\n"), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

// response with false returns the record for later use; a second such response leaves the first
// status of 200 in place, and a response with true completes it.
TEST(HttpTiming, SecondResponseWithoutCompletionIsIgnored) {
  LevelScope none(0);
  HttpTiming* t = new HttpTiming("GET", "http://h/");
  EXPECT_EQ(t->response(200, "OK", false), t);
  EXPECT_EQ(t->response(500, "later", false), t);
  EXPECT_EQ(t->data().m_status, 200u);
  EXPECT_EQ(t->response(500, "later", true), nullptr);
}

// The archive file is named and opened once per process, at its first entry:
// a second run of this test in the same process appends to the same file, so
// each run looks for entries of its own. Its directory goes when the process
// ends.
const std::string& archive_path() {
  // Both statics are set up on the first call only, so the environment variable is set once,
  // before the first archive entry.
  static const qrvqd_test::TempDir dir("http_timing");
  static const std::string path = [] {
    if (dir.path().empty()) return std::string();
    const std::string p = (dir.path() / "out.har").string();
    ::setenv("HTTP_TIMING_ARCHIVE_FILENAME", p.c_str(), 1);
    return p;
  }();
  return path;
}

TEST(HttpTiming, ArchiveHoldsWholeEntriesWithoutCredentials) {
  // Counts runs in this process so each run's URLs carry a prefix that no earlier run wrote.
  static int run = 0;
  const std::string prefix = "http://h/r" + std::to_string(++run) + "-";
  const std::string& path = archive_path();
  ASSERT_FALSE(path.empty());
  LevelScope har(HttpTiming::LEVEL_HAR_ARCHIVE);

  auto one = [&prefix](int i) {
    HttpRequest2 req(prefix + std::to_string(i));
    // Credentials are set on the request and the response so the archive can be checked to hold
    // neither.
    req.header().set_helper("Authorization", "Basic c2VjcmV0");
    HttpTiming* t = HttpTiming::create(req);
    t->tcp_connected()->request_header_sent();
    HttpResponse2 rsp;
    rsp.header().set_helper("Set-Cookie", "session=topsecret");
    rsp.set_content("body");
    rsp.body().status(HTTPCONTENTSTATUS_COMPLETE);
    EXPECT_EQ(t->response(rsp), nullptr);
  };
  // Two threads finish entries at once; both must appear in the file.
  std::thread a(one, 1), b(one, 2);
  a.join();
  b.join();
  HttpTiming* failed = HttpTiming::create("POST", prefix + "3");
  // -5 is stored in the unsigned status as 4294967291, as the archive check below expects.
  failed->complete(-5);

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string har_text = text.str();
  EXPECT_EQ(
      har_text.find(
          "{\"version\":\"1.2\",\"creator\":{\"name\":\"vorn\",\"version\":\"1.1\"},\"entries\":["),
      0u);
  EXPECT_NE(har_text.find(prefix + "1"), std::string::npos);
  EXPECT_NE(har_text.find(prefix + "2"), std::string::npos);
  EXPECT_NE(har_text.find(prefix + "3"), std::string::npos);
  EXPECT_NE(har_text.find("\"comment\":\"connection err: -5\""), std::string::npos);
  EXPECT_NE(har_text.find("\"status\":4294967291"), std::string::npos);
  EXPECT_EQ(har_text.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(har_text.find("topsecret"), std::string::npos);
}

}  // namespace
}  // namespace vorn
