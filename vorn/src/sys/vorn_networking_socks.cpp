// TCP connections through a SOCKS 4/4a or SOCKS 5 proxy: connect to the
// proxy, run the handshake, hand back the socket carrying the destination.
#include <vorn/sys/networking.h>

#include <vorn/Logger.h>
#include <vorn/TmpBuffer.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "sys/sys_names.h"
#include "sys/sys_socks.h"
#include "sys/SysTexts.h"

namespace vorn {

namespace {

// Builds each SOCKS request byte by byte in a fixed-size buffer, sends it, and reads a reply of
// known length back into the same buffer. The public connect functions check the addresses, open a
// TCP connection to the proxy through sys_tcp_connect, and then run sys_detail::socks4_handshake
// or sys_detail::socks5_handshake on it. An AutoSocket guard is made only once the proxy
// connection exists, and it is dismissed only when the handshake returns 0. So a failed handshake
// leaves the caller's socket closed and set to SYS_INVALID_SOCKET. sys_tcp_connect_socks picks the
// protocol from the version number.
const size_t SOCKS_BUFF_SIZE = 256;
const unsigned char SOCKS_SUCCESS = 0;
const unsigned char SOCKS_AUTH_METHOD_NONE = 0;
const unsigned char SOCKS_AUTH_METHOD_UPASS = 2;
const unsigned char SOCKS_AUTH_NOT_ACCEPTABLE = 255;
const unsigned char SOCKS_AUTH_PROTOCOL = 1;
const unsigned char SOCKS_CMD_TCP_CONNECT = 1;
const unsigned char SOCKS_ATYP_IPV4 = 1;
const unsigned char SOCKS_ATYP_DOMAINNAME = 3;
const unsigned char SOCKS_ATYP_IPV6 = 4;
const unsigned char SOCKS4_GRANTED = 90;
const unsigned char SOCKS4_REJECTED = 91;

// Reply code of a SOCKS 5 proxy -> error number. Code 2 (refused by the
// proxy's rule set) is a permission refusal.
const int SOCKS_ERROR_TABLE[9] = {0,
                                  -1,
                                  SYS_ERROR_EACCESS,
                                  SYS_ERROR_ENETUNREACH,
                                  SYS_ERROR_EHOSTUNREACH,
                                  SYS_ERROR_ECONNREFUSED,
                                  SYS_ERROR_ETIMEDOUT,
                                  SYS_ERROR_EOPNOTSUPP,
                                  SYS_ERROR_EAFNOSUPPORT};

typedef TmpBuffer<SOCKS_BUFF_SIZE> SocksBuffer;

// Closes the caller's socket and stores -1 on every way out but success.
class AutoSocket {
 public:
  // Holds a pointer to the caller's variable rather than the socket value, so the destructor can
  // close the socket and also overwrite what the caller sees.
  explicit AutoSocket(sys_socket_t* sock) : m_sock(sock) {}
  ~AutoSocket() {
    if (m_sock) {
      sys_close_socket(*m_sock);
      *m_sock = SYS_INVALID_SOCKET;
    }
  }
  // After this, the pointer is null and the destructor does nothing, so the open socket stays with
  // the caller.
  void dismiss() { m_sock = nullptr; }

  AutoSocket(const AutoSocket&) = delete;
  AutoSocket& operator=(const AutoSocket&) = delete;

 private:
  sys_socket_t* m_sock;
};

// Writes the high byte first, as both protocols expect: 8080 (0x1F90) goes out as 0x1F then 0x90.
void append_port(SocksBuffer& b, unsigned short port) {
  b.append(static_cast<unsigned char>(port >> 8));
  b.append(static_cast<unsigned char>(port & 0xFF));
}

// Writes a host-order IPv4 address most significant byte first: 0x0A000001 goes out as 10, 0, 0,
// 1.
void append_ip(SocksBuffer& b, unsigned ip) {
  b.append(static_cast<unsigned char>(ip >> 24));
  b.append(static_cast<unsigned char>((ip >> 16) & 0xFF));
  b.append(static_cast<unsigned char>((ip >> 8) & 0xFF));
  b.append(static_cast<unsigned char>(ip & 0xFF));
}

// The count of bytes written is dropped; only the error number from sys_write_socket_complete
// comes back.
int send_all(sys_socket_t sock, const SocksBuffer& b, int max_inactivity_ms) {
  int n = 0;
  return sys_write_socket_complete(sock, b.data(), static_cast<int>(b.size()), &n,
                                   max_inactivity_ms);
}

// Replaces the contents with exactly `len` bytes read from the proxy.
int read_exactly(sys_socket_t sock, SocksBuffer& b, size_t len, int max_inactivity_ms) {
  // Resizing first gives the read room for len bytes; earlier contents are overwritten, so each
  // reply starts at index 0.
  b.resize(len);
  int n = 0;
  return sys_read_complete(sock, b.data(), static_cast<int>(len), &n, max_inactivity_ms);
}

// Both addresses present and the proxy's parsed.
int check_addresses(const char* proxy_addr, const char* dest_addr, unsigned* ip,
                    unsigned short* port) {
  // A null proxy or destination is refused with EINVAL before any network work. Here only the
  // proxy text is parsed; the destination is parsed later by each protocol.
  if (!proxy_addr) {
    VORN_LOG(VORN_LOG_ERROR, SysText::SOCKS_NO_PROXY);
    return SYS_ERROR_EINVAL;
  }
  if (!dest_addr) {
    VORN_LOG(VORN_LOG_ERROR, SysText::SOCKS_NO_DEST);
    return SYS_ERROR_EINVAL;
  }
  int rc = sys_parse_ip_port(proxy_addr, ip, port, 0);
  if (rc != 0) VORN_LOG(VORN_LOG_ERROR, SysText::SOCKS_BAD_PROXY);
  return rc;
}

// Buffer sizes of 0 get the maximum socket buffers. max_inactivity_ms also acts as the connect
// limit, so 0 or less gives a blocking connect with no limit.
int connect_proxy(sys_socket_t* sock, unsigned ip, unsigned short port, int max_inactivity_ms) {
  int rc = sys_tcp_connect(sock, ip, port, max_inactivity_ms, 0, 0);
  if (rc != 0) VORN_LOG(VORN_LOG_ERROR, SysText::SOCKS_CONNECT << rc);
  return rc;
}

// A decimal port text that does not fit 16 bits is refused instead of being
// wrapped onto another port.
bool port_text_out_of_range(const char* text) {
  // Text that does not start with a digit, such as "http" or an empty port, always passes and is
  // left to the later parse. Digit text passes only when sys_detail::parse_port_number returns 0.
  unsigned short port = 0;
  return std::isdigit(static_cast<unsigned char>(text[0])) &&
         sys_detail::parse_port_number(text, &port) != 0;
}

}  // namespace

int sys_detail::socks4_handshake(sys_socket_t sock, unsigned dest_ip, unsigned short dest_port,
                                 const std::string* remote_host, const char* uname,
                                 int max_inactivity_ms) {
  const size_t ulen = uname ? std::strlen(uname) : 0;
  SocksBuffer b;
  b.append(SOCKS_PROTOCOL_4);
  b.append(SOCKS_CMD_TCP_CONNECT);
  append_port(b, dest_port);
  append_ip(b, remote_host ? 1u : dest_ip);
  if (ulen) b.append(uname, ulen);
  b.append(static_cast<unsigned char>(0));
  if (remote_host) {
    b.append(remote_host->data(), remote_host->size());
    b.append(static_cast<unsigned char>(0));
  }
  int rc = send_all(sock, b, max_inactivity_ms);
  if (rc != 0) return rc;
  b.clear();
  rc = read_exactly(sock, b, 8, max_inactivity_ms);
  if (rc != 0) return rc;
  if (b[1] == SOCKS4_GRANTED) return 0;
  if (b[1] == SOCKS4_REJECTED)
    VORN_LOG(VORN_LOG_ERROR, SysText::SOCKS_REJECTED);
  else
    VORN_LOG(VORN_LOG_ERROR, SysText::SOCKS_IDENTD);
  return -1;
}

// dest_addr is split at its first colon, so "example.org:80" gives host "example.org" and port
// text "80". A host that sys_name_to_ip resolves here is sent as an address (SOCKS 4); one it
// cannot resolve is sent by name (4a). The lookup runs before the proxy connection is opened.
int sys_tcp_connect_socks4(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                           const char* uname, int max_inactivity_ms) {
  unsigned proxy_ip = 0;
  unsigned short proxy_port = 0;
  int rc = check_addresses(proxy_addr, dest_addr, &proxy_ip, &proxy_port);
  if (rc != 0) return rc;
  const char* colon = std::strchr(dest_addr, ':');
  if (!colon) {
    VORN_LOG(VORN_LOG_ERROR, SysText::SOCKS_NO_DEST_PORT);
    return SYS_ERROR_EINVAL;
  }
  unsigned short dest_port = 0;
  if (port_text_out_of_range(colon + 1)) {
    VORN_LOG(VORN_LOG_ERROR, SysText::SOCKS_BAD_DEST_PORT);
    return SYS_ERROR_EINVAL;
  }
  sys_detail::parse_port_number(colon + 1, &dest_port);
  const std::string host(dest_addr, static_cast<size_t>(colon - dest_addr));
  unsigned dest_ip = 0;
  // A name the proxy must resolve itself (4a) when it cannot be resolved here.
  const bool remote_name = sys_name_to_ip(host.c_str(), &dest_ip) != 0;

  rc = connect_proxy(sock, proxy_ip, proxy_port, max_inactivity_ms);
  if (rc != 0) return rc;
  // There is no guard before this point, because a failed connect_proxy leaves no open socket:
  // sys_tcp_connect either never created one or has already closed it.
  AutoSocket guard(sock);
  rc = sys_detail::socks4_handshake(*sock, dest_ip, dest_port, remote_name ? &host : nullptr, uname,
                                    max_inactivity_ms);
  if (rc == 0) guard.dismiss();
  return rc;
}

// Runs the SOCKS 5 exchanges in order: method selection, user/password sub-negotiation only when
// the proxy picks method 2, then CONNECT, whose reply carries the bound address. Credentials count
// only when both are non-empty, and each is cut to 255 bytes because its length travels in one
// byte. Any chosen method other than 255 or 2 goes straight to CONNECT.
int sys_detail::socks5_handshake(sys_socket_t sock, const char* dest_addr, const char* uname,
                                 const char* pass, int max_inactivity_ms, std::string* bound_addr) {
  const bool credentials = uname && pass && *uname && *pass;
  const size_t ulen = credentials ? std::min<size_t>(std::strlen(uname), 255) : 0;
  const size_t plen = credentials ? std::min<size_t>(std::strlen(pass), 255) : 0;
  int rc = 0;
  SocksBuffer b;
  b.append(SOCKS_PROTOCOL_5);
  if (credentials) {
    // The method count comes first, then the methods. Without credentials, only "no
    // authentication" is offered.
    b.append(static_cast<unsigned char>(2));
    b.append(SOCKS_AUTH_METHOD_NONE);
    b.append(SOCKS_AUTH_METHOD_UPASS);
  } else {
    b.append(static_cast<unsigned char>(1));
    b.append(SOCKS_AUTH_METHOD_NONE);
  }
  if ((rc = send_all(sock, b, max_inactivity_ms)) != 0) return rc;
  if ((rc = read_exactly(sock, b, 2, max_inactivity_ms)) != 0) return rc;
  const unsigned char method = b[1];
  if (method == SOCKS_AUTH_NOT_ACCEPTABLE) {
    VORN_LOG(VORN_LOG_ERROR, SysText::SOCKS_AUTH_UNACCEPTABLE);
    return SYS_ERROR_EACCESS;
  }
  if (method == SOCKS_AUTH_METHOD_UPASS) {
    if (!credentials) {
      VORN_LOG(VORN_LOG_ERROR, SysText::SOCKS_AUTH_REQUIRED);
      return SYS_ERROR_EACCESS;
    }
    b.clear();
    b.append(SOCKS_AUTH_PROTOCOL);
    b.append(static_cast<unsigned char>(ulen));
    b.append(uname, ulen);
    b.append(static_cast<unsigned char>(plen));
    b.append(pass, plen);
    if ((rc = send_all(sock, b, max_inactivity_ms)) != 0) return rc;
    if ((rc = read_exactly(sock, b, 2, max_inactivity_ms)) != 0) return rc;
    if (b[1] != SOCKS_SUCCESS) return SYS_ERROR_EACCESS;
  }

  b.clear();
  b.append(SOCKS_PROTOCOL_5);
  b.append(SOCKS_CMD_TCP_CONNECT);
  b.append(static_cast<unsigned char>(0));
  unsigned dest_ip = 0;
  unsigned short dest_port = 0;
  // A destination that sys_parse_ip_port accepts goes out as an IPv4 address. Anything else is
  // sent as a domain name, and the proxy resolves it.
  if (sys_parse_ip_port(dest_addr, &dest_ip, &dest_port, 0) == 0) {
    b.append(SOCKS_ATYP_IPV4);
    append_ip(b, dest_ip);
  } else {
    const char* colon = std::strchr(dest_addr, ':');
    if (!colon) {
      VORN_LOG(VORN_LOG_ERROR, SysText::SOCKS_5_NO_PORT);
      return SYS_ERROR_EINVAL;
    }
    if (port_text_out_of_range(colon + 1)) {
      VORN_LOG(VORN_LOG_ERROR, SysText::SOCKS_BAD_DEST_PORT);
      return SYS_ERROR_EINVAL;
    }
    const size_t host_len = static_cast<size_t>(colon - dest_addr);
    // The length travels in one byte; a longer name would be cut.
    if (host_len > 255) {
      VORN_LOG(VORN_LOG_ERROR, SysText::SOCKS_5_HOST_TOO_LONG);
      return SYS_ERROR_EINVAL;
    }
    dest_port = 0;
    // Cleared so that, if sys_name_to_port leaves it unchanged, 0 is sent rather than an earlier
    // value.
    sys_name_to_port(colon + 1, &dest_port);
    b.append(SOCKS_ATYP_DOMAINNAME);
    b.append(static_cast<unsigned char>(host_len));
    b.append(dest_addr, host_len);
  }
  append_port(b, dest_port);
  if ((rc = send_all(sock, b, max_inactivity_ms)) != 0) return rc;
  // Only the fixed head is read first: version, reply code, a reserved byte and the address type.
  // The type decides how many bytes still follow.
  if ((rc = read_exactly(sock, b, 4, max_inactivity_ms)) != 0) return rc;
  const unsigned char reply = b[1];
  // Codes 0 to 8 map through SOCKS_ERROR_TABLE, so 5 gives SYS_ERROR_ECONNREFUSED. Code 1, and any
  // code of 9 or more, gives -1.
  if (reply != SOCKS_SUCCESS) return reply < 9 ? SOCKS_ERROR_TABLE[reply] : -1;

  std::string bound;
  const unsigned char atyp = b[3];
  if (atyp == SOCKS_ATYP_IPV4) {
    if ((rc = read_exactly(sock, b, 6, max_inactivity_ms)) != 0) return rc;
    unsigned ip = (static_cast<unsigned>(b[0]) << 24) | (static_cast<unsigned>(b[1]) << 16) |
                  (static_cast<unsigned>(b[2]) << 8) | b[3];
    bound = sys_ip_port_to_string(ip, static_cast<unsigned short>((b[4] << 8) | b[5]));
  } else if (atyp == SOCKS_ATYP_DOMAINNAME) {
    if ((rc = read_exactly(sock, b, 1, max_inactivity_ms)) != 0) return rc;
    const size_t len = b[0];
    // The name is followed by 2 port bytes. For example, a length of 11 reads 13 bytes, and the
    // port comes from b[11] and b[12].
    if ((rc = read_exactly(sock, b, len + 2, max_inactivity_ms)) != 0) return rc;
    bound.assign(reinterpret_cast<const char*>(b.data()), len);
    bound += ":" + std::to_string((b[len] << 8) | b[len + 1]);
  } else {
    // An IPv6 address (16 bytes plus 2 port bytes) is read and discarded. The bound address is
    // then reported as "unknown", and the handshake still returns 0.
    if (atyp == SOCKS_ATYP_IPV6 && (rc = read_exactly(sock, b, 18, max_inactivity_ms)) != 0)
      return rc;
    VORN_LOG(VORN_LOG_WARN, SysText::SOCKS_5_BOUND_UNKNOWN);
    bound = "unknown";
  }
  if (bound_addr) *bound_addr = bound;
  return 0;
}

// Credentials longer than 255 bytes are refused with EINVAL before the proxy is contacted, so they
// never reach the handshake's 255-byte cut.
int sys_tcp_connect_socks5(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                           const char* uname, const char* pass, int max_inactivity_ms,
                           std::string* bound_addr) {
  const bool credentials = uname && pass && *uname && *pass;
  const size_t ulen = credentials ? std::strlen(uname) : 0;
  const size_t plen = credentials ? std::strlen(pass) : 0;
  if (credentials && (ulen > 255 || plen > 255)) {
    VORN_LOG(VORN_LOG_ERROR, SysText::SOCKS_CRED_TOO_LONG);
    return SYS_ERROR_EINVAL;
  }
  unsigned proxy_ip = 0;
  unsigned short proxy_port = 0;
  int rc = check_addresses(proxy_addr, dest_addr, &proxy_ip, &proxy_port);
  if (rc != 0) return rc;
  rc = connect_proxy(sock, proxy_ip, proxy_port, max_inactivity_ms);
  if (rc != 0) return rc;
  AutoSocket guard(sock);
  rc = sys_detail::socks5_handshake(*sock, dest_addr, uname, pass, max_inactivity_ms, bound_addr);
  if (rc == 0) guard.dismiss();
  return rc;
}

// Any version other than SOCKS_PROTOCOL_4 takes the SOCKS 5 path. For SOCKS 4, pass is ignored and
// bound_addr is left untouched.
int sys_tcp_connect_socks(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                          int version, const char* uname, const char* pass, int max_inactivity_ms,
                          std::string* bound_addr) {
  if (version == SOCKS_PROTOCOL_4)
    return sys_tcp_connect_socks4(sock, proxy_addr, dest_addr, uname, max_inactivity_ms);
  return sys_tcp_connect_socks5(sock, proxy_addr, dest_addr, uname, pass, max_inactivity_ms,
                                bound_addr);
}

}  // namespace vorn
