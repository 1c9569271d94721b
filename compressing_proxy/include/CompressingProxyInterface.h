// The local side of the compressing proxy: a socket offered to local peers,
// joined to the core over an in-process PAIR. CompressingProxyXPub offers an
// XPUB to which local subscribers connect; every subscriber receives every
// message, and subscription messages travel upstream through the core.
#pragma once

#include <string>

#include "Pollable.h"

namespace pxn {

class QRVQD_API CompressingProxyInterface : public IPollable {
 public:
  CompressingProxyInterface(int exposed_socket_type, const std::string& exposed_socket_bind_address,
                            const std::string& interface_address,
                            ISocketFactory::ptr socket_factory);
  CompressingProxyInterface(int exposed_socket_type, const std::string& interface_address,
                            ISocketFactory::ptr socket_factory);

  void attach_to_poller(Poller::ptr& poller) override;
  void remove_from_poller(Poller::ptr& poller) override;
  ~CompressingProxyInterface() override = default;
  void close();

 protected:
  virtual void on_interface_pair_message(zmq::multipart_t& message) = 0;
  virtual void on_exposed_socket_message(zmq::multipart_t& message) = 0;
  virtual void on_sockets_created() {}

  ISocket::ptr m_interface_pair;
  ISocket::ptr m_exposed_socket;

 private:
  void init(int exposed_socket_type, const std::string& exposed_socket_bind_address,
            const std::string& interface_address, ISocketFactory::ptr socket_factory);

  std::string m_exposed_socket_bind_address;
  std::string m_interface_address;
  int m_exposed_socket_type = 0;
  ISocketFactory::ptr m_socket_factory;
};

class QRVQD_API CompressingProxyXPub : public CompressingProxyInterface {
 public:
  CompressingProxyXPub(const std::string& publisher_address, const std::string& interface_address,
                       ISocketFactory::ptr socket_factory);
  ~CompressingProxyXPub() override = default;

 protected:
  void on_interface_pair_message(zmq::multipart_t& message) override;
  void on_exposed_socket_message(zmq::multipart_t& message) override;
  void on_sockets_created() override;
};

}  // namespace pxn
