// SOCKS handshakes on an already connected proxy socket; shared by the
// connection functions and the reply fuzzer.
#pragma once

#include <string>

namespace vorn {
namespace sys_detail {

// `remote_host` non-null asks the proxy to resolve that name (4a).
int socks4_handshake(int sock, unsigned dest_ip, unsigned short dest_port,
                     const std::string* remote_host, const char* uname, int max_inactivity_ms);
int socks5_handshake(int sock, const char* dest_addr, const char* uname, const char* pass,
                     int max_inactivity_ms, std::string* bound_addr);

}  // namespace sys_detail
}  // namespace vorn
