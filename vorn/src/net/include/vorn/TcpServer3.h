// vorn::TcpServer3: a listener on a Selector2 whose connections come from a
// creator object (see TcpConnectionCreator). Closed connections stay counted
// and iterable until the loop's next timer pass, which deletes them.
#pragma once

#include <memory>

#include <vorn/detail/TcpServer3Impl.h>

namespace vorn {

// Owns one TcpServer3Impl on the heap and forwards every call to it, so all listener state,
// settings and connections live in the impl's fields.
template <class T, class Creator>
class TcpServer3 {
 public:
  typedef typename TcpServer3Impl<Creator>::Connections_t::iterator iterator;
  typedef typename TcpServer3Impl<Creator>::Connections_t::const_iterator const_iterator;

  // The creator moves into the impl together with the loop the listener runs on.
  TcpServer3(std::unique_ptr<Creator> creator, Selector2* selector)
      : m_impl(new TcpServer3Impl<Creator>(std::move(creator), selector)) {}
  // Deleting the impl is the only cleanup; copying is deleted because two copies would delete the
  // same impl twice.
  ~TcpServer3() { delete m_impl; }
  TcpServer3(const TcpServer3&) = delete;
  TcpServer3& operator=(const TcpServer3&) = delete;

  void set_so_recv_size(int n) { m_impl->m_recv_size = n; }
  int get_so_recv_size() const { return m_impl->m_recv_size; }
  void set_so_send_size(int n) { m_impl->m_send_size = n; }
  int get_so_send_size() const { return m_impl->m_send_size; }
  void set_multiple_accept() { m_impl->m_multiple_accept = true; }
  // Only stored: it takes effect at the next open() without arguments.
  void set_port(unsigned short port) { m_impl->m_local_port = port; }
  unsigned short get_port() const { return m_impl->m_local_port; }

  // Listens on the port stored by set_port (or left by an earlier open), on any address (ip 0).
  int open() { return m_impl->open(m_impl->m_local_port, 0); }
  int open(unsigned short port, unsigned int ip) { return m_impl->open(port, ip); }
  int open(sys_socket_t sock) { return m_impl->open(sock); }
  void close() { m_impl->close(); }

  iterator begin() { return m_impl->m_connections.begin(); }
  iterator end() { return m_impl->m_connections.end(); }
  const_iterator begin() const { return m_impl->m_connections.begin(); }
  const_iterator end() const { return m_impl->m_connections.end(); }
  size_t size() const { return m_impl->m_connections.size(); }
  unsigned int local_address() const { return m_impl->m_local_address; }
  unsigned short local_port() const { return m_impl->m_local_port; }
  // A plain pointer into the impl; the caller does not take ownership of it.
  Creator* get_creator() { return m_impl->m_creator; }

 private:
  TcpServer3Impl<Creator>* m_impl;
};

}  // namespace vorn
