// The server connection against an independent client: the curl program,
// run as a child process while the test drives the server's loop.
#include <vorn/HttpServerConnection.h>
#include <vorn/Selector2.h>
#include <vorn/TcpServer3.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace vorn {
namespace {

const char* const k_curl = "/usr/bin/curl";

// Answers every request with its method, path and body.
class EchoConn : public HttpServerConnection {
 protected:
  void on_request(const HttpRequest2& req) override {
    HttpResponse2 rsp;
    rsp.status(HTTPSTATUS_OK).reason("OK");
    rsp.header().set_helper("Content-Type", "text/plain");
    const std::string head = std::string(g_http_method_names[req.method()]) + " " +
                             req.url().path() + " " + std::to_string(req.body().size()) + "\n";
    if (req.url().path() == "/stream") {
      // Streamed: chunked framing chosen by the connection.
      send(rsp, head.data(), head.size(), HTTPCONTENTSTATUS_CONTINUE);
      send_body(req.body().data(), req.body().size(), HTTPCONTENTSTATUS_CONTINUE);
      send_body(nullptr, 0, HTTPCONTENTSTATUS_COMPLETE);
      return;
    }
    rsp.set_content(head);
    rsp.append_content(req.body().data(), req.body().size());
    send_response(rsp);
  }
};

struct EchoCreator : TcpConnectionCreator<EchoConn> {
  std::unique_ptr<EchoConn> create() { return std::unique_ptr<EchoConn>(new EchoConn()); }
  void destroy(EchoConn* c) { delete c; }
};

class CurlInteropTest : public ::testing::Test {
 protected:
  CurlInteropTest()
      : m_sel(false), m_server(std::unique_ptr<EchoCreator>(new EchoCreator()), &m_sel) {}
  void SetUp() override {
    if (::access(k_curl, X_OK) != 0) GTEST_SKIP() << "no curl program at " << k_curl;
    ASSERT_EQ(0, m_server.open(0, SYS_LOCALHOST));
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(m_server.local_port()) + path;
  }
  // Runs curl with the arguments while the loop runs; returns its exit
  // status and fills stdout and stderr.
  int curl(const std::vector<std::string>& args, std::string* out, std::string* err) {
    const std::string out_path = m_dir.path().string() + "/out";
    const std::string err_path = m_dir.path().string() + "/err";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(k_curl));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(k_curl, argv.data());
      ::_exit(127);
    }
    int status = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "curl did not finish";
        return -1;
      }
      m_sel.dispatch(10, nullptr);
    }
    *out = slurp(out_path);
    *err = slurp(err_path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  qrvqd_test::TempDir m_dir;
  Selector2 m_sel;
  TcpServer3<EchoConn, EchoCreator> m_server;
};

TEST_F(CurlInteropTest, KeepAliveRequestsReuseOneConnection) {
  std::string out, err;
  ASSERT_EQ(0, curl({"-sS", "-v", url("/one"), url("/two")}, &out, &err)) << err;
  EXPECT_EQ("GET /one 0\nGET /two 0\n", out);
  EXPECT_NE(std::string::npos, err.find("Re-using existing connection")) << err;
  // Both requests came over one accepted socket.
  EXPECT_LE(m_server.size(), 1u);
}

TEST_F(CurlInteropTest, UploadsWithExpectContinueLengthAndChunkedBodies) {
  const std::string body(3000, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string path;
  } cases[] = {
      {"length with 100-continue", {"-H", "Expect: 100-continue"}, "/len"},
      {"chunked upload", {"-H", "Transfer-Encoding: chunked"}, "/chunked"},
      {"chunked download", {}, "/stream"},
  };
  const std::string file = m_dir.path().string() + "/body";
  std::ofstream(file, std::ios::binary) << body;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-sS", "-v", "--data-binary", "@" + file};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(url(c.path));
    std::string out, err;
    ASSERT_EQ(0, curl(args, &out, &err)) << c.name << "\n" << err;
    EXPECT_EQ("POST " + c.path + " 3000\n" + body, out) << c.name;
  }
}

TEST_F(CurlInteropTest, Http10RequestGetsAClosedConnection) {
  std::string out, err;
  ASSERT_EQ(0, curl({"-sS", "-v", "--http1.0", url("/old")}, &out, &err)) << err;
  EXPECT_EQ("GET /old 0\n", out);
  EXPECT_NE(std::string::npos, err.find("HTTP/1.0 200 OK")) << err;
  EXPECT_NE(std::string::npos, err.find("Connection: close")) << err;
}

}  // namespace
}  // namespace vorn
