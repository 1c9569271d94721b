// TCP client connections (blocking, time-limited, asynchronous), listeners,
// accept, local stream listeners and the loopback socket pair.
#include <vorn/sys/networking.h>

#include <vorn/Logger.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sys/sys_descriptor.h"
#include "sys/sys_internal.h"
#include "sys/SysTexts.h"

namespace vorn {

using sys_detail::last_error;

// Creates IPv4 stream sockets for clients and servers, Unix-domain listeners, and a connected
// loopback pair. new_tcp_socket makes each TCP socket and applies its buffer sizes. begin_connect
// sets options and starts the connect. In the TCP connect and server functions, a failure after
// the socket exists closes it through fail_closing, which stores SYS_INVALID_SOCKET for the
// caller. sys_tcp_pipe_open combines the listener, connect and accept functions. It calls
// pipe_listening_hook with the listening port before connecting, and pipe_made_hook with both ends
// after success, each only when set.
void (*sys_detail::pipe_listening_hook)(unsigned short) = nullptr;
void (*sys_detail::pipe_made_hook)(int, int) = nullptr;

namespace {

const int LISTEN_BACKLOG = 128;
const int PIPE_ACCEPT_WAIT_MS = 1000;

// A size of 0 means SYS_MAX_SOCKET_BUFFER_SIZE. Failures are logged at debug level and never
// returned, so the socket is used even if its buffers were not resized.
void apply_buffer_sizes(sys_socket_t s, int send_size, int recv_size) {
  if (send_size == 0) send_size = SYS_MAX_SOCKET_BUFFER_SIZE;
  if (recv_size == 0) recv_size = SYS_MAX_SOCKET_BUFFER_SIZE;
  int rc = sys_so_set_send_size(s, send_size);
  if (rc != 0) VORN_DEBUG(DEB_APP, SysText::SET_SEND_SIZE << send_size << SysText::E_MID << rc);
  rc = sys_so_set_recv_size(s, recv_size);
  if (rc != 0) VORN_DEBUG(DEB_APP, SysText::SET_RECV_SIZE << recv_size << SysText::E_MID << rc);
}

// A TCP socket in *sock (left alone on failure) with the buffer sizes applied.
int new_tcp_socket(sys_socket_t* sock, int send_size, int recv_size, const char* failure_text) {
  sys_socket_t s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) {
    int e = last_error();
    VORN_LOG(VORN_LOG_ERROR, failure_text << e);
    return e;
  }
  *sock = s;
  apply_buffer_sizes(s, send_size, recv_size);
  return 0;
}

// Returns 0 or the error number; the caller decides how to log it.
int set_nodelay(sys_socket_t s) {
  int one = 1;
  if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) return last_error();
  return 0;
}

// Turns off Nagle's algorithm so small writes go out at once. A failure only warns, and the
// connect goes on.
void set_nodelay_connected(sys_socket_t s) {
  int rc = set_nodelay(s);
  if (rc != 0) VORN_LOG(VORN_LOG_WARN, SysText::CONNECT_NODELAY << s << SysText::ERRNO_MID << rc);
}

// Takes ip and port in host order and converts both to network order; every other field is zeroed.
sockaddr_in inet_address(unsigned ip, unsigned short port) {
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(ip);
  sin.sin_port = htons(port);
  return sin;
}

// Lets a failing path end with one statement: the socket is closed, the caller's variable is
// marked invalid, and rc is passed through.
int fail_closing(sys_socket_t* sock, int rc) {
  ::close(*sock);
  *sock = SYS_INVALID_SOCKET;
  return rc;
}

// Sets TCP_NODELAY (and non-blocking mode when asked) and starts the
// connect: 0 when connected or, non-blocking, under way; otherwise the
// socket is closed, *sock is -1 and the error number returned.
// A blocking connect that a signal interrupted goes on in the background:
// the caller asked to wait for it, so it is waited for, and its own outcome
// is the result rather than the interruption.
int finish_interrupted_connect(sys_socket_t s) {
  // Waits with no time limit until the socket is writable, and repeats poll if it is interrupted
  // too. It then returns SO_ERROR, where 0 means the connect completed.
  for (;;) {
    pollfd p{s, POLLOUT, 0};
    const int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == SYS_ERROR_EINTR) continue;
    if (n < 0) return last_error();
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return last_error();
    return pending;
  }
}

// blocking_text is the log prefix for a failed switch to non-blocking mode. That failure closes
// the socket before any connect is tried.
int begin_connect(sys_socket_t* sock, unsigned ip, unsigned short port, bool nonblocking,
                  const char* blocking_text) {
  const sys_socket_t s = *sock;
  if (nonblocking) {
    int rc = sys_so_set_blocking(s, false);
    if (rc != 0) {
      VORN_LOG(VORN_LOG_ERROR, blocking_text << rc);
      return fail_closing(sock, rc);
    }
  }
  set_nodelay_connected(s);
  sockaddr_in to = inet_address(ip, port);
  errno = 0;
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    int e = last_error();
    if (!nonblocking && e == SYS_ERROR_EINTR)
      e = finish_interrupted_connect(s);
    else if (nonblocking && e == SYS_ERROR_EINPROGRESS)
      e = 0;
    if (e != 0) return fail_closing(sock, e);
  }
  return 0;
}

}  // namespace

// A max_wait_ms of 0 or less gives a plain blocking connect. A positive value connects
// non-blocking and waits up to that long for POLLOUT or POLLPRI. If the wait returns with neither
// flag, the socket is closed and SYS_ERROR_ETIMEDOUT is returned.
int sys_tcp_connect(sys_socket_t* sock, unsigned ip_address, unsigned short port, int max_wait_ms,
                    int send_size, int recv_size) {
  int rc = new_tcp_socket(sock, send_size, recv_size, SysText::CONNECT_SOCKET);
  if (rc != 0) return rc;
  const sys_socket_t s = *sock;
  const bool limited = max_wait_ms > 0;
  rc = begin_connect(sock, ip_address, port, limited, SysText::CONNECT_BLOCKING);
  if (rc != 0 || !limited) return rc;

  int ready = 0;
  rc = sys_poll1_complete(s, POLLPRI | POLLOUT, &ready, max_wait_ms);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, SysText::CONNECT_POLL << rc);
    return fail_closing(sock, rc);
  }
  // POLLPRI is checked first, so a socket reporting both flags is treated as failed. A pending
  // SO_ERROR becomes the result; if none is pending, -1 is returned.
  if (ready & POLLPRI) {
    int pending = 0;
    rc = sys_so_get_so_error(s, &pending);
    if (rc != 0) {
      VORN_LOG(VORN_LOG_ERROR, SysText::CONNECT_SO_ERROR << rc);
    } else if (pending != 0) {
      rc = pending;
    } else {
      VORN_LOG(VORN_LOG_ERROR, SysText::CONNECT_NO_ERROR);
      rc = -1;
    }
    return fail_closing(sock, rc);
  }
  if (ready & POLLOUT) {
    int written = 0;
    // A zero-length write is the last check. If it fails, the socket is closed and the write's
    // error becomes the result.
    rc = sys_write_socket(s, "", 0, &written);
    if (rc != 0) return fail_closing(sock, rc);
    // A failure here only warns: the caller then gets a connected socket that is still
    // non-blocking.
    rc = sys_so_set_blocking(s, true);
    if (rc != 0)
      VORN_LOG(VORN_LOG_WARN, SysText::CONNECT_REBLOCK << rc << SysText::CONNECT_REBLOCK_TAIL);
    return 0;
  }
  return fail_closing(sock, SYS_ERROR_ETIMEDOUT);
}

// Always non-blocking, and 0 may mean the connect is still under way. Completion and its outcome
// are not checked here.
int sys_tcp_connect_async(sys_socket_t* sock, unsigned ip_address, unsigned short port,
                          int send_size, int recv_size) {
  int rc = new_tcp_socket(sock, send_size, recv_size, SysText::ASYNC_SOCKET);
  if (rc != 0) return rc;
  return begin_connect(sock, ip_address, port, true, SysText::ASYNC_BLOCKING);
}

// Port 0 lets the system choose a port, and ip 0 binds every local address. ip is in host order.
int sys_tcp_server_open(sys_socket_t* sock, unsigned short port, bool reuse_flag, unsigned ip,
                        int send_size, int recv_size) {
  int rc = new_tcp_socket(sock, send_size, recv_size, SysText::SERVER_SOCKET);
  if (rc != 0) return rc;
  const sys_socket_t s = *sock;
  if (reuse_flag) {
    int one = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
      int e = last_error();
      VORN_LOG(VORN_LOG_ERROR, SysText::SERVER_REUSE << e);
      return fail_closing(sock, e);
    }
  }
  sockaddr_in at = inet_address(ip, port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
    int e = last_error();
    VORN_LOG(VORN_LOG_ERROR,
             SysText::SERVER_BIND << vorn::ip_address(ip, port) << SysText::ERRNO_TAIL << e);
    return fail_closing(sock, e);
  }
  // A socket that does not listen would only fail later, on accept.
  if (::listen(s, LISTEN_BACKLOG) != 0) {
    int e = last_error();
    VORN_LOG(VORN_LOG_ERROR,
             SysText::SERVER_LISTEN << vorn::ip_address(ip, port) << SysText::ERRNO_TAIL << e);
    return fail_closing(sock, e);
  }
  return 0;
}

// On failure, *new_sock is SYS_INVALID_SOCKET and the error number is returned; a non-blocking
// listener with nothing pending fails this way. The peer is given in host order, and either output
// pointer may be null.
int sys_tcp_accept(sys_socket_t sock, sys_socket_t* new_sock, unsigned* peer_ip,
                   unsigned short* peer_port) {
  sockaddr_in from;
  std::memset(&from, 0, sizeof(from));
  socklen_t len = sizeof(from);
  sys_socket_t s = ::accept(sock, reinterpret_cast<sockaddr*>(&from), &len);
  *new_sock = s;
  if (s < 0) {
    *new_sock = SYS_INVALID_SOCKET;
    return last_error();
  }
  int rc = set_nodelay(s);
  if (rc != 0) VORN_LOG(VORN_LOG_WARN, SysText::ACCEPT_NODELAY << s << SysText::ERRNO_MID << rc);
  if (peer_ip) *peer_ip = ntohl(from.sin_addr.s_addr);
  if (peer_port) *peer_port = ntohs(from.sin_port);
  return 0;
}

// Opens a listener on port 0 with address reuse and reads back the port the system gave it. The
// listener stays in a holder local to this function and is not handed out; only its port number
// reaches the caller.
int allocate_ephemeral_port(unsigned short* port_out) {
  sys_socket_t s = SYS_INVALID_SOCKET;
  int rc = sys_tcp_server_open(&s, 0, true, 0, 0, 0);
  sys_detail::DescriptorHolder held(s);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, SysText::EPHEMERAL_OPEN << rc);
    return rc;
  }
  unsigned ip = 0;
  unsigned short port = 0;
  rc = sys_getsockname(s, &ip, &port);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, SysText::EPHEMERAL_NAME << rc);
    return rc;
  }
  held.reset();
  *port_out = port;
  return 0;
}

// port is a filesystem path. *sock is invalid from the start and gets the socket only after bind
// and listen both succeed. Every earlier return leaves the socket in its holder.
int sys_unix_server_open(sys_socket_t* sock, const std::string& port, bool reuse_flag) {
  *sock = SYS_INVALID_SOCKET;
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // A longer path would be bound under a cut name that nobody asked for.
  if (port.size() >= sizeof(addr.sun_path) || port.find('\0') != std::string::npos) {
    VORN_LOG(VORN_LOG_ERROR, SysText::UNIX_PATH_TOO_LONG << port);
    return ENAMETOOLONG;
  }
  std::memcpy(addr.sun_path, port.data(), port.size());

  errno = 0;
  sys_detail::DescriptorHolder held(::socket(AF_UNIX, SOCK_STREAM, 0));
  const sys_socket_t s = held.get();
  if (s < 0) {
    int e = errno;
    VORN_LOG(VORN_LOG_ERROR, SysText::SERVER_SOCKET << e);
    return last_error();
  }
  if (reuse_flag) {
    int one = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
      int e = last_error();
      VORN_LOG(VORN_LOG_ERROR, SysText::SERVER_REUSE << e);
      return e;
    }
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = last_error();
    // Only a leftover socket file is taken away; any other file at that
    // path belongs to someone else.
    struct stat st;
    if (e == EADDRINUSE && ::lstat(addr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) {
      ::unlink(addr.sun_path);
      // The rebind is tried once; if it fails too, its error is logged and returned.
      e = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : last_error();
    }
    if (e != 0) {
      VORN_LOG(VORN_LOG_ERROR, SysText::UNIX_BIND << addr.sun_path << SysText::ERRNO_TAIL << e);
      return e;
    }
  }
  if (::listen(s, LISTEN_BACKLOG) != 0) {
    int e = last_error();
    VORN_LOG(VORN_LOG_ERROR, SysText::UNIX_LISTEN << addr.sun_path << SysText::ERRNO_TAIL << e);
    return e;
  }
  *sock = held.release();
  return 0;
}

// Gives two connected loopback sockets. On success, *sock1 is the connecting end and *sock2 the
// accepted end, and the listener is released. On failure, both outputs stay SYS_INVALID_SOCKET.
int sys_tcp_pipe_open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block) {
  *sock1 = SYS_INVALID_SOCKET;
  *sock2 = SYS_INVALID_SOCKET;

  // Loopback only: the short-lived listener is not reachable from other hosts.
  sys_socket_t listen_sock = SYS_INVALID_SOCKET;
  int rc = sys_tcp_server_open(&listen_sock, 0, true, SYS_LOCALHOST, 0, 0);
  sys_detail::DescriptorHolder listener(listen_sock);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, SysText::PIPE_SERVER << rc);
    return rc;
  }
  unsigned listen_ip = 0;
  unsigned short listen_port = 0;
  rc = sys_getsockname(listener.get(), &listen_ip, &listen_port);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, SysText::PIPE_NAME << rc);
    return rc;
  }
  // Non-blocking, so accept returns at once when no connection is pending instead of waiting past
  // the deadline.
  rc = sys_so_set_blocking(listener.get(), false);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, SysText::PIPE_BLOCKING << rc);
    return rc;
  }
  if (sys_detail::pipe_listening_hook) sys_detail::pipe_listening_hook(listen_port);
  sys_socket_t connect_sock = SYS_INVALID_SOCKET;
  rc = sys_tcp_connect(&connect_sock, SYS_LOCALHOST, listen_port, -1, 0, 0);
  sys_detail::DescriptorHolder connecting(connect_sock);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, SysText::PIPE_CONNECT << rc);
    return rc;
  }
  unsigned own_ip = 0;
  unsigned short own_port = 0;
  rc = sys_getsockname(connecting.get(), &own_ip, &own_port);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, SysText::PIPE_NAME << rc);
    return rc;
  }

  // Another local process may connect to the listener first; only the
  // connection whose peer is our own connecting socket is taken.
  using clock = std::chrono::steady_clock;
  // Each pass polls for the time left, or 0 once the deadline has passed. The poll result is
  // ignored and accept decides.
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(PIPE_ACCEPT_WAIT_MS);
  sys_socket_t accepted = SYS_INVALID_SOCKET;
  for (;;) {
    long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    int ready = 0;
    sys_poll1_complete(listener.get(), POLLIN, &ready, left > 0 ? static_cast<int>(left) : 0);
    unsigned peer_ip = 0;
    unsigned short peer_port = 0;
    rc = sys_tcp_accept(listener.get(), &accepted, &peer_ip, &peer_port);
    if (rc == 0) {
      if (peer_ip == own_ip && peer_port == own_port) break;
      VORN_LOG(VORN_LOG_WARN, SysText::PIPE_FOREIGN << vorn::ip_address(peer_ip, peer_port));
      sys_close_socket(accepted);
      accepted = SYS_INVALID_SOCKET;
      if (clock::now() < deadline) continue;
      rc = SYS_ERROR_ETIMEDOUT;
    } else if ((rc == SYS_ERROR_EWOULDBLOCK || rc == SYS_ERROR_EINTR ||
                rc == SYS_ERROR_ECONNABORTED) &&
               clock::now() < deadline) {
      // EWOULDBLOCK, EINTR and ECONNABORTED are retried until the deadline. Any other accept error
      // returns that error, and a foreign connection found after the deadline returns
      // SYS_ERROR_ETIMEDOUT.
      continue;
    }
    VORN_LOG(VORN_LOG_ERROR, SysText::PIPE_ACCEPT << rc);
    return rc;
  }

  listener.reset();
  // Both ends get the requested blocking mode; errors from these calls are not reported.
  sys_so_set_blocking(connecting.get(), should_block);
  sys_so_set_blocking(accepted, should_block);
  *sock1 = connecting.release();
  *sock2 = accepted;
  if (sys_detail::pipe_made_hook) sys_detail::pipe_made_hook(*sock1, *sock2);
  return 0;
}

}  // namespace vorn
