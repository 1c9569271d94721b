// Feeds arbitrary proxy replies to the SOCKS 4 and 5 client handshakes.
// The first byte picks the handshake (SOCKS 5 without or with credentials,
// SOCKS 4); the rest is what the proxy sends before it hangs up.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <vorn/Logger.h>
#include <vorn/sys/networking.h>

#include "sys/sys_socks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  static bool quiet = [] {
    vorn::Logger::log_level(vorn::VORN_LOG_NONE);
    return true;
  }();
  (void)quiet;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int n = 0;
  vorn::sys_write_complete(fds[1], data + 1, static_cast<int>(size - 1), &n);
  ::shutdown(fds[1], SHUT_WR);
  std::string bound;
  switch (data[0] % 3) {
    case 0:
      vorn::sys_detail::socks5_handshake(fds[0], "10.1.2.3:80", nullptr, nullptr, 0, &bound);
      break;
    case 1:
      vorn::sys_detail::socks5_handshake(fds[0], "10.1.2.3:80", "user", "secret", 0, &bound);
      break;
    default:
      vorn::sys_detail::socks4_handshake(fds[0], 0x0A010203u, 80, nullptr, "user", 0);
      break;
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
