// Fuzz target for the record publisher's input side: arbitrary bytes arrive
// from a loopback "router" on a fresh connection and the publisher reads,
// cuts blocks and frames and dispatches them until the router's close is
// seen. The application answers every request (partially, then finally, as
// the input's first byte chooses), so replies, the watch list and cancels
// run too.
#include <vorn/Logger.h>
#include <vorn/RT_Publisher.h>
#include <vorn/sys/networking.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace {

class Answering : public vorn::RT_Publisher {
 public:
  int handle_request(const vorn::RT_Request& req, bool* complete) override {
    vorn::RT_Message m;
    int n = 0;
    const char* k = req.get_key(&n);
    m.set_key(k, n);
    m.append(22, "1.5");
    if (partial_first) send_reply(req, m, complete);
    m.set_complete(true);
    if (close_watches) m.set_close(true);
    send_reply(req, m, complete);
    bool on = false;
    send_update(m, complete, &on);
    return 0;
  }
  bool partial_first = false;
  bool close_watches = false;
};

struct Loopback {
  int listen_fd = -1;
  unsigned short port = 0;
  Loopback() {
    vorn::sys_tcp_server_open(&listen_fd, 0, true, vorn::SYS_LOCALHOST, 0, 0);
    unsigned ip = 0;
    vorn::sys_getsockname(listen_fd, &ip, &port);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  (void)quiet;
  static Loopback lb;
  if (size == 0 || size > 60000) return 0;
  Answering pub;
  pub.partial_first = (data[0] & 1) != 0;
  pub.close_watches = (data[0] & 2) != 0;
  pub.set_connection_info("127.0.0.1:" + std::to_string(lb.port), "FUZZ",
                          vorn::RT_Publisher::INTERACTIVE);
  if (pub.connect() != 0) return 0;
  int peer = -1;
  unsigned ip = 0;
  unsigned short port = 0;
  if (vorn::sys_tcp_accept(lb.listen_fd, &peer, &ip, &port) != 0) return 0;
  int written = 0;
  vorn::sys_write_socket_complete(peer, data + 1, static_cast<int>(size - 1), &written, 1000);
  shutdown(peer, SHUT_WR);
  int fd = -1;
  bool want_write = false;
  pub.getFD(&fd, &want_write);
  // Until the router's close is read; a call that keeps failing the same
  // way (as every call does after a flagged block) is given up.
  int same = 0;
  int last = 0;
  for (int guard = 0; guard < 10000 && same < 3; ++guard) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
    bool complete = false;
    const int rc = pub.dispatch_requests(&complete);
    if (rc == vorn::SYS_ERROR_ECLOSED) break;
    same = rc != 0 && rc == last ? same + 1 : 0;
    last = rc;
    // Keep the publisher's output moving: the router end reads and drops.
    char sink[65536];
    int n = 0;
    while (vorn::sys_poll1(peer, 1, &n, 0) == 0 && (n & 1) &&
           vorn::sys_read(peer, sink, sizeof sink, &n) == 0) {
    }
  }
  pub.disconnect();
  vorn::sys_close_socket(peer);
  return 0;
}
