/*
 * Bridges an exposed socket of a chosen type to a PAIR socket that connects to an interface
 * address, with both registered on a poller that calls a handler per received multipart message.
 * attach_to_poller creates both sockets, runs the on_sockets_created hook, binds the exposed
 * socket only when a bind address was given, then connects the pair. CompressingProxyXPub puts its
 * XPUB into manual subscription mode, copies pair traffic out unchanged and passes subscription
 * messages inward after enabling them. remove_from_poller and close skip sockets never created, so
 * they can be called without an earlier attach.
 */
#include "CompressingProxyInterface.h"

#include "ProxyTexts.h"

namespace pxn {

CompressingProxyInterface::CompressingProxyInterface(int exposed_socket_type,
                                                     const std::string& exposed_socket_bind_address,
                                                     const std::string& interface_address,
                                                     ISocketFactory::ptr socket_factory) {
  init(exposed_socket_type, exposed_socket_bind_address, interface_address,
       std::move(socket_factory));
}

CompressingProxyInterface::CompressingProxyInterface(int exposed_socket_type,
                                                     const std::string& interface_address,
                                                     ISocketFactory::ptr socket_factory) {
  // The empty bind address makes attach_to_poller skip the bind step.
  init(exposed_socket_type, std::string(), interface_address, std::move(socket_factory));
}

void CompressingProxyInterface::init(int exposed_socket_type,
                                     const std::string& exposed_socket_bind_address,
                                     const std::string& interface_address,
                                     ISocketFactory::ptr socket_factory) {
  m_exposed_socket_type = exposed_socket_type;
  m_exposed_socket_bind_address = exposed_socket_bind_address;
  m_interface_address = interface_address;
  m_socket_factory = std::move(socket_factory);
}

void CompressingProxyInterface::attach_to_poller(Poller::ptr& poller) {
  m_interface_pair = m_socket_factory->create_shared(ZMQ_PAIR);
  m_exposed_socket = m_socket_factory->create_shared(m_exposed_socket_type);
  // The hook runs before bind and connect, so options it sets are in place before any peer reaches
  // the socket.
  on_sockets_created();
  if (!m_exposed_socket_bind_address.empty()) m_exposed_socket->bind(m_exposed_socket_bind_address);
  m_interface_pair->connect(m_interface_address);
  // Names are plain concatenations, e.g. "CompressingProxyInterfaceInterfaceSocket"; the callbacks
  // capture this, so the object must outlive its registration.
  poller->add_socket(std::string(ProxyText::INTERFACE_NAME) + ProxyText::INTERFACE_SOCKET,
                     m_interface_pair,
                     [this](zmq::multipart_t& m) { on_interface_pair_message(m); });
  poller->add_socket(std::string(ProxyText::INTERFACE_NAME) + ProxyText::EXPOSED_SOCKET,
                     m_exposed_socket,
                     [this](zmq::multipart_t& m) { on_exposed_socket_message(m); });
}

void CompressingProxyInterface::remove_from_poller(Poller::ptr& poller) {
  if (m_interface_pair) poller->remove_socket(m_interface_pair);
  if (m_exposed_socket) poller->remove_socket(m_exposed_socket);
}

void CompressingProxyInterface::close() {
  if (m_exposed_socket) m_exposed_socket->close();
  if (m_interface_pair) m_interface_pair->close();
}

CompressingProxyXPub::CompressingProxyXPub(const std::string& publisher_address,
                                           const std::string& interface_address,
                                           ISocketFactory::ptr socket_factory)
    : CompressingProxyInterface(ZMQ_XPUB, publisher_address, interface_address,
                                std::move(socket_factory)) {}

void CompressingProxyXPub::on_sockets_created() {
  const int manual = 1;
  m_exposed_socket->setsockopt(ZMQ_XPUB_MANUAL, &manual, sizeof(manual));
}

void CompressingProxyXPub::on_interface_pair_message(zmq::multipart_t& message) {
  m_exposed_socket->send(message, 0);
}

void CompressingProxyXPub::on_exposed_socket_message(zmq::multipart_t& message) {
  // A message with an empty first frame is dropped and not forwarded; the check also guards
  // reading its first byte.
  if (message[0].size() == 0) return;
  if (static_cast<const char*>(message[0].data())[0] == SUBSCRIBE)
    m_exposed_socket->setsockopt(ZMQ_SUBSCRIBE, "", 0);
  m_interface_pair->send(message, 0);
}

}  // namespace pxn
