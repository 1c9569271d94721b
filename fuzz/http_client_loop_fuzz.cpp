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

class Async : public vorn::HttpAsyncClientConnection {
 public:
  explicit Async(vorn::Selector2* sel) : HttpAsyncClientConnection(sel) {}
  bool done = false;

 protected:
  void on_response(int, vorn::HttpRequest2&, vorn::HttpResponse2&) override { done = true; }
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
  c.send_request(rsp, request(base, vorn::HTTPMETHOD_GET), 5);
  c.send_request(rsp, request(base, vorn::HTTPMETHOD_HEAD), 5);
}

void pooled(const std::string& base) {
  vorn::HttpClient c;
  if (c.send_header(request(base, vorn::HTTPMETHOD_POST), vorn::HTTPCONTENTSTATUS_COMPLETE) != 0)
    return;
  vorn::HttpResponse2* rsp = c.try_response(20000);
  if (rsp == nullptr) std::abort();  // a hang
  rsp->body().wait();
}

void legacy(const std::string& base) {
  vorn::HttpClient c;
  vorn::HttpResponse rsp;
  c.send_request(base + "/legacy?a=%20b", rsp, 5);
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
