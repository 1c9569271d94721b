// The control channel component: connect, disconnect, encrypted requests out,
// server messages in.
#include "private/ControlChannel.h"

#include <cstring>
#include <string>

#include <vorn/Logger.h>

#include "ControlTexts.h"
#include "util/printable_excerpt.h"

namespace Quorvel {
namespace Datafeed {

namespace {

const unsigned kClosedLogLimit = 100;

Error wrong_args(uint32_t type, size_t frames) {
  return Error(Error::QD_E_INVAL, std::string(ControlText::WRONG_ARGS_1) + std::to_string(type) +
                                      ControlText::WRONG_ARGS_2 + std::to_string(frames));
}

}  // namespace

ControlChannel::ControlChannel(ConnectionCallback on_connection_change,
                               MessageCallback on_server_message, int id,
                               const SocketFactorySet& factories)
    : ZmqComponent(ControlText::CONTROL_CHANNEL_NAME, id, factories),
      m_on_connection_change(std::move(on_connection_change)),
      m_on_server_message(std::move(on_server_message)) {}

ControlChannel::~ControlChannel() {
  VORN_DEBUG(vorn::DEB_TRACE, ControlText::CHANNEL_GONE);
  // m_monitor was set during start(), before start() returned, so it can be
  // read here. Asking it to stop first lets the event that closing the socket
  // produces end its wait at once; a stop that comes before the monitor
  // thread reaches start() still ends it, since the monitor remembers it.
  if (m_monitor) m_monitor->stop();
  // Joins the component thread, whose loop ends by closing the server socket.
  stop();
  if (m_server_sock) unregister_poll_item(m_server_sock);
  if (m_mon_thread.joinable()) {
    VORN_DEBUG(vorn::DEB_TRACE, ControlText::WAITING_FOR_MONITOR);
    m_mon_thread.join();
  }
}

void ControlChannel::init() {
  m_server_sock = factories().socket->create_shared(ZMQ_DEALER);
  const int linger = LINGER;
  m_server_sock->setsockopt(ZMQ_LINGER, &linger, sizeof linger);
  register_limited_poll_item(
      name() + ControlText::SERVER_SOCKET_SUFFIX, m_server_sock,
      [this](zmq::multipart_t& message) { on_server_message(message); },
      [this](uint64_t size) { on_oversized_message(size); });
  try {
    // Monitoring is switched on here, on the thread that owns the socket;
    // the monitor thread only reads its events.
    m_monitor = factories().monitor->create_shared();
    // A connection the consumer did not close was closed by the server or
    // by the transport, which is also how an oversized message is refused.
    m_monitor->set_callback([this](bool connected) {
      std::lock_guard<std::mutex> lock(m_peer_lock);
      m_peer_up = connected;
      if (!connected && !m_disconnecting)
        VORN_LOG_LIMITED(vorn::VORN_LOG_WARN, kClosedLogLimit,
                         ControlText::CLOSED_UNASKED_1 << get_max_message_size()
                                                       << ControlText::CLOSED_UNASKED_2);
      if (m_on_connection_change) m_on_connection_change(connected);
    });
    m_monitor->watch(m_server_sock);
  } catch (const zmq::error_t& e) {
    VORN_LOG(vorn::VORN_LOG_ERROR, ControlText::MONITOR_FAILED << e.what());
    m_monitor.reset();
    return;
  }
  m_mon_thread = std::thread([this] { create_and_start_monitor(); });
}

void ControlChannel::create_and_start_monitor() {
  try {
    m_monitor->start(m_server_sock);
  } catch (const zmq::error_t& e) {
    // The channel keeps working, without connection-state reports.
    VORN_LOG(vorn::VORN_LOG_ERROR, ControlText::MONITOR_FAILED << e.what());
  }
}

void ControlChannel::close_sockets() {
  if (m_server_sock) m_server_sock->close();
}

// The address comes from the authentication server's endpoints reply: log
// lines show it as a bounded excerpt with control bytes escaped (the error
// handed back keeps it whole).
Error ControlChannel::handle_control_message(zmq::multipart_t& message, zmq::multipart_t&) {
  uint32_t type = UINT32_MAX;
  if (!message.empty() && message[0].size() >= sizeof type) {
    std::memcpy(&type, message[0].data(), sizeof type);
  }
  const size_t frames = message.size();
  switch (type) {
    case DISCONNECT: {
      if (frames <= 1) return wrong_args(type, frames);
      const std::string address = message[1].to_string();
      bool closed_older = false;
      if (!take_attempt(*m_server_sock, m_connections, false, named_attempt(message, 2),
                        closed_older)) {
        if (closed_older && m_on_connection_change) m_on_connection_change(false);
        return Error::NoError;
      }
      VORN_LOG(vorn::VORN_LOG_INFO,
               ControlText::CONTROL_DISCONNECT << vorn::printable_excerpt(address));
      m_disconnecting = true;
      try {
        if (note_disconnecting(m_connections, address)) m_server_sock->disconnect(address);
      } catch (const zmq::error_t& e) {
        VORN_LOG(vorn::VORN_LOG_ERROR, ControlText::CANNOT_DISCONNECT
                                           << vorn::printable_excerpt(address) << ": " << e.what());
        return Error(Error::QD_E_NO_CONN, ControlText::CANNOT_DISCONNECT + address);
      }
      if (m_on_connection_change) m_on_connection_change(false);
      return Error::NoError;
    }
    case CONNECT: {
      if (frames <= 2) return wrong_args(type, frames);
      const std::string address = message[1].to_string();
      const std::string identity = message[2].to_string();
      const uint64_t attempt = named_attempt(message, 3);
      // The server tells clients apart by the identity and may not yet have
      // seen a closed connection go when a new one comes under the same
      // identity, and then takes nothing from it: an older attempt's late
      // connection, the very one asked for, is kept rather than opened anew.
      if (identity == m_identity && take_over(m_connections, address, attempt)) {
        m_disconnecting = false;
        VORN_LOG(vorn::VORN_LOG_INFO,
                 ControlText::CONTROL_KEPT << vorn::printable_excerpt(address));
        // Its connected report may have come while the consumer counted
        // none; one that has not come yet comes from the monitor.
        std::lock_guard<std::mutex> lock(m_peer_lock);
        if (m_peer_up && m_on_connection_change) m_on_connection_change(true);
        return Error::NoError;
      }
      bool closed_older = false;
      const bool carry_out =
          take_attempt(*m_server_sock, m_connections, true, attempt, closed_older);
      if (closed_older && m_on_connection_change) m_on_connection_change(false);
      if (!carry_out) return Error::NoError;
      m_disconnecting = false;
      {
        std::lock_guard<std::mutex> lock(m_peer_lock);
        m_peer_up = false;
      }
      try {
        m_server_sock->setsockopt(ZMQ_IDENTITY, message[2].data(), message[2].size());
        m_server_sock->connect(address);
      } catch (const zmq::error_t& e) {
        VORN_LOG(vorn::VORN_LOG_ERROR, ControlText::CANNOT_CONNECT_LOG
                                           << vorn::printable_excerpt(address) << ": " << e.what());
        return Error(Error::QD_E_NO_CONN, ControlText::CANNOT_CONNECT + address);
      }
      note_connected(m_connections, address);
      m_identity = identity;
      // The connected report comes from the monitor once ZeroMQ has connected.
      VORN_LOG(vorn::VORN_LOG_INFO,
               ControlText::CONTROL_CONNECTED << vorn::printable_excerpt(address));
      return Error::NoError;
    }
    case ENCRYPTED_REQUEST: {
      if (frames <= 2) return wrong_args(type, frames);
      zmq::multipart_t out;
      for (size_t i = 1; i < frames; ++i) out.addmem(message[i].data(), message[i].size());
      try {
        if (!m_server_sock->send(out, ZMQ_DONTWAIT)) {
          VORN_LOG(vorn::VORN_LOG_ERROR, ControlText::NO_PEERS);
          return Error(Error::QD_E_NO_CONN, ControlText::NO_PEERS);
        }
      } catch (const zmq::error_t& e) {
        return Error(Error::QD_E_NO_CONN, std::string(ControlText::CANNOT_SEND) + e.what());
      }
      return Error::NoError;
    }
    default: {
      const std::string text = type == UINT32_MAX ? std::string("?") : std::to_string(type);
      VORN_LOG(vorn::VORN_LOG_ERROR,
               ControlText::UNKNOWN_REQUEST_LOG_1 << text << ControlText::UNKNOWN_REQUEST_LOG_2);
      return Error(Error::QD_E_UNKNOWN, ControlText::UNKNOWN_REQUEST + text);
    }
  }
}

void ControlChannel::on_oversized_message(uint64_t size) {
  // The same report as for a connection ZeroMQ closed on a frame over the
  // limit (closing it ourselves makes the monitor report nothing).
  VORN_LOG_LIMITED(vorn::VORN_LOG_WARN, kClosedLogLimit,
                   ControlText::CLOSED_UNASKED_1 << get_max_message_size()
                                                 << ControlText::CLOSED_UNASKED_2 << " (" << size
                                                 << ControlText::OVERSIZED_SIZE);
  drop_connections(*m_server_sock, m_connections);
  if (m_on_connection_change) m_on_connection_change(false);
}

void ControlChannel::on_server_message(zmq::multipart_t& message) {
  ServerMessages::ServerMessage::ptr decoded =
      ServerMessages::ServerMessage::build(message, ServerMessages::CONTROL);
  if (decoded) {
    if (m_on_server_message) m_on_server_message(decoded);
    return;
  }
  VORN_DEBUG(vorn::DEB_TRACE, ControlText::BAD_SERVER_MESSAGE << masked_frames(message, 0));
}

}  // namespace Datafeed
}  // namespace Quorvel
