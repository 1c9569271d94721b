// The second-generation listener's implementation: accepts on a Selector2,
// obtains each connection from a creator, numbers the connections and
// deletes a closed one only from a 0 ms timer of its own, so that no
// connection is ever deleted inside one of its own callbacks.
#pragma once

#include <list>
#include <memory>
#include <new>

#include <vorn/Logger.h>
#include <vorn/Selector2.h>
#include <vorn/TcpConnection2.h>
#include <vorn/detail/IDList.h>
#include <vorn/sys/networking.h>

namespace vorn {

// Creates and destroys the connections of a listener: create() returns a new
// connection not yet set up, destroy() deletes one.
template <class T>
struct TcpConnectionCreator {
  typedef T connection_type;
};

template <class Creator>
class TcpServer3Impl {
 public:
  typedef typename Creator::connection_type connection_type;
  typedef IDList<connection_type*> Connections_t;
  // Pause before accepting again after the process or system ran out of
  // descriptors or memory: retrying at once would spin on the same error.
  static constexpr int ACCEPT_RETRY_MS = 100;

  TcpServer3Impl(std::unique_ptr<Creator> creator, Selector2* selector)
      : m_creator(creator.release()),
        m_select(selector ? selector : Selector2::get_default()),
        m_acceptor(this, SYS_INVALID_SOCKET, m_select),
        m_deleter(this, m_select),
        m_retry(this, m_select),
        m_local_address(0),
        m_local_port(0),
        m_recv_size(0),
        m_send_size(0),
        m_destructing(false),
        m_multiple_accept(false) {
    if (m_creator == nullptr) throw std::bad_alloc();
  }

  ~TcpServer3Impl() {
    m_destructing = true;
    on_delete_timer(0, 0, nullptr);
    while (!m_connections.empty()) {
      connection_type* conn = m_connections.front();
      m_connections.pop_front();
      conn->close(0);
      m_creator->destroy(conn);
    }
    delete m_creator;
    m_deleter.clear();
    m_retry.clear();
    m_acceptor.close();
  }

  TcpServer3Impl(const TcpServer3Impl&) = delete;
  TcpServer3Impl& operator=(const TcpServer3Impl&) = delete;

  int open(unsigned short port, unsigned int ip) {
    sys_socket_t sock = SYS_INVALID_SOCKET;
    const int err = sys_tcp_server_open(&sock, port, true, ip, m_send_size, m_recv_size);
    if (err != 0) {
      VORN_LOG(VORN_LOG_ERROR, "Failed to open server on port " << port << ". e = " << err);
      return err;
    }
    return open(sock);
  }

  // Adopts a socket that already listens. A refused registration is
  // reported: the listener would otherwise never accept.
  int open(sys_socket_t sock) {
    int err = sys_so_set_blocking(sock, false);
    if (err != 0) {
      VORN_LOG(VORN_LOG_WARN, "Unable to set accepting socket to non-blocking. e = " << err);
      m_multiple_accept = false;
    }
    err = sys_getsockname(sock, &m_local_address, &m_local_port);
    if (err != 0) {
      VORN_LOG(VORN_LOG_ERROR, "Failed to get socket info. e = " << err);
      sys_close_socket(sock);
      return err;
    }
    m_acceptor.attach(sock);
    err = m_acceptor.set_read(&TcpServer3Impl::on_connect, nullptr);
    if (err != 0) {
      VORN_LOG(VORN_LOG_ERROR, "Failed to watch the listening socket. e = " << err);
      m_acceptor.close();
      m_local_address = 0;
      return err;
    }
    return 0;
  }

  void close() {
    m_local_address = 0;
    m_local_port = 0;
    m_retry.clear();
    m_acceptor.close();
  }

  void on_connect(sys_time_t, void*) {
    do {
      sys_socket_t sock = SYS_INVALID_SOCKET;
      unsigned ip = 0;
      unsigned short port = 0;
      int err = sys_tcp_accept(m_acceptor, &sock, &ip, &port);
      if (err == SYS_ERROR_EINTR || err == SYS_ERROR_EWOULDBLOCK) return;
      if (err != 0) {
        VORN_LOG_LIMITED(VORN_LOG_ERROR, 10, "sys_tcp_accept() failed. error: " << err);
        if (is_resource_shortage(err)) pause_accepting();
        return;
      }
      std::unique_ptr<connection_type> created = m_creator->create();
      connection_type* conn = created.release();
      unsigned int id = 0;
      m_connections.push_back(conn, &id);
      if (id == 0) {
        sys_close_socket(sock);
        m_connections.pop_back();
        m_creator->destroy(conn);
        VORN_LOG(VORN_LOG_ERROR, "Got invalid id: 0");
        return;
      }
      err = conn->server_setup(m_select, sock, &TcpServer3Impl::prepare_erase, id, this);
      if (err != 0) {
        // The connection adopted the socket: destroying it closes it once.
        m_connections.erase(id);
        m_creator->destroy(conn);
        return;
      }
    } while (m_multiple_accept);
  }

  void on_delete_timer(sys_time_t, int, void*) {
    for (unsigned int id : m_dead_connections) {
      auto it = m_connections.find(id);
      if (it == m_connections.end()) continue;
      m_creator->destroy(*it);
      m_connections.erase(id);
    }
    m_dead_connections.clear();
    m_deleter.clear();
  }

  void on_accept_retry(sys_time_t now, int, void*) {
    m_retry.clear();
    if (m_acceptor.empty()) return;
    if (m_acceptor.set_read(&TcpServer3Impl::on_connect, nullptr) != 0) {
      pause_accepting();
      return;
    }
    on_connect(now, nullptr);
  }

  static void prepare_erase(unsigned int id, void* closure) {
    TcpServer3Impl* self = static_cast<TcpServer3Impl*>(closure);
    if (self->m_destructing) return;
    if (self->m_connections.empty()) {
      VORN_LOG(VORN_LOG_ERROR, "Trying to erase a connection when there are none. id = " << id);
      return;
    }
    if (self->m_connections.find(id) == self->m_connections.end()) {
      VORN_LOG(VORN_LOG_ERROR, "Trying to erase a connection with invalid id. id = " << id);
      return;
    }
    self->m_dead_connections.push_back(id);
    if (!self->m_deleter.is_set())
      self->m_deleter.set(0, &TcpServer3Impl::on_delete_timer, nullptr);
  }

  static bool is_resource_shortage(int err) {
    return err == 24 /* EMFILE */ || err == 23 /* ENFILE */ || err == 105 /* ENOBUFS */ ||
           err == 12 /* ENOMEM */;
  }

  void pause_accepting() {
    m_acceptor.clear_read();
    m_retry.set(ACCEPT_RETRY_MS, &TcpServer3Impl::on_accept_retry, nullptr);
  }

  Creator* m_creator;
  Connections_t m_connections;
  Selector2* m_select;
  Selector2::Socket<TcpServer3Impl> m_acceptor;
  Selector2::Timer<TcpServer3Impl> m_deleter;
  Selector2::Timer<TcpServer3Impl> m_retry;
  std::list<unsigned int> m_dead_connections;
  unsigned int m_local_address;
  unsigned short m_local_port;
  int m_recv_size;
  int m_send_size;
  bool m_destructing;
  bool m_multiple_accept;
};

}  // namespace vorn
