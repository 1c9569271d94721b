/*
 * Receives market data on an XSUB socket and fans each message out, over an in-process XPUB, to a
 * fixed number of worker pipes. A hash of the topic picks the worker, and snapshot completions go
 * to every worker. Control requests arrive through ZmqComponent's request path and connect,
 * disconnect and change subscriptions on the XSUB; attempt numbers decide which connect or
 * disconnect is stale. A monitor thread watches the XSUB and reports connection changes through
 * the callback. The destructor stops that monitor, then the processing thread, then joins the
 * monitor thread.
 */
#include "private/Subscriber.h"

#include <chrono>

#include <vorn/Logger.h>

#include "DataPathTexts.h"
#include "private/ServerMessages.h"
#include "util/printable_excerpt.h"

namespace Quorvel {
namespace Datafeed {

namespace {

// At most one pipe-full warning per second; drops in between are only counted in m_dropped, and
// the next warning shows the running total.
const auto kDropLogInterval = std::chrono::seconds(1);

}  // namespace

// A worker_count of 0 becomes 1, so the modulo in on_subscriber_message never divides by zero. The
// XPUB address is built from the control prefix, this component's name and PUB_ADDR_SUFFIX, so
// each subscriber id gets an address of its own.
Subscriber::Subscriber(pxn::ISocketMonitor::Callback callback, int id, uint16_t port,
                       size_t worker_count, int high_watermark, const SocketFactorySet& factories,
                       std::shared_ptr<LatencyTracker> latency_tracker)
    : ZmqComponent(DataPathText::SUBSCRIBER_NAME, id, factories),
      m_on_connection_change(std::move(callback)),
      m_port(port),
      m_pub_addr(DataPathText::CONTROL_ADDRESS_PREFIX + name() + DataPathText::PUB_ADDR_SUFFIX),
      m_worker_count(worker_count == 0 ? 1 : worker_count),
      m_high_watermark(high_watermark),
      m_latency_tracker(std::move(latency_tracker)) {}

Subscriber::~Subscriber() {
  VORN_DEBUG(vorn::DEB_TRACE, DataPathText::DESTRUCTOR_SUBSCRIBER);
  // The monitor exists only if start() ran init(), which happened before
  // start() returned. Asking it to stop first lets the event of the socket's
  // closing end its wait at once instead of after its full poll time-out.
  if (m_monitor) m_monitor->stop();
  // Joins the processing thread, whose close_all() closes the XSUB the monitor watches; the
  // monitor thread is joined only after that.
  stop();
  if (m_monitor_thread.joinable()) {
    VORN_DEBUG(vorn::DEB_TRACE, DataPathText::WAITING_FOR_MONITOR);
    m_monitor_thread.join();
  }
}

// Folds each byte into the hash with two shifts and a fixed constant, so equal topic bytes always
// pick the same worker. An empty topic hashes to 0 and goes to worker 0; a single byte b gives the
// constant plus b.
uint64_t Subscriber::topic_hash(const unsigned char* bytes, size_t size) {
  uint64_t h = 0;
  for (size_t i = 0; i < size; ++i) h ^= (h << 6) + (h >> 2) + 0x9e3779b9ULL + bytes[i];
  return h;
}

// Applied to both sockets, so the XSUB and the XPUB share one high watermark, which bounds how
// much queues for a worker pipe before sends are refused.
void Subscriber::configure_socket_options(pxn::ISocket& socket) {
  socket.setsockopt(ZMQ_LINGER, &LINGER, sizeof(LINGER));
  socket.setsockopt(ZMQ_RCVHWM, &m_high_watermark, sizeof(m_high_watermark));
  socket.setsockopt(ZMQ_SNDHWM, &m_high_watermark, sizeof(m_high_watermark));
}

void Subscriber::init() {
  // An XPUB that refuses instead of dropping: a full worker pipe shows up as
  // a refused send that can be counted (and retried for a completion).
  m_pub_sock = factories().socket->create_shared(ZMQ_XPUB);
  configure_socket_options(*m_pub_sock);
  const int nodrop = 1;
  m_pub_sock->setsockopt(ZMQ_XPUB_NODROP, &nodrop, sizeof(nodrop));
  // The XSUB is registered with a size limit, so an oversized message reaches on_oversized_message
  // instead of the handler.
  m_sub_sock = factories().socket->create_shared(ZMQ_XSUB);
  configure_socket_options(*m_sub_sock);
  register_limited_poll_item(
      name() + DataPathText::SUB_SOCKET_SUFFIX, m_sub_sock,
      [this](zmq::multipart_t& message) { on_subscriber_message(message); },
      [this](uint64_t size) { on_oversized_message(size); });

  // A monitor that fails to set up is only logged; the subscriber goes on without connection
  // reports, and the XPUB is still bound below.
  try {
    // Monitoring is switched on here, on the thread that owns the socket;
    // the monitor thread only reads events.
    m_monitor = factories().monitor->create_shared();
    m_monitor->set_callback(m_on_connection_change);
    m_monitor->watch(m_sub_sock);
    pxn::ISocketMonitor::ptr monitor = m_monitor;
    pxn::ISocket::ptr socket = m_sub_sock;
    // The thread holds its own shared pointers to the monitor and the socket, so both stay alive
    // while it runs.
    m_monitor_thread = std::thread([monitor, socket] {
      try {
        monitor->start(socket);
      } catch (const zmq::error_t& e) {
        VORN_LOG(vorn::VORN_LOG_ERROR, DataPathText::MONITOR_START_FAILED << e.what());
      }
    });
  } catch (const zmq::error_t& e) {
    VORN_LOG(vorn::VORN_LOG_ERROR, DataPathText::MONITOR_START_FAILED << e.what());
  }

  // Bound last: if this throws, run() turns it into the start error and close_all() closes both
  // sockets created above.
  m_pub_sock->bind(m_pub_addr);
}

// Runs from close_all() on the processing thread, after a failed set-up or when the loop ends;
// either socket may still be null if init() threw early.
void Subscriber::close_sockets() {
  if (m_sub_sock) m_sub_sock->close();
  if (m_pub_sock) {
    // Unbound before closing, which gives the in-process address back only
    // later: a subscriber of the same id may be started right after this one.
    try {
      m_pub_sock->unbind(m_pub_addr);
    } catch (const zmq::error_t&) {
      // Never bound.
    }
    m_pub_sock->close();
  }
}

// Example: host "h" and port 5555 give "h:5555"; the host is used exactly as received, so it must
// already carry whatever connect needs before the port.
std::string Subscriber::address_for_port(const std::string& host, uint16_t port) {
  return host + ":" + std::to_string(port);
}

// After refuse_oversized drops every open connection of the XSUB, the loss is reported through the
// connection callback here.
void Subscriber::on_oversized_message(uint64_t size) {
  refuse_oversized(*m_sub_sock, m_connections, size);
  if (m_on_connection_change) m_on_connection_change(false);
}

// Frames arrive as [topic][header][...]. The header's time stamp is measured against the local
// receive time for the subscriber latency, and that receive time also travels to the worker as the
// final frame.
void Subscriber::on_subscriber_message(zmq::multipart_t& message) {
  if (message.size() < 2) {
    VORN_DEBUG(vorn::DEB_TRACE, DataPathText::TOO_FEW_FRAMES_MSG << message.str());
    return;
  }
  const zmq::message_t& header = message[1];
  if (header.size() == 0) {
    VORN_DEBUG(vorn::DEB_TRACE, DataPathText::BAD_METADATA << message.str());
    return;
  }
  m_msg_header.deserialize(static_cast<const unsigned char*>(header.data()), header.size());
  const uint64_t received = LatencyTracker::now_ns();
  m_latency_tracker->process_latency(
      LatencyTracker::SUBSCRIBER, static_cast<uint64_t>(m_msg_header.get_time_stamp()), received);

  const uint8_t type = m_msg_header.get_message_type();
  // Completions are copied to every worker instead of going to the one a topic hash would pick.
  if (type == ServerMessages::SNAPSHOT_COMPLETE) {
    send_snapshot_complete(message, received);
    return;
  }
  const zmq::message_t& topic = message[0];
  const unsigned char* bytes = static_cast<const unsigned char*>(topic.data());
  size_t size = topic.size();
  // Snapshot updates carry OTT_SUBJECT_LENGTH bytes ahead of the topic, and only the bytes after
  // them choose the worker; a topic no longer than that is hashed whole.
  if (type == ServerMessages::SNAPSHOT_UPDATE && size > OTT_SUBJECT_LENGTH) {
    bytes += OTT_SUBJECT_LENGTH;
    size -= OTT_SUBJECT_LENGTH;
  }
  // Example: with 4 workers, a hash of 10 sends the message to worker 2.
  const size_t worker = static_cast<size_t>(topic_hash(bytes, size) % m_worker_count);
  // A refused send leaves the update undelivered; it is only counted and logged at a limited rate.
  if (!send_to_worker(worker, message, received)) note_drop(worker);
}

// Sends [worker index, 8 bytes][the message's frames][receive time, 8 bytes] without blocking.
// Only a refusal of the first frame is reported: in that case nothing was sent and the message is
// left whole, which lets send_snapshot_complete retry with it. A successful call empties the
// message.
bool Subscriber::send_to_worker(size_t worker_id, zmq::multipart_t& message, uint64_t timestamp) {
  const uint64_t index = worker_id;
  zmq::message_t index_frame(&index, sizeof(index));
  if (!m_pub_sock->send(index_frame, ZMQ_SNDMORE | ZMQ_DONTWAIT)) return false;
  // Once the first frame is taken the rest of the message is too.
  while (!message.empty()) {
    zmq::message_t frame = message.pop();
    m_pub_sock->send(frame, ZMQ_SNDMORE | ZMQ_DONTWAIT);
  }
  // Sent without SNDMORE, so this frame ends the multipart message; the worker reads it as
  // toolkit_genesis.
  m_pub_sock->send(zmq::message_t(&timestamp, sizeof(timestamp)), ZMQ_DONTWAIT);
  return true;
}

// Every worker but the last gets a copy of the frames; the last takes the message itself, so one
// copy is saved and the caller's message ends up empty.
void Subscriber::send_snapshot_complete(zmq::multipart_t& message, uint64_t timestamp) {
  for (size_t i = 0; i < m_worker_count; ++i) {
    zmq::multipart_t copy;
    if (i + 1 < m_worker_count) {
      for (const zmq::message_t& frame : message) copy.addmem(frame.data(), frame.size());
    } else {
      copy = std::move(message);
    }
    // A lost completion would leave the worker's held-back updates stuck
    // until the snapshot time-out; wait a little for room instead.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(SNAPSHOT_COMPLETE_RETRY_MS);
    bool sent = send_to_worker(i, copy, timestamp);
    // Retries every 1 ms for at most SNAPSHOT_COMPLETE_RETRY_MS, and gives up early once running()
    // is false so a shutdown is not held up.
    while (!sent && running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      sent = send_to_worker(i, copy, timestamp);
    }
    // A completion that is still refused is counted as a drop, and each one is logged, unlike the
    // rate-limited update drops.
    if (!sent) {
      m_dropped.fetch_add(1);
      VORN_LOG(vorn::VORN_LOG_ERROR, DataPathText::SNAPSHOT_COMPLETE_LOST_1
                                         << i << DataPathText::SNAPSHOT_COMPLETE_LOST_2
                                         << SNAPSHOT_COMPLETE_RETRY_MS
                                         << DataPathText::SNAPSHOT_COMPLETE_LOST_3);
    }
  }
}

// The counter rises on every call; the warning is skipped while the last one is under
// kDropLogInterval old. Example: after a warning at time t, drops at t+0.4 s and t+1.1 s bring one
// more warning, at t+1.1 s, with the total so far.
void Subscriber::note_drop(size_t worker_id) {
  const uint64_t dropped = m_dropped.fetch_add(1) + 1;
  const auto now = std::chrono::steady_clock::now();
  if (now - m_last_drop_log < kDropLogInterval) return;
  m_last_drop_log = now;
  VORN_LOG(vorn::VORN_LOG_WARN, name() << ": " << DataPathText::WORKER_PIPE_FULL_1 << worker_id
                                       << DataPathText::WORKER_PIPE_FULL_2 << dropped);
}

// The host comes from the authentication server's endpoints reply: log lines
// show the address as a bounded excerpt with control bytes escaped (the error
// handed back keeps it whole).
Error Subscriber::handle_control_message(zmq::multipart_t& message, zmq::multipart_t&) {
  // on_control_message has already removed the flag, so frame 0 is the request type; a frame of
  // any other size cannot be read as one.
  if (message.empty() || message[0].size() != sizeof(int32_t))
    return Error(Error::QD_E_PROTOCOL, DataPathText::EMPTY_CONTROL_MESSAGE + name());
  const int32_t type = pxn::peektyp<int32_t>(message, 0);
  if (type != CONNECT && type != DISCONNECT && type != SUBSCRIBE && type != UNSUBSCRIBE) {
    VORN_LOG(vorn::VORN_LOG_ERROR, DataPathText::UNKNOWN_REQUEST_LOG_1
                                       << type << DataPathText::UNKNOWN_REQUEST_LOG_2
                                       << DataPathText::SUBSCRIBER_NAME);
    return Error(Error::QD_E_UNKNOWN, DataPathText::UNKNOWN_REQUEST + std::to_string(type));
  }
  // Every accepted type needs a second frame: the host for CONNECT and DISCONNECT, the topic for
  // SUBSCRIBE and UNSUBSCRIBE.
  if (message.size() < 2)
    return Error(Error::QD_E_INVAL, DataPathText::WRONG_ARGS_1 + std::to_string(type) +
                                        DataPathText::WRONG_ARGS_2 +
                                        std::to_string(message.size()));
  const std::string id = std::to_string(this->id());

  // The attempt number is frame 3 for CONNECT, after the identity, and frame 2 for DISCONNECT,
  // which is the order ZmqComponent::connect and disconnect add them in.
  if (type == CONNECT || type == DISCONNECT) {
    bool closed_older = false;
    // take_attempt decides from the attempt number whether this request is stale, and it may close
    // an older attempt's connections first; that closing is reported as a lost connection at once.
    const bool carry_out =
        take_attempt(*m_sub_sock, m_connections, type == CONNECT,
                     named_attempt(message, type == CONNECT ? 3 : 2), closed_older);
    if (closed_older && m_on_connection_change) m_on_connection_change(false);
    // A stale request, or a disconnect that overtook its connect, succeeds without touching the
    // socket.
    if (!carry_out) return Error::NoError;
    const std::string host = pxn::peekstr(message, 1);
    // The port is always this subscriber's own; only the host comes from the request.
    const std::string address = address_for_port(host, m_port);
    if (type == CONNECT) {
      try {
        m_sub_sock->connect(address);
      } catch (const zmq::error_t& e) {
        VORN_LOG(vorn::VORN_LOG_ERROR, DataPathText::CAN_NOT_CONNECT
                                           << vorn::printable_excerpt(address) << ": " << e.what());
        return Error(Error::QD_E_NO_CONN, DataPathText::CAN_NOT_CONNECT + address);
      }
      m_host = host;
      // Recorded as open, so a later drop_connections or disconnect knows to close it.
      note_connected(m_connections, address);
      VORN_DEBUG(vorn::DEB_TRACE, DataPathText::CONNECTED_SUBSCRIBER_1
                                      << id << DataPathText::CONNECTED_SUBSCRIBER_2
                                      << vorn::printable_excerpt(address));
      return Error::NoError;
    }
    try {
      // The socket is disconnected only when drop_connections has not already done so for this
      // address.
      if (note_disconnecting(m_connections, address)) m_sub_sock->disconnect(address);
    } catch (const zmq::error_t& e) {
      VORN_LOG(vorn::VORN_LOG_ERROR, DataPathText::CAN_NOT_DISCONNECT_FROM
                                         << vorn::printable_excerpt(address) << ": " << e.what());
      return Error(Error::QD_E_NO_CONN, DataPathText::CAN_NOT_DISCONNECT_TO + address);
    }
    // Reported as a lost connection whether or not the address was still open.
    if (m_on_connection_change) m_on_connection_change(false);
    m_host.clear();
    VORN_DEBUG(vorn::DEB_TRACE, DataPathText::DISCONNECTED_SUBSCRIBER_1
                                    << id << DataPathText::DISCONNECTED_SUBSCRIBER_2
                                    << vorn::printable_excerpt(address));
    return Error::NoError;
  }

  // SUBSCRIBE / UNSUBSCRIBE
  const bool subscribing = type == SUBSCRIBE;
  std::string shown;
  // send_subscription also fills shown with a masked form of the topic, so the trace below never
  // prints the topic whole.
  const Error sent = send_subscription(*m_sub_sock, subscribing, message[1], shown);
  if (sent != Error::NoError) return sent;
  VORN_DEBUG(vorn::DEB_TRACE,
             DataPathText::SUBSCRIBER_PORT_1
                 << id << DataPathText::SUBSCRIBER_PORT_2 << m_port
                 << DataPathText::SUBSCRIBER_PORT_3
                 << (subscribing ? DataPathText::SUBSCRIBING_TO : DataPathText::UNSUBSCRIBING_FROM)
                 << " " << shown);
  return Error::NoError;
}

}  // namespace Datafeed
}  // namespace Quorvel
