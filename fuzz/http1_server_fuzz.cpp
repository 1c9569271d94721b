// The older HTTP server connections and the first-generation response parser
// over received bytes. The first byte picks the reader, the second the cut
// step; the rest arrives in pieces of the chosen sizes:
//   0  HttpConnection: through a socket pair, each piece written to the
//      peer end and read by the connection's own read handler;
//   1  HttpConnection2 and 2 HttpConnection3: through their input hooks,
//      the unconsumed rest kept and the next piece appended, as the TCP
//      bases do;
//   3  ResponseParser: pieces appended to one buffer, each response taken
//      off the front when complete.
// Handlers answer every request (some with "Connection: close"), so the
// reset between pipelined requests and the close paths run too.
#include <vorn/HttpConnection.h>
#include <vorn/HttpConnection2.h>
#include <vorn/HttpConnection3.h>
#include <vorn/HttpUtils.h>
#include <vorn/Logger.h>
#include <vorn/Selector.h>
#include <vorn/Selector2.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Pieces {
  const uint8_t* data;
  size_t size;
  size_t step;
  size_t pos = 0;
  // The next piece, or false at the end.
  bool next(std::string* piece) {
    if (pos >= size) return false;
    const size_t n = std::min(step + (data[pos] % 3), size - pos);
    piece->assign(reinterpret_cast<const char*>(data) + pos, n);
    pos += n;
    return true;
  }
};

// Reads what the connection wrote; false once the connection closed its end.
bool drain(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n < 0;  // 0: end of stream
  }
}

// The plainest request streams, which every connection must read alike:
// "GET" or "POST", a path, HTTP/1.1, simple "Name: value" lines with one
// Host, at most one decimal Content-Length and no other framing or connection
// handling, each body whole, the input ending with the last one. For such
// input the bodies every connection hands over are known in advance.
bool g_plain = false;
std::vector<std::string> g_expected, g_seen;

bool plain_requests(const std::string& s, std::vector<std::string>* bodies) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find("\r\n", pos);
    if (end == std::string::npos) return false;
    const std::string line = s.substr(pos, end - pos);
    const size_t sp = line.find(' ');
    if (sp == std::string::npos ||
        (line.compare(0, sp, "GET") != 0 && line.compare(0, sp, "POST") != 0))
      return false;
    const size_t sp2 = line.find(' ', sp + 1);
    if (sp2 == std::string::npos || line.compare(sp2, std::string::npos, " HTTP/1.1") != 0 ||
        sp2 == sp + 1 || line[sp + 1] != '/')
      return false;
    for (size_t i = sp + 1; i < sp2; ++i)
      if (line[i] < 0x21 || line[i] > 0x7e) return false;
    const size_t header_start = pos;
    pos = end + 2;
    int lengths = 0, hosts = 0;
    size_t length = 0;
    for (;;) {
      end = s.find("\r\n", pos);
      if (end == std::string::npos) return false;
      if (end == pos) break;
      const std::string h = s.substr(pos, end - pos);
      const size_t colon = h.find(": ");
      if (colon == std::string::npos || colon == 0) return false;
      for (size_t i = 0; i < colon; ++i)
        if (!std::isalnum(static_cast<unsigned char>(h[i])) && h[i] != '-') return false;
      for (size_t i = colon + 2; i < h.size(); ++i)
        if (h[i] < 0x21 || h[i] > 0x7e) return false;
      std::string name = h.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "transfer-encoding" || name == "connection" || name == "expect") return false;
      if (name == "host") ++hosts;
      if (name == "content-length") {
        const std::string v = h.substr(colon + 2);
        if (v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos) return false;
        length = std::strtoul(v.c_str(), nullptr, 10);
        ++lengths;
      }
      pos = end + 2;
    }
    pos += 2;
    // An HTTP/1.1 request names its host exactly once.
    if (lengths > 1 || hosts != 1 || pos - header_start > 2000 || s.size() - pos < length)
      return false;
    bodies->push_back(s.substr(pos, length));
    pos += length;
  }
  return true;
}

class Legacy : public vorn::HttpConnection {
 public:
  Legacy(int sock) : HttpConnection(nullptr, sock, "fuzz") {}
  bool handle_request(vorn::HttpRequest& req, vorn::HttpResponse& rsp) override {
    // The framing read the body by the length header (any spelling).
    std::string len;
    if (req.get_header("Content-Length", len) &&
        len.find_first_not_of("0123456789 \t") == std::string::npos &&
        std::strtoull(len.c_str(), nullptr, 10) != req.content().size())
      std::abort();
    const std::string text = vorn::serialize_request(req);
    if (g_plain) g_seen.push_back(req.content());
    if (!g_plain && req.path().size() % 3 == 0) rsp.set_header("Connection", "close");
    rsp.content().append(text.substr(0, 64));
    return true;
  }
};

void legacy(Pieces pieces) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  Legacy* conn = new Legacy(fds[0]);
  conn->setup();
  std::string piece;
  while (pieces.next(&piece)) {
    if (::send(fds[1], piece.data(), piece.size(), MSG_DONTWAIT) !=
        static_cast<ssize_t>(piece.size()))
      break;
    conn->on_read(0, nullptr);
    if (!drain(fds[1])) break;
  }
  delete conn;
  ::close(fds[1]);
}

template <class Request>
void answer(Request& req, vorn::HttpResponse2* rsp) {
  rsp->status(vorn::HTTPSTATUS_OK).reason("OK");
  if (g_plain)
    g_seen.emplace_back(reinterpret_cast<const char*>(req.body().data()), req.body().size());
  else if (req.body().size() % 2 == 1)
    rsp->header().set_helper("Connection", "close");
  rsp->body().append(req.body().data(), std::min<size_t>(req.body().size(), 32));
}

class Simple2 : public vorn::HttpConnection2 {
 public:
  using vorn::HttpConnection2::on_data;
  void on_request(vorn::HttpRequest2& req) override {
    vorn::HttpResponse2 rsp;
    answer(req, &rsp);
    send_response(rsp);
  }
};

class Simple3 : public vorn::HttpConnection3 {
 public:
  using vorn::HttpConnection3::on_data;
  void on_request(vorn::HttpRequest2& req) override {
    vorn::HttpResponse2 rsp;
    answer(req, &rsp);
    if (req.url().path().size() % 2 == 0) {
      send_response(rsp);
      return;
    }
    reset();
    send_chunk(rsp);
    rsp.body().clear();
    send_chunk(rsp);
  }
};

void noop_closer(unsigned int, void*) {}

template <class Conn, class Loop>
void simple(Pieces pieces, Loop* loop) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  Conn* conn = new Conn();
  if (conn->server_setup(loop, fds[0], &noop_closer, 1, nullptr) != 0) {
    delete conn;
    ::close(fds[1]);
    return;
  }
  std::string pending, piece;
  while (!conn->dead() && pieces.next(&piece)) {
    pending += piece;
    size_t consumed = 0;
    conn->on_data(&pending[0], pending.size(), &consumed);
    if (consumed > pending.size()) std::abort();
    pending.erase(0, consumed);
    drain(fds[1]);
  }
  delete conn;
  ::close(fds[1]);
}

void responses(Pieces pieces) {
  vorn::ResponseParser parse;
  vorn::DynBuffer buffer(64);
  vorn::HttpResponse response;
  bool skip_header = false;
  std::string piece;
  while (pieces.next(&piece)) {
    buffer.append(piece.data(), piece.size());
    for (;;) {
      const size_t used = parse(response, buffer, skip_header);
      if (used == 0) break;
      if (used > buffer.size()) std::abort();
      buffer.erase(used);
      response.clear();
      skip_header = false;
      if (buffer.empty()) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  (void)quiet;
  static vorn::Selector2 loop2(false);
  if (size < 2) return 0;
  Pieces pieces{data + 2, size - 2, 1u + data[1] % 32};
  g_expected.clear();
  g_seen.clear();
  g_plain =
      data[0] % 4 != 3 &&
      plain_requests(std::string(reinterpret_cast<const char*>(data) + 2, size - 2), &g_expected);
  switch (data[0] % 4) {
    case 0:
      legacy(pieces);
      break;
    case 1:
      simple<Simple2>(pieces, vorn::Selector::get_default());
      break;
    case 2:
      simple<Simple3>(pieces, &loop2);
      break;
    default:
      responses(pieces);
      break;
  }
  if (g_plain && g_seen != g_expected) std::abort();
  return 0;
}
