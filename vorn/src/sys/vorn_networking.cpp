// Descriptor I/O, pipes, descriptor passing, addresses, socket options and
// polling: the building blocks of every other networking unit.
#include <vorn/sys/networking.h>

#include <vorn/Logger.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "sys/sys_descriptor.h"
#include "sys/sys_internal.h"
#include "sys/SysTexts.h"

namespace vorn {

// sys_poll hands the caller's array straight to poll() through a cast, so these checks make the
// build fail if sys_poll_sock_t stops matching pollfd in size or in field positions.
static_assert(sizeof(sys_poll_sock_t) == sizeof(pollfd), "poll entry layout");
static_assert(offsetof(sys_poll_sock_t, sock) == offsetof(pollfd, fd), "poll entry layout");
static_assert(offsetof(sys_poll_sock_t, events) == offsetof(pollfd, events), "poll entry layout");
static_assert(offsetof(sys_poll_sock_t, events_ready) == offsetof(pollfd, revents),
              "poll entry layout");

using sys_detail::last_error;

namespace {

// One transfer's outcome by the convention: bytes moved, end of stream, or errno.
int transfer_result(ssize_t n, int nbytes, int* count) {
  // A positive count is a success with that many bytes moved. A return of 0 means end of stream
  // only when bytes were asked for, since a zero-length request that moves nothing succeeds. A
  // negative return gives errno, or -1 when errno is unset.
  if (n > 0) {
    *count = static_cast<int>(n);
    return 0;
  }
  *count = 0;
  if (n == 0) return nbytes != 0 ? SYS_ERROR_ECLOSED : 0;
  return last_error();
}

// send differs from write only in passing MSG_NOSIGNAL.
enum class Op { read, write, send };

int transfer_once(Op op, sys_socket_t sock, void* bytes, int nbytes, int* count) {
  // A negative count becomes a zero-length call. Because nbytes is then nonzero, a 0 return from
  // that call is reported as SYS_ERROR_ECLOSED.
  size_t len = nbytes > 0 ? static_cast<size_t>(nbytes) : 0;
  ssize_t n;
  switch (op) {
    case Op::read:
      n = ::read(sock, bytes, len);
      break;
    case Op::write:
      n = ::write(sock, bytes, len);
      break;
    default:
      // With MSG_NOSIGNAL, writing to a socket whose peer has gone fails with EPIPE instead of
      // raising SIGPIPE; plain read and write get no such protection.
      n = ::send(sock, bytes, len, MSG_NOSIGNAL);
      break;
  }
  return transfer_result(n, nbytes, count);
}

// This blocks until all nbytes have moved. An interrupted call is retried, and *count always holds
// the bytes moved, even on failure. Any Op other than read goes through write(), so no
// MSG_NOSIGNAL is used here. A count of zero or less succeeds at once with *count 0.
int transfer_complete(Op op, sys_socket_t sock, void* bytes, int nbytes, int* count) {
  char* pos = static_cast<char*>(bytes);
  int done = 0;
  while (done < nbytes) {
    ssize_t n = op == Op::read ? ::read(sock, pos + done, static_cast<size_t>(nbytes - done))
                               : ::write(sock, pos + done, static_cast<size_t>(nbytes - done));
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n == 0) {
      *count = done;
      return SYS_ERROR_ECLOSED;
    }
    // An interrupted call moved nothing, so the same remainder is asked for again.
    if (errno == SYS_ERROR_EINTR) {
      errno = 0;
      continue;
    }
    *count = done;
    return last_error();
  }
  *count = done;
  return 0;
}

// The time limit applies to each wait for readiness, not to the whole transfer. With a 100 ms
// limit, 1000 bytes that arrive 10 at a time every 90 ms never time out.
int transfer_complete_limited(Op op, sys_socket_t sock, void* bytes, int nbytes, int* count,
                              int max_inactivity_ms) {
  *count = 0;
  if (nbytes <= 0) return 0;
  const int wanted = op == Op::read ? POLLIN : POLLOUT;
  char* pos = static_cast<char*>(bytes);
  int done = 0;
  for (;;) {
    int ready = 0;
    // sys_poll1_complete retries interruptions itself while keeping the remaining time, so an rc
    // here is a real poll failure.
    int rc = sys_poll1_complete(sock, wanted, &ready, max_inactivity_ms);
    if (rc != 0) {
      *count = done;
      return rc;
    }
    // A hung-up or invalid descriptor never becomes readable; let the
    // transfer itself report end of stream or the bad descriptor rather
    // than calling it a time-out.
    if ((ready & (wanted | POLLHUP | POLLNVAL)) == 0) {
      *count = done;
      // This is reached when nothing is ready, meaning poll() ran out of time.
      return SYS_ERROR_ETIMEDOUT;
    }
    int n = 0;
    // Unlike transfer_complete, Op::send here really uses send() with MSG_NOSIGNAL.
    rc = transfer_once(op, sock, pos + done, nbytes - done, &n);
    if (rc == 0) {
      done += n;
      if (done >= nbytes) {
        *count = done;
        return 0;
      }
    } else if (rc != SYS_ERROR_EINTR && rc != SYS_ERROR_EWOULDBLOCK) {
      *count = done;
      return rc;
    }
  }
}

int set_int_option(sys_socket_t sock, int level, int name, int value) {
  if (::setsockopt(sock, level, name, &value, sizeof(value)) != 0) return last_error();
  return 0;
}

int get_int_option(sys_socket_t sock, int level, int name, int* value) {
  int v = 0;
  socklen_t len = sizeof(v);
  if (::getsockopt(sock, level, name, &v, &len) != 0) return last_error();
  *value = v;
  return 0;
}

// The flags are read and then written back, so only `flag` changes and every other bit is kept.
// The get/set pair selects which word is changed: F_GETFL/F_SETFL for status flags,
// F_GETFD/F_SETFD for descriptor flags.
int set_flag(sys_socket_t sock, int get_cmd, int set_cmd, int flag, bool on) {
  int flags = ::fcntl(sock, get_cmd);
  if (flags < 0) return last_error();
  flags = on ? (flags | flag) : (flags & ~flag);
  if (::fcntl(sock, set_cmd, flags) < 0) return last_error();
  return 0;
}

int get_flag(sys_socket_t sock, int get_cmd, int flag, bool* on) {
  int flags = ::fcntl(sock, get_cmd);
  if (flags < 0) return last_error();
  *on = (flags & flag) != 0;
  return 0;
}

// One data byte plus room for exactly one passed descriptor.
struct FdMessage {
  char data = 0;
  iovec iov;
  // The alignment lets CMSG_FIRSTHDR's header be used in place, and CMSG_SPACE includes the
  // padding after one int.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg;

  FdMessage() {
    iov.iov_base = &data;
    iov.iov_len = 1;
    std::memset(&control, 0, sizeof(control));
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    // A receive shrinks msg_controllen to what actually arrived, and sys_unix_recv_socket checks
    // that value.
    msg.msg_controllen = sizeof(control);
  }
  // iov and msg point into this same object, so a copy would keep pointing at the original's
  // fields.
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

typedef int (*name_fn)(int, sockaddr*, socklen_t*);

// The storage is zeroed and sized for any family, but only IPv4 results are accepted. Address and
// port come back in host byte order.
int inet_name(name_fn fn, sys_socket_t sock, unsigned* address, unsigned short* port) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  std::memset(&ss, 0, sizeof(ss));
  if (fn(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return last_error();
  // Only IPv4 has an address in the convention's form.
  if (ss.ss_family != AF_INET) return SYS_ERROR_EAFNOSUPPORT;
  const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(&ss);
  *address = ntohl(sin->sin_addr.s_addr);
  *port = ntohs(sin->sin_port);
  return 0;
}

// A clock that cannot be read reports 0 seconds and 0 ms.
void wall_clock_ms(long* sec, long* ms) {
  timeval tv;
  if (::gettimeofday(&tv, nullptr) != 0) {
    *sec = 0;
    *ms = 0;
    return;
  }
  *sec = tv.tv_sec;
  *ms = tv.tv_usec / 1000;
}

}  // namespace

// ---- Reading and writing ----------------------------------------------------

int sys_read(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read) {
  return transfer_once(Op::read, sock, bytes, nbytes, bytes_read);
}

int sys_write(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written) {
  // The write path never stores into the buffer; the cast only fits the shared void* helper.
  return transfer_once(Op::write, sock, const_cast<void*>(bytes), nbytes, bytes_written);
}

int sys_write_socket(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written) {
  return transfer_once(Op::send, sock, const_cast<void*>(bytes), nbytes, bytes_written);
}

int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read) {
  return transfer_complete(Op::read, sock, bytes, nbytes, bytes_read);
}

int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written) {
  return transfer_complete(Op::write, sock, const_cast<void*>(bytes), nbytes, bytes_written);
}

int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                      int max_inactivity_ms) {
  return transfer_complete_limited(Op::read, sock, bytes, nbytes, bytes_read, max_inactivity_ms);
}

int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
                       int max_inactivity_ms) {
  return transfer_complete_limited(Op::write, sock, const_cast<void*>(bytes), nbytes, bytes_written,
                                   max_inactivity_ms);
}

int sys_write_socket_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
                              int max_inactivity_ms) {
  return transfer_complete_limited(Op::send, sock, const_cast<void*>(bytes), nbytes, bytes_written,
                                   max_inactivity_ms);
}

// ---- Descriptors, pipes and addresses ----------------------------------------

int sys_close_socket(sys_socket_t sock) {
  // An invalid socket counts as already closed, so the call succeeds without calling close().
  if (sock == SYS_INVALID_SOCKET) return 0;
  if (::close(sock) != 0) return last_error();
  return 0;
}

int sys_pipe_open(sys_socket_t* r, sys_socket_t* w, bool /*selectable*/, bool should_block) {
  int fds[2];
  if (::pipe(fds) != 0) return last_error();
  // If setting either end's blocking mode fails, the holders close both ends. Only full success
  // hands them to the caller. `selectable` is ignored.
  sys_detail::DescriptorHolder read_end(fds[0]);
  sys_detail::DescriptorHolder write_end(fds[1]);
  int rc = sys_so_set_blocking(fds[0], should_block);
  if (rc == 0) rc = sys_so_set_blocking(fds[1], should_block);
  if (rc != 0) return rc;
  *r = read_end.release();
  *w = write_end.release();
  return 0;
}

int sys_pipe_close(sys_socket_t read_desc, sys_socket_t write_desc, bool /*selectable*/) {
  unsigned rr = static_cast<unsigned>(sys_close_socket(read_desc));
  unsigned wr = static_cast<unsigned>(sys_close_socket(write_desc));
  if (rr == 0 && wr == 0) return 0;
  // When both closes succeed the result is 0. Otherwise the read end's error is in the high 16
  // bits and the write end's in the low 16: read fine and write 9 gives 9, read 9 and write fine
  // gives 9<<16 = 589824.
  return static_cast<int>((rr << 16) | wr);
}

int sys_unix_send_socket(sys_socket_t unix_sock, sys_socket_t s) {
  FdMessage m;
  msghdr& msg = m.msg;
  // This is non-null because FdMessage sets msg_control to a buffer big enough for one header.
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  // CMSG_DATA need not be int-aligned, so the descriptor is copied bytewise.
  std::memcpy(CMSG_DATA(cm), &s, sizeof(int));
  // No SIGPIPE when the receiver has gone: the caller gets 32 instead.
  ssize_t n = ::sendmsg(unix_sock, &msg, MSG_NOSIGNAL);
  // One byte sent means the descriptor went along with it.
  if (n == 1) return 0;
  if (n == 0) return SYS_ERROR_ECLOSED;
  return last_error();
}

int sys_unix_recv_socket(sys_socket_t unix_sock, sys_socket_t* s) {
  FdMessage m;
  msghdr& msg = m.msg;
  // Close-on-exec from the start, so a child started by another thread
  // meanwhile cannot inherit it.
  ssize_t n = ::recvmsg(unix_sock, &msg, MSG_CMSG_CLOEXEC);
  if (n != 1) {
    if (n == 0) return SYS_ERROR_ECLOSED;
    return last_error();
  }
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  // Anything other than exactly one SCM_RIGHTS descriptor is refused as SYS_ERROR_EINVAL, with *s
  // set to invalid.
  if (msg.msg_controllen < sizeof(cmsghdr) || !cm || cm->cmsg_len != CMSG_LEN(sizeof(int)) ||
      cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) {
    *s = SYS_INVALID_SOCKET;
    return SYS_ERROR_EINVAL;
  }
  // The received descriptor now belongs to the caller, who must close it.
  std::memcpy(s, CMSG_DATA(cm), sizeof(int));
  return 0;
}

int sys_getsockname(sys_socket_t sock, unsigned* local_address, unsigned short* local_port) {
  return inet_name(::getsockname, sock, local_address, local_port);
}

int sys_getpeername(sys_socket_t sock, unsigned* peer_address, unsigned short* peer_port) {
  return inet_name(::getpeername, sock, peer_address, peer_port);
}

int sys_getpeername(sys_socket_t sock, std::string* peer_hostname, unsigned short* peer_port) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  std::memset(&ss, 0, sizeof(ss));
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return last_error();
  // 1025 is the classic NI_MAXHOST size. With flags 0, getnameinfo falls back to the numeric
  // address when no name is found. Its own EAI code is returned as is, not an errno.
  char host[1025];
  int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof(host), nullptr, 0, 0);
  if (rc != 0) return rc;
  unsigned short port = 0;
  // Families other than IPv4 and IPv6 leave the port at 0.
  if (ss.ss_family == AF_INET)
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  else if (ss.ss_family == AF_INET6)
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  *peer_hostname = host;
  *peer_port = port;
  return 0;
}

// ---- Socket options -------------------------------------------------------------

int sys_so_set_mcast_if(sys_socket_t sock, unsigned iface_ip) {
  in_addr a;
  a.s_addr = htonl(iface_ip);
  if (::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a)) != 0) return last_error();
  return 0;
}

int sys_so_get_mcast_if(sys_socket_t sock, unsigned* iface_ip) {
  in_addr a;
  a.s_addr = 0;
  socklen_t len = sizeof(a);
  if (::getsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &a, &len) != 0) return last_error();
  *iface_ip = ntohl(a.s_addr);
  return 0;
}

int sys_so_get_so_error(sys_socket_t sock, int* error) {
  return get_int_option(sock, SOL_SOCKET, SO_ERROR, error);
}

int sys_so_set_ttl(sys_socket_t sock, int ttl) {
  // Only the low byte is kept, so a TTL of 300 becomes 44.
  unsigned char v = static_cast<unsigned char>(ttl & 0xFF);
  if (::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof(v)) != 0) return last_error();
  return 0;
}

int sys_so_get_ttl(sys_socket_t sock, int* ttl) {
  unsigned char v = 0;
  socklen_t len = sizeof(v);
  if (::getsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &v, &len) != 0) return last_error();
  *ttl = v;
  return 0;
}

int sys_so_set_recv_size(sys_socket_t sock, int size) {
  // A size of zero or less is raised to 1.
  return set_int_option(sock, SOL_SOCKET, SO_RCVBUF, size <= 0 ? 1 : size);
}

int sys_so_get_recv_size(sys_socket_t sock, int* size) {
  return get_int_option(sock, SOL_SOCKET, SO_RCVBUF, size);
}

int sys_so_set_send_size(sys_socket_t sock, int size) {
  // The size is clamped to the range 1 to 262142, so 500000 becomes 262142.
  if (size <= 0)
    size = 1;
  else if (size > 262142)
    size = 262142;
  return set_int_option(sock, SOL_SOCKET, SO_SNDBUF, size);
}

int sys_so_get_send_size(sys_socket_t sock, int* size) {
  return get_int_option(sock, SOL_SOCKET, SO_SNDBUF, size);
}

int sys_so_set_blocking(sys_socket_t sock, bool should_block) {
  // O_NONBLOCK is set exactly when blocking is not wanted.
  return set_flag(sock, F_GETFL, F_SETFL, O_NONBLOCK, !should_block);
}

int sys_so_get_blocking(sys_socket_t sock, bool* block_mode) {
  bool nonblocking = false;
  int rc = get_flag(sock, F_GETFL, O_NONBLOCK, &nonblocking);
  if (rc == 0) *block_mode = !nonblocking;
  return rc;
}

int sys_so_set_close_on_exec(sys_socket_t sock, bool should_close) {
  return set_flag(sock, F_GETFD, F_SETFD, FD_CLOEXEC, should_close);
}

int sys_so_get_close_on_exec(sys_socket_t sock, bool* close_mode) {
  return get_flag(sock, F_GETFD, FD_CLOEXEC, close_mode);
}

int sys_so_set_keepalive(sys_socket_t sock, bool send_keepalives) {
  return set_int_option(sock, SOL_SOCKET, SO_KEEPALIVE, send_keepalives ? 1 : 0);
}

int sys_so_get_keepalive(sys_socket_t sock, bool* send_keepalives) {
  int v = 0;
  int rc = get_int_option(sock, SOL_SOCKET, SO_KEEPALIVE, &v);
  if (rc == 0) *send_keepalives = v != 0;
  return rc;
}

int sys_so_set_tcp_maxseg(sys_socket_t sock, int mss) {
  // Zero is passed unchanged. Any other value below 32, negatives included, becomes 32, so -5 and
  // 10 both become 32.
  if (mss != 0 && mss < 32) mss = 32;
  return set_int_option(sock, IPPROTO_TCP, TCP_MAXSEG, mss);
}

int sys_so_get_tcp_maxseg(sys_socket_t sock, int* mss) {
  return get_int_option(sock, IPPROTO_TCP, TCP_MAXSEG, mss);
}

// This turns on receive timestamps, which arrive as ancillary data.
int sys_so_set_timestamp(sys_socket_t sock) {
  return set_int_option(sock, SOL_SOCKET, SO_TIMESTAMP, 1);
}

// ---- Polling -----------------------------------------------------------------------

int sys_poll1(sys_socket_t sock, int events_of_interest, int* events_ready,
              int max_wait_time_in_ms) {
  pollfd p;
  p.fd = sock;
  p.events = static_cast<short>(events_of_interest);
  p.revents = 0;
  // A negative wait blocks until an event; zero checks once and returns.
  int n = ::poll(&p, 1, max_wait_time_in_ms);
  if (n < 0) {
    *events_ready = 0;
    return last_error();
  }
  // revents is read only when poll() reported a ready entry; the unsigned short cast keeps a
  // negative short from sign-extending. POLLERR also marks the requested events as ready, so the
  // caller tries the I/O and gets the error from it.
  int ready = n > 0 ? static_cast<unsigned short>(p.revents) : 0;
  if (ready & POLLERR) ready |= events_of_interest;
  *events_ready = ready;
  return 0;
}

int sys_poll(sys_poll_sock_t* socks, int n_socks, int* n_socks_ready, int max_wait_time_in_ms) {
  pollfd* fds = reinterpret_cast<pollfd*>(socks);
  // A negative count polls no entries, and the loop below then does not run.
  int n = ::poll(fds, static_cast<nfds_t>(n_socks > 0 ? n_socks : 0), max_wait_time_in_ms);
  if (n < 0) {
    *n_socks_ready = 0;
    return last_error();
  }
  int count = 0;
  // Every entry whose revents is not zero is counted, after the POLLERR widening.
  for (int i = 0; i < n_socks; ++i) {
    if (fds[i].revents & POLLERR)
      fds[i].revents = static_cast<short>(fds[i].revents | fds[i].events);
    if (fds[i].revents != 0) ++count;
  }
  *n_socks_ready = count;
  return 0;
}

// Poll is retried after each interruption. For a positive limit, the wall-clock time already
// waited is subtracted first. Running out of time returns 0 with *events_ready 0, which sys_poll1
// set on the interrupted call.
int sys_poll1_complete(sys_socket_t sock, int events_of_interest, int* events_ready,
                       int max_wait_time_in_ms) {
  long before_sec = 0, before_ms = 0;
  wall_clock_ms(&before_sec, &before_ms);
  // With zero or a negative wait there is no time to track, so interruptions are simply retried
  // with the same value.
  if (max_wait_time_in_ms <= 0) {
    int rc;
    do {
      rc = sys_poll1(sock, events_of_interest, events_ready, max_wait_time_in_ms);
    } while (rc == SYS_ERROR_EINTR);
    return rc;
  }
  long remaining = max_wait_time_in_ms;
  for (;;) {
    int rc = sys_poll1(sock, events_of_interest, events_ready, static_cast<int>(remaining));
    if (rc != SYS_ERROR_EINTR) return rc;
    timeval tv;
    // If the clock cannot be read, now_sec stays 0, which gives a large negative elapsed and a
    // "went backwards" warning rather than a subtraction.
    long now_sec = 0, now_ms = before_ms;
    if (::gettimeofday(&tv, nullptr) == 0) {
      now_sec = tv.tv_sec;
      now_ms = tv.tv_usec / 1000;
    }
    // Example: before 10 s 900 ms and now 11 s 150 ms give (11-10)*1000 + 150 - 900 = 250 ms, so a
    // remaining 1000 becomes 750.
    long elapsed = (now_sec - before_sec) * 1000 + now_ms - before_ms;
    if (elapsed >= 0) {
      remaining -= elapsed;
      if (remaining <= 0) return 0;
    } else {
      VORN_LOG(VORN_LOG_WARN,
               SysText::TIME_WENT_BACKWARDS << -elapsed << SysText::TIME_WENT_BACKWARDS_UNIT);
    }
    // The baseline moves to now, so each later interruption subtracts only the time since this
    // one.
    before_sec = now_sec;
    before_ms = now_ms;
  }
}

}  // namespace vorn
