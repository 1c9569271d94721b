// The HTTP clients' reading loops against a loopback peer that answers every
// request with the input's bytes, written in pieces of the chosen sizes, and
// then closes. The first byte picks the client, the second the cut step:
//   0  HttpAsyncClientConnection on a loop of its own;
//   1  HttpClient3, twice on one object (the second finds the connection
//      closed by the peer and dials again);
//   2  HttpClient through the connection pool on the network thread;
//   3  HttpClient's blocking first-generation call;
//   4  the directory client reading a service record.
// Every client must come back with a result or an error: never hang.
#include <vorn/HttpAsyncClientConnection.h>
#include <vorn/HttpClient.h>
#include <vorn/HttpClient3.h>
#include <vorn/HttpRequest.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse.h>
#include <vorn/HttpResponse2.h>
#include <vorn/Logger.h>
#include <vorn/Selector2.h>
#include <vorn/api/directory.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The peer: a thread accepting on a loopback port for the whole run. Each
// accepted connection reads one request header (and a body announced by a
// length) and gets the current script, then the peer closes.
class Peer {
 public:
  Peer() {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(m_listen, 16) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    m_port = ntohs(a.sin_port);
    std::thread([this] { run(); }).detach();
  }
  unsigned short port() const { return m_port; }
  void script(const uint8_t* data, size_t size, size_t step) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_script.assign(reinterpret_cast<const char*>(data), size);
    m_step = step;
  }

 private:
  void run() {
    for (;;) {
      const int c = ::accept(m_listen, nullptr, nullptr);
      if (c < 0) continue;
      std::string script;
      size_t step;
      {
        std::lock_guard<std::mutex> lk(m_mu);
        script = m_script;
        step = m_step;
      }
      std::thread([c, script, step] {
        serve(c, script, step);
        ::close(c);
      }).detach();
    }
  }
  static bool read_request(int c) {
    std::string in;
    char buf[4096];
    size_t want = std::string::npos;
    for (;;) {
      const size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        want = end + 4;
        const size_t cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < end)
          want += std::strtoul(in.c_str() + cl + 16, nullptr, 10);
      }
      if (want != std::string::npos && in.size() >= want) return true;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  static void serve(int c, const std::string& script, size_t step) {
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!read_request(c)) return;
    for (size_t pos = 0; pos < script.size();) {
      const size_t n =
          std::min(step + static_cast<unsigned char>(script[pos]) % 3, script.size() - pos);
      if (::send(c, script.data() + pos, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
      pos += n;
    }
    ::shutdown(c, SHUT_WR);
  }

  int m_listen = -1;
  unsigned short m_port = 0;
  std::mutex m_mu;
  std::string m_script;
  size_t m_step = 1;
};

// For the plainest shape of answer, what every client must read: a status
// line of 200, simple "Name: value" lines with one decimal Content-Length
// (and no other framing), and exactly that many body bytes after the blank
// line, then the close. Anything else gets no expectation.
bool plain_answer(const std::string& s, std::string* body) {
  if (s.compare(0, 13, "HTTP/1.1 200 ") != 0) return false;
  size_t pos = s.find("\r\n");
  if (pos == std::string::npos) return false;
  for (size_t i = 0; i < pos; ++i)
    if (s[i] < 0x20 || s[i] > 0x7e) return false;
  pos += 2;
  int lengths = 0;
  size_t length = 0;
  for (;;) {
    const size_t end = s.find("\r\n", pos);
    if (end == std::string::npos) return false;
    if (end == pos) break;
    const std::string line = s.substr(pos, end - pos);
    const size_t colon = line.find(": ");
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i)
      if (!std::isalnum(static_cast<unsigned char>(line[i])) && line[i] != '-') return false;
    for (size_t i = colon + 2; i < line.size(); ++i)
      if (line[i] < 0x21 || line[i] > 0x7e) return false;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string value = line.substr(colon + 2);
    if (name == "transfer-encoding" || name == "connection" || name == "content-encoding")
      return false;
    if (name == "content-length") {
      if (value.empty() || value.size() > 6 ||
          value.find_first_not_of("0123456789") != std::string::npos)
        return false;
      length = std::strtoul(value.c_str(), nullptr, 10);
      ++lengths;
    }
    pos = end + 2;
  }
  if (lengths != 1 || s.size() - (pos + 2) != length) return false;
  *body = s.substr(pos + 2);
  return true;
}

// The script of the current input, for the checks.
std::string g_script;

void expect_body(int err, int status, const void* data, size_t size) {
  std::string body;
  if (!plain_answer(g_script, &body)) return;
  if (err != 0 || status != 200 || body != std::string(static_cast<const char*>(data), size))
    std::abort();
}

class Async : public vorn::HttpAsyncClientConnection {
 public:
  explicit Async(vorn::Selector2* sel) : HttpAsyncClientConnection(sel) {}
  bool done = false;

 protected:
  void on_response(int err, vorn::HttpRequest2&, vorn::HttpResponse2& rsp) override {
    if (done) std::abort();  // one request, one answer
    done = true;
    expect_body(err, rsp.status(), rsp.content(), rsp.content_size());
  }
};

vorn::HttpRequest2 request(const std::string& base, vorn::HttpMethod m) {
  vorn::HttpRequest2 r(base + "/x?y=1");
  r.method(m);
  if (m == vorn::HTTPMETHOD_POST) r.body().append("abc", 3);
  return r;
}

void async(const std::string& base) {
  static vorn::Selector2 sel(false);
  Async* a = new Async(&sel);
  a->max_inactivity(5);
  if (a->request(request(base, vorn::HTTPMETHOD_GET)) != 0) std::abort();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!a->done) {
    if (std::chrono::steady_clock::now() > until) std::abort();  // a hang
    sel.dispatch(20, nullptr);
  }
  delete a;
  sel.dispatch_deferred_calls();
}

void client3(const std::string& base) {
  vorn::HttpClient3 c;
  vorn::HttpResponse2 rsp;
  const int e = c.send_request(rsp, request(base, vorn::HTTPMETHOD_GET), 5);
  rsp.body().wait();
  expect_body(e, rsp.status(), rsp.content(), rsp.content_size());
  c.send_request(rsp, request(base, vorn::HTTPMETHOD_HEAD), 5);
}

void pooled(const std::string& base) {
  vorn::HttpClient c;
  // The peer closes after every answer. A connection the pool kept could
  // meet that close with the next input's request (a POST, rightly not sent
  // again), a race of keep-alive itself, so this request asks to close.
  vorn::HttpRequest2 req = request(base, vorn::HTTPMETHOD_POST);
  req.header().set_connection_close();
  if (c.send_header(req, vorn::HTTPCONTENTSTATUS_COMPLETE) != 0) return;
  vorn::HttpResponse2* rsp = c.try_response(20000);
  if (rsp == nullptr) std::abort();  // a hang
  rsp->body().wait();
  expect_body(rsp->body().status() == vorn::HTTPCONTENTSTATUS_COMPLETE ? 0 : -1, rsp->status(),
              rsp->content(), rsp->content_size());
}

void legacy(const std::string& base) {
  vorn::HttpClient c;
  vorn::HttpResponse rsp;
  const int e = c.send_request(base + "/legacy?a=%20b", rsp, 5);
  expect_body(e, static_cast<int>(rsp.status().code()), rsp.content().data(), rsp.content().size());
}

void directory(unsigned short port) {
  vorn::QrvaService svc("svc");
  svc.read_from_directory("127.0.0.1:" + std::to_string(port), 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  (void)quiet;
  static Peer* peer = new Peer();
  if (size < 2) return 0;
  peer->script(data + 2, size - 2, 1 + data[1] % 64);
  g_script.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string base = "http://127.0.0.1:" + std::to_string(peer->port());
  switch (data[0] % 5) {
    case 0:
      async(base);
      break;
    case 1:
      client3(base);
      break;
    case 2:
      pooled(base);
      break;
    case 3:
      legacy(base);
      break;
    default:
      directory(peer->port());
      break;
  }
  return 0;
}
