// Host names, dotted quads and service names to host-order addresses and
// ports, and back to text.
#include <vorn/sys/networking.h>

#include <vorn/Logger.h>
#include <vorn/TmpBuffer.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <ostream>
#include <unistd.h>

#include "sys/sys_internal.h"
#include "sys/sys_names.h"
#include "sys/SysTexts.h"

namespace vorn {

using sys_detail::last_error;

namespace sys_detail {

// At least one leading digit is required, and parsing stops at the first non-digit, so "80/tcp"
// gives 80. "70000" fails as soon as its value passes 65535, and *port is then left untouched.
int parse_port_number(const char* text, unsigned short* port) {
  if (!text || !std::isdigit(static_cast<unsigned char>(text[0]))) return SYS_ERROR_EINVAL;
  unsigned long value = 0;
  for (const char* p = text; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    // A port text out of range is refused rather than wrapped onto some
    // other port.
    if (value > 65535) return SYS_ERROR_EINVAL;
  }
  *port = static_cast<unsigned short>(value);
  return 0;
}

// A zero resolver code becomes -1, as last_error does for an unset errno. Codes not listed are
// returned unchanged.
int map_herror_to_errno(int h_error) {
  switch (h_error) {
    case HOST_NOT_FOUND:
      return 2;
    case TRY_AGAIN:
      return SYS_ERROR_EWOULDBLOCK;
    case NO_RECOVERY:
      return 12;
    case NO_DATA:
      return 61;
    case 0:
      return -1;
    default:
      return h_error;
  }
}

}  // namespace sys_detail

namespace {

int service_port(const char* name, const char* proto, unsigned short* port) {
  servent entry;
  servent* found = nullptr;
  char work[256];
  errno = 0;
  // The lookup works in a 256-byte buffer; its nonzero result is returned as is. A plain "not
  // found" comes back as errno, or -1 when errno is unset.
  int rc = ::getservbyname_r(name, proto, &entry, work, sizeof(work), &found);
  if (rc != 0) return rc;
  if (!found) return last_error();
  *port = ntohs(static_cast<unsigned short>(found->s_port));
  return 0;
}

// The work buffer grows sixteenfold each time the resolver reports ERANGE. Once capacity passes
// 16000000, ERANGE is returned.
int resolve_host(const char* name, unsigned* ip) {
  TmpBuffer<512> work;
  for (;;) {
    hostent entry;
    hostent* hp = nullptr;
    int h_error = 0;
    errno = 0;
    int s_error = ::gethostbyname_r(name, &entry, reinterpret_cast<char*>(work.data()),
                                    work.capacity(), &hp, &h_error);
    // A result that breaks the resolver's consistency rule is only logged; handling then
    // continues.
    if (!((hp && !s_error) || (!hp && (s_error || h_error))))
      VORN_LOG(VORN_LOG_ERROR, SysText::RESOLVE_ASSERTION);
    if (hp) {
      // Only the first address is used, and only an IPv4 one.
      if (hp->h_addrtype != AF_INET || hp->h_length != 4 || !hp->h_addr_list[0])
        return SYS_ERROR_EAFNOSUPPORT;
      in_addr a;
      std::memcpy(&a, hp->h_addr_list[0], sizeof(a));
      *ip = ntohl(a.s_addr);
      return 0;
    }
    if (s_error == ERANGE) {
      if (work.capacity() > 16000000) return s_error;
      work.clear();
      work.reserve(work.capacity() * 16);
      continue;
    }
    if (s_error != 0) return s_error;
    return sys_detail::map_herror_to_errno(h_error);
  }
}

}  // namespace

int sys_name_to_port(const char* port_string, unsigned short* port) {
  if (!port_string) return SYS_ERROR_EINVAL;
  // Text with a leading digit is taken as numeric only, so "80abc" gives 80 and no service lookup
  // is made.
  if (std::isdigit(static_cast<unsigned char>(port_string[0])))
    return sys_detail::parse_port_number(port_string, port);
  // The text is copied, truncated to 255 characters, so that the slash can be cut: "http/tcp"
  // looks up service "http" under protocol "tcp".
  char name[256];
  std::strncpy(name, port_string, sizeof(name) - 1);
  name[sizeof(name) - 1] = 0;
  char* slash = std::strchr(name, '/');
  if (slash) {
    *slash = 0;
    return service_port(name, slash + 1, port);
  }
  // With no protocol given, tcp is tried first and then udp.
  if (service_port(port_string, "tcp", port) == 0) return 0;
  return service_port(port_string, "udp", port);
}

unsigned short sys_name_to_port_w_default(const char* port_string, unsigned short default_port) {
  unsigned short port = 0;
  return sys_name_to_port(port_string, &port) == 0 ? port : default_port;
}

int sys_name_to_ip(const char* host_string, unsigned* ip_address) {
  if (!host_string) return SYS_ERROR_EINVAL;
  in_addr_t a = ::inet_addr(host_string);
  if (a != INADDR_NONE) {
    *ip_address = ntohl(a);
    return 0;
  }
  return resolve_host(host_string, ip_address);
}

unsigned sys_name_to_ip_w_default(const char* host_string, unsigned default_ip) {
  unsigned ip = 0;
  return sys_name_to_ip(host_string, &ip) == 0 ? ip : default_ip;
}

int sys_parse_ip_port(const char* input_string, unsigned* ip, unsigned short* port,
                      unsigned short def_port) {
  if (!input_string) return SYS_ERROR_EINVAL;
  char copy[512];
  std::strncpy(copy, input_string, sizeof(copy) - 1);
  copy[sizeof(copy) - 1] = 0;
  char* colon = std::strchr(copy, ':');
  if (!colon) {
    // With no colon and no default port, -1 is returned and neither output is touched.
    if (def_port == 0) return -1;
    *port = def_port;
    return sys_name_to_ip(input_string, ip);
  }
  *colon = 0;
  int port_rc = sys_name_to_port(colon + 1, port);
  // Both parts are always parsed, and an address error takes priority over a port error.
  int ip_rc = sys_name_to_ip(copy, ip);
  return ip_rc ? ip_rc : port_rc;
}

int sys_ip_to_string(unsigned ip, char* dest) {
  return std::snprintf(dest, SYS_MAX_IP_PORT_STRING, "%i.%i.%i.%i", (ip >> 24) & 0xFF,
                       (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

int sys_ip_port_to_string(unsigned ip, unsigned short port, char* dest) {
  return std::snprintf(dest, SYS_MAX_IP_PORT_STRING, "%i.%i.%i.%i:%i", (ip >> 24) & 0xFF,
                       (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF, static_cast<int>(port));
}

std::string sys_ip_to_string(unsigned ip) {
  char buf[SYS_MAX_IP_PORT_STRING];
  int n = sys_ip_to_string(ip, buf);
  return std::string(buf, static_cast<size_t>(n));
}

std::string sys_ip_port_to_string(unsigned ip, unsigned short port) {
  char buf[SYS_MAX_IP_PORT_STRING];
  int n = sys_ip_port_to_string(ip, port, buf);
  return std::string(buf, static_cast<size_t>(n));
}

std::ostream& operator<<(std::ostream& os, const ip_address& val) {
  char buf[SYS_MAX_IP_PORT_STRING];
  // A port of 0 is left out of the text.
  if (val.port)
    sys_ip_port_to_string(val.addr, val.port, buf);
  else
    sys_ip_to_string(val.addr, buf);
  return os << buf;
}

int sys_gethostname(char* name, int namelen) {
  if (!name || namelen <= 0) return SYS_ERROR_EINVAL;
  if (::gethostname(name, static_cast<size_t>(namelen)) != 0) {
    int e = last_error();
    VORN_LOG(VORN_LOG_ERROR, SysText::GETHOSTNAME_FAILED << e);
    // On failure the buffer still holds a name ("localhost", truncated to fit), but the error is
    // returned.
    std::strncpy(name, "localhost", static_cast<size_t>(namelen));
    name[namelen - 1] = 0;
    return e;
  }
  // gethostname need not terminate a name that it truncates, so the last byte is forced to end the
  // string.
  name[namelen - 1] = 0;
  return 0;
}

std::string sys_gethostname() {
  char name[512];
  sys_gethostname(name, sizeof(name));
  return name;
}

std::string sys_get_peer_hostname_port(sys_socket_t sock) {
  std::string host;
  unsigned short port = 0;
  int rc = sys_getpeername(sock, &host, &port);
  if (rc != 0) {
    // On failure the error is logged as a warning and an empty string is returned.
    VORN_LOG(VORN_LOG_WARN, SysText::GETPEERNAME_FAILED << rc);
    return std::string();
  }
  return host + ":" + std::to_string(port);
}

}  // namespace vorn
