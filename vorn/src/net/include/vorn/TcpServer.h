// vorn::TcpServer<T>: the first-generation listener. It accepts one
// connection per readable event on a vorn::Selector, creates one T per
// accepted socket, owns those objects, caps their number by pausing its
// accept callback, and deletes a client inside that client's own call of
// remove_client. Used for the legacy HTTP/1.0 server connections.
//
// What T must offer: T(TcpServer<T>* server, int sock, const std::string&
// description) adopting the socket, setup() starting its reading,
// description(), a virtual destructor releasing the socket, and a call of
// server->remove_client(this) when it is finished (after which it must not
// touch itself).
//
// Everything runs on the loop's thread. When the process or the system runs
// out of descriptors or memory, accepting pauses and is retried from a timer,
// so a listening socket that stays readable never spins the loop.
#pragma once

#include <cstddef>
#include <ctime>
#include <set>
#include <string>

#include <vorn/Export.h>
#include <vorn/Selector.h>
#include <vorn/sys/networking.h>

namespace vorn {

namespace detail {

// The listener's non-template half: the accept call and every log line.
struct QRVQD_API TcpServerBase {
  // Pause before accepting again after a shortage of descriptors or memory.
  static constexpr int ACCEPT_RETRY_MS = 100;

  // One accept: 0 with *sock and *description set; 4 or 11 when nothing is
  // waiting; any other result is logged.
  static int accept_one(sys_socket_t listen_sock, sys_socket_t* sock, std::string* description);
  // True for the failures that a later retry may get past (EMFILE, ENFILE,
  // ENOBUFS, ENOMEM), logged at most a few times per process.
  static bool is_resource_shortage(int err);
  static void log_capacity_reached();
  static void log_removing(const std::string& description);
  static void log_enabling();
  static int open_listener(unsigned short port, unsigned int ip, sys_socket_t* sock,
                           unsigned short* bound_port);
};

}  // namespace detail

template <class T>
class TcpServer {
 public:
  // On `select` (null: the default loop); a cap of 0 means no cap.
  explicit TcpServer(Selector* select = nullptr, size_t max_clients = 0)
      : m_listen_sock(this, SYS_INVALID_SOCKET, select),
        m_max_clients(max_clients),
        m_retry(this, select),
        m_local_port(0) {}
  // Stops accepting and deletes the clients still live.
  virtual ~TcpServer() {
    close();
    std::set<T*> clients;
    clients.swap(m_clients);
    for (T* c : clients) delete c;
  }
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  virtual void create_connection(int sock, const std::string& description) {
    T* client = new T(this, sock, description);
    m_clients.insert(client);
    client->setup();
  }
  virtual size_t client_count() { return m_clients.size(); }

  // Listens on ip:port (0: any address, a free port) and starts accepting.
  int open(unsigned short port, unsigned int ip = 0) {
    sys_socket_t sock = SYS_INVALID_SOCKET;
    const int err = detail::TcpServerBase::open_listener(port, ip, &sock, &m_local_port);
    if (err != 0) return err;
    return open(sock);
  }
  // Adopts a listening socket (made non-blocking) and starts accepting.
  int open(sys_socket_t listening_sock) {
    close();
    unsigned int ip = 0;
    sys_getsockname(listening_sock, &ip, &m_local_port);
    sys_so_set_blocking(listening_sock, false);
    m_listen_sock.attach(listening_sock);
    const int err = m_listen_sock.set_read(&TcpServer::on_connect, nullptr);
    if (err != 0) m_listen_sock.close();
    return err;
  }
  // Stops accepting and closes the listening socket; live clients stay.
  void close() {
    m_retry.clear();
    m_listen_sock.close();
  }

  void on_connect(time_t /*cur_time*/, void* /*closure*/) {
    sys_socket_t sock = SYS_INVALID_SOCKET;
    std::string description;
    const int err = detail::TcpServerBase::accept_one(m_listen_sock, &sock, &description);
    if (err != 0) {
      if (detail::TcpServerBase::is_resource_shortage(err)) pause_for_retry();
      return;
    }
    if (m_max_clients != 0 && client_count() + 1 >= m_max_clients) {
      detail::TcpServerBase::log_capacity_reached();
      m_listen_sock.clear_read();
    }
    create_connection(sock, description);
  }

  void remove_client(T* client) {
    detail::TcpServerBase::log_removing(client->description());
    auto it = m_clients.find(client);
    if (it != m_clients.end()) {
      m_clients.erase(it);
      delete client;
    }
    if (m_listen_sock.is_read_set()) return;
    detail::TcpServerBase::log_enabling();
    m_retry.clear();
    m_listen_sock.set_read(&TcpServer::on_connect, nullptr);
  }

  size_t max_clients() const { return m_max_clients; }
  void max_clients(size_t n) { m_max_clients = n; }
  bool accepting() const { return m_listen_sock.is_read_set(); }
  unsigned short local_port() const { return m_local_port; }
  sys_socket_t listen_sock() const { return m_listen_sock; }
  Selector* get_selector() const { return m_listen_sock.get_selector(); }

 protected:
  std::set<T*> m_clients;
  Selector::Socket<TcpServer<T>> m_listen_sock;
  size_t m_max_clients;

 private:
  void pause_for_retry() {
    m_listen_sock.clear_read();
    m_retry.set(detail::TcpServerBase::ACCEPT_RETRY_MS, &TcpServer::on_accept_retry, nullptr);
  }
  void on_accept_retry(time_t /*cur_time*/, int /*msecs*/, void* /*closure*/) {
    m_retry.clear();
    // Still at the cap: the next remove_client resumes accepting.
    if (m_listen_sock.empty() || (m_max_clients != 0 && client_count() >= m_max_clients)) return;
    if (m_listen_sock.set_read(&TcpServer::on_connect, nullptr) != 0) pause_for_retry();
  }

  Selector::Timer<TcpServer<T>> m_retry;
  unsigned short m_local_port;
};

}  // namespace vorn
