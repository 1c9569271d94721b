/*
 * Runs one XSUB socket on which recovery ranges are asked for and received, driven by control
 * messages. CONNECT and DISCONNECT move the socket between servers; SUBSCRIBE and UNSUBSCRIBE open
 * and give up a range named by a one-time topic. Each recovery update is decoded into a Message,
 * counted under its one-time topic prefix and pushed onto m_local_queue. A RECOVERY_COMPLETE goes
 * to the server-message callback through hand_over, as a queued marker behind that range's counted
 * data. m_open holds the ranges still open, and a lost connection or a refused oversized message
 * ends them cut short.
 */
#include "private/RecoveryChannel.h"

#include <stdexcept>

#include <vorn/Logger.h>

#include "DataPathTexts.h"
#include "private/ServerMessages.h"
#include "util/printable_excerpt.h"

namespace Quorvel {
namespace Datafeed {

namespace {
// Size given to each of the allocator's two reusable pools.
const size_t kPoolCapacity = 1024;
// Cap passed to VORN_LOG_LIMITED for lines about data frames with no known encoding.
const unsigned kUndecodableLogLimit = 100;
}  // namespace

RecoveryChannel::RecoveryChannel(ServerMessageCallback on_server_message,
                                 pxn::ISocketMonitor::Callback on_connection_change, int id,
                                 const SocketFactorySet& factories)
    : ZmqComponent(DataPathText::RECOVERY_CHANNEL_NAME, id, factories),
      m_on_server_message(std::move(on_server_message)),
      m_on_connection_change(std::move(on_connection_change)),
      m_allocator(std::make_shared<MD::ReusableContainer<MD::MsgData>>(kPoolCapacity),
                  std::make_shared<MD::ReusableContainer<MD::Optimizer>>(kPoolCapacity)) {}

RecoveryChannel::~RecoveryChannel() {
  VORN_DEBUG(vorn::DEB_TRACE, DataPathText::DESTRUCTOR_RECOVERY);
  // The monitor exists only if start() ran init(), which happened before
  // start() returned. Asking it to stop first lets the event of the socket's
  // closing end its wait at once instead of after its full poll time-out.
  if (m_monitor) m_monitor->stop();
  stop();
  if (m_monitor_thread.joinable()) {
    VORN_DEBUG(vorn::DEB_TRACE, DataPathText::WAITING_FOR_MONITOR);
    m_monitor_thread.join();
  }
}

void RecoveryChannel::init() {
  // If the local queue cannot be set up, init() throws runtime_error before any socket is made.
  if (!m_local_queue.init()) throw std::runtime_error(DataPathText::RECOVERY_QUEUE_CREATE_FAILED);
  m_recovery_sock = factories().socket->create_shared(ZMQ_XSUB);
  m_recovery_sock->setsockopt(ZMQ_LINGER, &LINGER, sizeof(LINGER));
  // Registered here, before run() registers the control socket: each poll
  // pass then reads this socket's messages whole before a control message
  // disconnects it, and libzmq aborts the process when an XSUB socket is
  // disconnected in the middle of a multi-part message.
  register_limited_poll_item(
      name() + DataPathText::RECOVERY_SOCKET_SUFFIX, m_recovery_sock,
      [this](zmq::multipart_t& message) { on_recovery_message(message); },
      [this](uint64_t size) { on_oversized_message(size); });
  try {
    // A zmq error while setting up the monitor is logged, not thrown, and the channel runs on
    // without connection events. A monitor created before the error stays in m_monitor for the
    // destructor to stop.
    m_monitor = factories().monitor->create_shared();
    m_monitor->set_callback(m_on_connection_change);
    m_monitor->watch(m_recovery_sock);
    pxn::ISocketMonitor::ptr monitor = m_monitor;
    pxn::ISocket::ptr socket = m_recovery_sock;
    // The thread gets shared_ptr copies of the monitor and the socket. An error from start() is
    // logged on that thread.
    m_monitor_thread = std::thread([monitor, socket] {
      try {
        monitor->start(socket);
      } catch (const zmq::error_t& e) {
        VORN_LOG(vorn::VORN_LOG_ERROR, DataPathText::FAILED_TO_START_MONITOR << e.what());
      }
    });
  } catch (const zmq::error_t& e) {
    VORN_LOG(vorn::VORN_LOG_ERROR, DataPathText::FAILED_TO_START_MONITOR << e.what());
  }
}

void RecoveryChannel::close_sockets() {
  if (m_recovery_sock) m_recovery_sock->close();
}

// The address comes from the authentication server's endpoints reply: log
// lines show it as a bounded excerpt with control bytes escaped (the error
// handed back keeps it whole).
Error RecoveryChannel::handle_control_message(zmq::multipart_t& request, zmq::multipart_t&) {
  // Frame 0 must hold exactly a 4-byte type. An empty request, or a frame of any other size, is a
  // protocol error naming this component.
  if (request.empty() || request[0].size() != sizeof(int32_t))
    return Error(Error::QD_E_PROTOCOL, DataPathText::EMPTY_CONTROL_MESSAGE + name());
  const int32_t type = pxn::peektyp<int32_t>(request, 0);
  if (type != CONNECT && type != DISCONNECT && type != SUBSCRIBE && type != UNSUBSCRIBE) {
    VORN_LOG(vorn::VORN_LOG_ERROR,
             DataPathText::UNKNOWN_COMMAND_1 << type << DataPathText::UNKNOWN_COMMAND_2);
    return Error(Error::QD_E_UNKNOWN, DataPathText::UNKNOWN_COMMAND + std::to_string(type));
  }
  // Every accepted type needs frame 1: the address for CONNECT and DISCONNECT, the topic for
  // SUBSCRIBE and UNSUBSCRIBE.
  if (request.size() < 2)
    return Error(Error::QD_E_INVAL, DataPathText::WRONG_ARGS_1 + std::to_string(type) +
                                        DataPathText::WRONG_ARGS_2 +
                                        std::to_string(request.size()));
  if (type == CONNECT || type == DISCONNECT) {
    bool closed_older = false;
    // take_attempt weighs the attempt named in frame 3 of a CONNECT, or frame 2 of a DISCONNECT,
    // against m_connections. If it closed an older connection, the ranges open on it end cut short
    // and the callback hears false.
    const bool carry_out =
        take_attempt(*m_recovery_sock, m_connections, type == CONNECT,
                     named_attempt(request, type == CONNECT ? 3 : 2), closed_older);
    if (closed_older) {
      end_open_ranges();
      if (m_on_connection_change) m_on_connection_change(false);
    }
    // A request that take_attempt leaves undone returns NoError with nothing else done.
    if (!carry_out) return Error::NoError;
  }
  if (type == CONNECT) {
    const std::string address = pxn::peekstr(request, 1);
    try {
      m_recovery_sock->connect(address);
    } catch (const zmq::error_t& e) {
      VORN_LOG(vorn::VORN_LOG_ERROR, DataPathText::CAN_NOT_CONNECT
                                         << vorn::printable_excerpt(address) << ": " << e.what());
      return Error(Error::QD_E_NO_CONN, DataPathText::CAN_NOT_CONNECT + address);
    }
    note_connected(m_connections, address);
    VORN_LOG(vorn::VORN_LOG_INFO,
             DataPathText::RECOVERY_CONNECTED << vorn::printable_excerpt(address));
    return Error::NoError;
  }
  if (type == DISCONNECT) {
    const std::string address = pxn::peekstr(request, 1);
    // Open ranges end before the socket is touched, so their unsubscriptions go out first. The
    // socket disconnects only if note_disconnecting says so, yet the callback below hears false
    // either way.
    end_open_ranges();
    try {
      if (note_disconnecting(m_connections, address)) m_recovery_sock->disconnect(address);
    } catch (const zmq::error_t& e) {
      VORN_LOG(vorn::VORN_LOG_ERROR, DataPathText::CAN_NOT_DISCONNECT_FROM
                                         << vorn::printable_excerpt(address) << ": " << e.what());
      return Error(Error::QD_E_NO_CONN, DataPathText::CAN_NOT_DISCONNECT_TO + address);
    }
    VORN_DEBUG(vorn::DEB_TRACE, DataPathText::DISCONNECTED_RECOVERY_1
                                    << id() << DataPathText::DISCONNECTED_SUBSCRIBER_2
                                    << vorn::printable_excerpt(address));
    if (m_on_connection_change) m_on_connection_change(false);
    return Error::NoError;
  }

  const bool subscribing = type == SUBSCRIBE;
  const zmq::message_t& topic = request[1];
  std::string shown;
  const Error sent = send_subscription(*m_recovery_sock, subscribing, topic, shown);
  if (sent != Error::NoError) return sent;
  // m_open is keyed by the whole topic frame. m_message_count is keyed by its first OTT_LENGTH
  // bytes, the same key on_recovery_message counts under.
  const std::string ott(static_cast<const char*>(topic.data()), topic.size());
  if (subscribing) {
    m_open.insert(ott);
  } else {
    // A recovery given up leaves no count behind for a later one.
    m_open.erase(ott);
    m_message_count.erase(std::string(static_cast<const char*>(topic.data()), OTT_LENGTH));
  }
  VORN_DEBUG(vorn::DEB_TRACE,
             DataPathText::RECOVERY_CHANNEL_ID
                 << id() << " "
                 << (subscribing ? DataPathText::SUBSCRIBING_TO : DataPathText::UNSUBSCRIBING_FROM)
                 << " " << shown);
  return Error::NoError;
}

void RecoveryChannel::on_oversized_message(uint64_t size) {
  // After refuse_oversized, the ranges open on the refused connection end cut short and the
  // callback hears false.
  refuse_oversized(*m_recovery_sock, m_connections, size);
  end_open_ranges();
  if (m_on_connection_change) m_on_connection_change(false);
}

void RecoveryChannel::end_open_ranges() {
  // A range goes on only on the connection it came on, and the server's
  // completion of it will not come: each one still open ends here, behind
  // the data it got, and leaves the socket's subscriptions so that a later
  // connection does not ask for it again.
  for (const std::string& ott : m_open) {
    // A completion with count 0, marked cut short, goes through hand_over like one from the
    // server. It therefore still waits behind data already queued.
    auto cut = std::make_shared<ServerMessages::RecoveryComplete>(ott, 0);
    cut->set_cut_short();
    hand_over(cut);
    const zmq::message_t topic(ott.data(), ott.size());
    std::string shown;
    send_subscription(*m_recovery_sock, false, topic, shown);
  }
  // Cleared after the loop, not inside it, because clearing inside would invalidate the
  // range-for's iterator.
  m_open.clear();
}

void RecoveryChannel::hand_over(const std::shared_ptr<ServerMessages::RecoveryComplete>& complete) {
  auto progress = m_message_count.find(complete->get_topic());
  // With no callback set, the count is dropped and nothing is delivered.
  if (!m_on_server_message) {
    if (progress != m_message_count.end()) m_message_count.erase(progress);
    return;
  }
  if (progress == m_message_count.end()) {
    m_on_server_message(complete);  // no data of it can still be on its way
    return;
  }
  // The completion carries the number of updates counted; five updates seen give an actual count
  // of 5.
  complete->set_actual_message_count(progress->second.count);
  // A marker with no data and the range's last topic is queued behind the range's updates. Its
  // on_delivered hands the completion on, so the callback sees it after those updates.
  Message::ptr marker(new Message());
  marker->topic = progress->second.topic;
  ServerMessageCallback callback = m_on_server_message;
  std::shared_ptr<ServerMessages::ServerMessage> completed = complete;
  marker->on_delivered = [callback, completed] { callback(completed); };
  m_message_count.erase(progress);
  m_local_queue.push(std::move(marker), false);
}

void RecoveryChannel::on_recovery_message(zmq::multipart_t& message) {
  // Frames are subject, header and data; a message with fewer than three is logged and dropped.
  if (message.size() < 3) {
    VORN_LOG(vorn::VORN_LOG_ERROR, DataPathText::TOO_FEW_FRAMES_MSG << message.str());
    return;
  }
  const zmq::message_t& header = message[1];
  if (header.size() == 0) {
    VORN_LOG(vorn::VORN_LOG_ERROR, DataPathText::BAD_METADATA_SHORT);
    return;
  }
  // The same header member is reused for each message.
  m_msg_header.deserialize(static_cast<const unsigned char*>(header.data()), header.size());
  const uint8_t type = m_msg_header.get_message_type();

  if (type == ServerMessages::RECOVERY_COMPLETE) {
    auto complete = std::make_shared<ServerMessages::RecoveryComplete>();
    if (!complete->parse(m_msg_header, message)) {
      VORN_DEBUG(vorn::DEB_TRACE, DataPathText::BAD_MESSAGE_FROM_SERVER << message.str());
      return;
    }
    // A range the server has completed is no longer open, so a later end_open_ranges does not cut
    // it short.
    m_open.erase(complete->get_topic());
    hand_over(complete);
    return;
  }
  // Any other message type is dropped without a log line.
  if (type != ServerMessages::RECOVERY_UPDATE) return;

  const zmq::message_t& subject = message[0];
  // The subject holds the one-time topic prefix and then the topic. A subject of exactly
  // OTT_LENGTH bytes has no topic and is refused.
  if (subject.size() <= OTT_LENGTH) {
    VORN_LOG(vorn::VORN_LOG_ERROR, DataPathText::RECOVERY_SHORT_SUBJECT_1
                                       << mask_secret(pxn::peekstr(message, 0))
                                       << DataPathText::SNAPSHOT_SHORT_SUBJECT_2 << OTT_LENGTH
                                       << DataPathText::ACTUAL << subject.size());
    return;
  }
  Message::ptr msg(new Message());
  const char* bytes = static_cast<const char*>(subject.data());
  m_ott.assign(bytes, OTT_LENGTH);
  msg->assign_topic(bytes + OTT_SUBJECT_LENGTH, subject.size() - OTT_SUBJECT_LENGTH);
  Progress& progress = m_message_count[m_ott];
  // Counted before decoding, so a data frame that fails to decode still adds to the range's actual
  // count.
  ++progress.count;
  if (progress.topic != msg->topic) progress.topic = msg->topic;
  // assign_data logs its own failure before returning false.
  if (!msg->assign_data(message[2], m_allocator)) return;
  // A decode that succeeds but yields no message is logged with the frame's first byte, or 0 for
  // an empty frame.
  if (!msg->data) {
    VORN_LOG_LIMITED(
        vorn::VORN_LOG_WARN, kUndecodableLogLimit,
        DataPathText::UNDECODABLE_1
            << msg->topic << DataPathText::UNDECODABLE_2
            << (message[2].size() != 0 ? *static_cast<const unsigned char*>(message[2].data()) : 0u)
            << ")");
    return;
  }
  m_local_queue.push(std::move(msg));
}

}  // namespace Datafeed
}  // namespace Quorvel
