// IPv4 datagram sockets, multicast membership and single-datagram transfer.
#include <vorn/sys/networking.h>

#include <vorn/Logger.h>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "sys/sys_descriptor.h"
#include "sys/sys_internal.h"
#include "sys/SysTexts.h"

namespace vorn {

using sys_detail::last_error;

namespace {

// Opens IPv4 datagram sockets, joins and leaves multicast groups, and sends or receives one
// datagram per call. udp_open serves both sys_udp_open (any local address) and sys_udp_bind (a
// given address); the two differ only in the log texts that a UdpTexts value supplies. Addresses
// and ports are passed in and out in host order. The receive that also reports a time takes it
// from an SCM_TIMESTAMP control message when one arrives, and otherwise from the current time.
struct UdpTexts {
  const char* socket;
  const char* reuse;
  const char* bind;
};

const UdpTexts udp_open_texts{SysText::UDP_OPEN_SOCKET, SysText::UDP_OPEN_REUSE,
                              SysText::UDP_OPEN_BIND};
const UdpTexts udp_bind_texts{SysText::UDP_BIND_SOCKET, SysText::UDP_BIND_REUSE,
                              SysText::UDP_BIND_BIND};

// A failed socket() call leaves *sock untouched, and any later failure leaves SYS_INVALID_SOCKET.
// The holder keeps the descriptor until bind succeeds, and only then is it released to the caller.
int udp_open(sys_socket_t* sock, unsigned ip, unsigned short port, bool reuse_flag,
             const UdpTexts& texts) {
  sys_detail::DescriptorHolder held(::socket(AF_INET, SOCK_DGRAM, 0));
  const sys_socket_t s = held.get();
  if (s < 0) {
    int e = last_error();
    VORN_LOG(VORN_LOG_ERROR, texts.socket << e);
    return e;
  }
  // Once there is a socket, a failure leaves the caller none.
  *sock = SYS_INVALID_SOCKET;
  if (reuse_flag) {
    int one = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
      int e = last_error();
      VORN_LOG(VORN_LOG_ERROR, texts.reuse << e);
      return e;
    }
  }
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(ip);
  sin.sin_port = htons(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    int e = last_error();
    VORN_LOG(VORN_LOG_ERROR, texts.bind << port << SysText::ERRNO_TAIL << e);
    return e;
  }
  *sock = held.release();
  return 0;
}

// option selects join or leave. Both addresses are converted from host order, and an iface_ip of 0
// lets the system choose the interface.
int membership(sys_socket_t sock, unsigned mcast_ip, unsigned iface_ip, int option,
               const char* text) {
  ip_mreq req;
  req.imr_multiaddr.s_addr = htonl(mcast_ip);
  req.imr_interface.s_addr = htonl(iface_ip);
  if (::setsockopt(sock, IPPROTO_IP, option, &req, sizeof(req)) != 0) {
    int e = last_error();
    VORN_LOG(VORN_LOG_ERROR, text << sys_ip_to_string(mcast_ip) << SysText::MCAST_IFACE_SEP
                                  << sys_ip_to_string(iface_ip) << SysText::MCAST_FD << sock
                                  << SysText::MCAST_ERRNO << e);
    return e;
  }
  return 0;
}

// Either output pointer may be null; the sender is reported in host order.
void report_sender(const sockaddr_in& from, unsigned* from_ip, unsigned short* from_port) {
  if (from_ip) *from_ip = ntohl(from.sin_addr.s_addr);
  if (from_port) *from_port = ntohs(from.sin_port);
}

}  // namespace

int sys_udp_open(sys_socket_t* sock, unsigned short port, bool reuse_flag) {
  return udp_open(sock, 0, port, reuse_flag, udp_open_texts);
}

int sys_udp_bind(sys_socket_t* sock, unsigned ip, unsigned short port, bool reuse_flag) {
  return udp_open(sock, ip, port, reuse_flag, udp_bind_texts);
}

int sys_mcast_join(sys_socket_t sock, unsigned mcast_ip, unsigned iface_ip) {
  return membership(sock, mcast_ip, iface_ip, IP_ADD_MEMBERSHIP, SysText::MCAST_JOIN);
}

int sys_mcast_unjoin(sys_socket_t sock, unsigned mcast_ip, unsigned iface_ip) {
  return membership(sock, mcast_ip, iface_ip, IP_DROP_MEMBERSHIP, SysText::MCAST_UNJOIN);
}

// A negative nbytes sends an empty datagram. On failure, *bytes_written is 0.
int sys_sendto(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written, unsigned to_ip,
               unsigned short to_port) {
  sockaddr_in to;
  std::memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(to_ip);
  to.sin_port = htons(to_port);
  ssize_t n = ::sendto(sock, bytes, nbytes > 0 ? static_cast<size_t>(nbytes) : 0, 0,
                       reinterpret_cast<sockaddr*>(&to), sizeof(to));
  if (n < 0) {
    *bytes_written = 0;
    return last_error();
  }
  *bytes_written = static_cast<int>(n);
  return 0;
}

int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, unsigned* from_ip,
                 unsigned short* from_port) {
  sockaddr_in from;
  std::memset(&from, 0, sizeof(from));
  socklen_t len = sizeof(from);
  ssize_t n = ::recvfrom(sock, bytes, nbytes > 0 ? static_cast<size_t>(nbytes) : 0, 0,
                         reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) {
    *bytes_read = 0;
    return last_error();
  }
  *bytes_read = static_cast<int>(n);
  report_sender(from, from_ip, from_port);
  return 0;
}

// A kernel receive time arrives only on sockets with SO_TIMESTAMP enabled. Without it, the time at
// return is reported instead.
int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, unsigned* from_ip,
                 unsigned short* from_port, long* sec, unsigned* usecs) {
  sockaddr_in from;
  std::memset(&from, 0, sizeof(from));
  iovec iov{bytes, nbytes > 0 ? static_cast<size_t>(nbytes) : 0};
  union {
    char buf[CMSG_SPACE(sizeof(timeval))];
    cmsghdr align;
  } control;
  static_assert(sizeof(control.buf) == 32, "time-stamp control area");
  std::memset(&control, 0, sizeof(control));
  msghdr msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.msg_name = &from;
  msg.msg_namelen = sizeof(from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof(control.buf);
  ssize_t n = ::recvmsg(sock, &msg, 0);
  if (n < 0) {
    *bytes_read = 0;
    return last_error();
  }
  *bytes_read = static_cast<int>(n);
  report_sender(from, from_ip, from_port);
  *sec = 0;
  *usecs = 0;
  if (msg.msg_controllen >= sizeof(cmsghdr)) {
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      // The length check ensures the message holds exactly one timeval. memcpy copies it out
      // without reading through a possibly unaligned pointer.
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMP &&
          cm->cmsg_len == CMSG_LEN(sizeof(timeval))) {
        timeval tv;
        std::memcpy(&tv, CMSG_DATA(cm), sizeof(tv));
        *sec = tv.tv_sec;
        *usecs = static_cast<unsigned>(tv.tv_usec);
        return 0;
      }
    }
  }
  // With no timestamp message, the current time is reported. If gettimeofday fails, both values
  // stay 0 and the receive still returns 0.
  timeval now;
  if (::gettimeofday(&now, nullptr) == 0) {
    *sec = now.tv_sec;
    *usecs = static_cast<unsigned>(now.tv_usec);
  }
  return 0;
}

}  // namespace vorn
