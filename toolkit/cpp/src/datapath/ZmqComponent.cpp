/*
 * Base of the data path's components. Each one runs a poll loop on a thread of its own, serving a
 * ROUTER control socket bound to an in-process address made from its name and id, plus whatever
 * sockets a subclass's init() registers. start() launches run() and waits for set-up to signal;
 * stop() clears the running flag, wakes the poll and joins. Other threads reach a component
 * through issue_request on a DEALER Sender, sending [flag][type][args] and, unless the request is
 * asynchronous, reading back [code][description][results]. Shared helpers track connections by
 * attempt number, refuse oversized messages and mask OTT frames in logs.
 */
#include "private/ZmqComponent.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <EncryptionWrapper.h>
#include <vorn/Logger.h>

#include "DataPathTexts.h"
#include "DataPathUtils.h"
#include "util/printable_excerpt.h"

namespace Quorvel {
namespace Datafeed {

namespace {

// The loop checks m_continue_running at least this often, even when wake() fails.
const long kPollTimeoutMs = 1000;
const size_t kPollBatchSize = 1000;
// The wake-up socket waits at most this long on close to deliver its message.
const int kWakeLingerMs = 200;
// How long bind_control_socket keeps retrying an address still held by a just-stopped component.
const int kRebindWaitMs = 2000;
// Reports of refused oversized messages the data sockets log, in all.
const unsigned kOversizedLogLimit = 100;
// Shared by every component and every request; set_request_timeout_ms takes effect for requests
// issued afterwards.
std::atomic<int> s_request_timeout_ms(10000);
// Read when a socket is registered through register_limited_poll_item, so a change reaches only
// sockets registered later.
std::atomic<int64_t> s_max_message_size(ZmqComponent::DEFAULT_MAX_MESSAGE_SIZE);

// Disconnects the requester from its target on every way out, so a DEALER
// never keeps a connection that would receive a later request.
class TargetConnection {
 public:
  // Holds references, so the Sender and the address must outlive it; issue_request keeps both for
  // its whole scope. If connect throws, no object exists and no disconnect follows.
  TargetConnection(const ZmqComponent::Sender& sender, const std::string& address)
      : m_sender(sender), m_address(address) {
    m_sender->connect(m_address);
  }
  ~TargetConnection() {
    try {
      m_sender->disconnect(m_address);
    } catch (const zmq::error_t&) {
      // Nothing left to undo: the socket no longer knows the address.
    }
  }
  TargetConnection(const TargetConnection&) = delete;
  TargetConnection& operator=(const TargetConnection&) = delete;

 private:
  const ZmqComponent::Sender& m_sender;
  const std::string& m_address;
};

// A four-byte frame in host byte order, the form peektyp<int32_t> reads back.
zmq::message_t int_frame(int32_t value) { return zmq::message_t(&value, sizeof(value)); }

// Kept as text when every byte is between 0x20 and 0x7F; otherwise the whole frame becomes
// lowercase hex, so bytes 0x01 0xab give "01ab".
std::string frame_text(const char* bytes, size_t size) {
  bool printable = true;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c > 0x7F) {
      printable = false;
      break;
    }
  }
  if (printable) return std::string(bytes, size);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0xf]);
  }
  return hex;
}

// Frames of a request that carry a one-time topic. (A connect's identity,
// the connection id, is no secret: it goes to the server in clear.)
bool is_secret_frame(int32_t type, size_t index) {
  // Frame 1, counted after the flag is removed, is the topic or OTT in each listed request; every
  // other frame is shown.
  switch (type) {
    case ZmqComponent::SUBSCRIBE:
    case ZmqComponent::UNSUBSCRIBE:
    case ZmqComponent::SNAPSHOT_COMPLETE:
    case ZmqComponent::SET_PENDING_SNAPSHOT:
    case ZmqComponent::UNSET_PENDING_SNAPSHOT:
      return index == 1;
    default:
      return false;
  }
}

// The "message_type" value that every request text starts with.
std::string request_type(const std::string& json) {
  // Example: text that starts with {"message_type":"abc" gives "abc". Text without that exact
  // start, a value over 64 characters, or one with no closing quote gives "?".
  static const char kPrefix[] = "{\"message_type\":\"";
  const size_t start = sizeof(kPrefix) - 1;
  if (json.compare(0, start, kPrefix) != 0) return "?";
  const size_t end = json.find('"', start);
  if (end == std::string::npos || end - start > 64) return "?";
  return json.substr(start, end - start);
}

}  // namespace

// The id is appended to the name, so "w" and 3 give "w3". The control address is built from that,
// so two components share an address only when both name and id match.
ZmqComponent::ZmqComponent(const std::string& name, int id, const SocketFactorySet& factories)
    : m_name(name + std::to_string(id)),
      m_id(id),
      m_factories(factories),
      m_continue_running(true),
      m_initialized(1),
      m_ctrl_addr(DataPathText::CONTROL_ADDRESS_PREFIX + m_name +
                  DataPathText::CONTROL_ADDRESS_SUFFIX),
      m_poller(factories.poll, kPollBatchSize) {}

// Subscriber and Worker call stop() in their own destructors first, so the thread has ended before
// their members go.
ZmqComponent::~ZmqComponent() { stop(); }

// Keeps the first four characters and appends MASKED_TAIL: "abcdefgh" becomes "abcd" followed by
// the tail.
std::string ZmqComponent::mask_secret(const std::string& secret) {
  return secret.substr(0, 4) + DataPathText::MASKED_TAIL;
}

// One line per frame: its size in at least three digits within brackets, then the header frame as
// text and every other non-empty frame masked.
std::string ZmqComponent::masked_frames(const zmq::multipart_t& message, size_t header_index) {
  std::string text;
  for (size_t i = 0; i < message.size(); ++i) {
    const zmq::message_t& frame = message[i];
    char size_text[32];
    std::snprintf(size_text, sizeof(size_text), "\n[%03zu] ", frame.size());
    text += size_text;
    if (frame.size() == 0) continue;
    const std::string content = frame_text(static_cast<const char*>(frame.data()), frame.size());
    // The header holds nothing secret and shows what kind of message it was.
    text += i == header_index ? content : mask_secret(content);
  }
  return text;
}

void ZmqComponent::set_request_timeout_ms(int timeout_ms) { s_request_timeout_ms = timeout_ms; }
int ZmqComponent::get_request_timeout_ms() { return s_request_timeout_ms; }

void ZmqComponent::set_max_message_size(int64_t bytes) { s_max_message_size = bytes; }
int64_t ZmqComponent::get_max_message_size() { return s_max_message_size; }

// Sets ZMQ_MAXMSGSIZE, so ZeroMQ itself enforces the limit on messages arriving at this socket.
void ZmqComponent::limit_message_size(pxn::ISocket& socket) {
  const int64_t limit = s_max_message_size;
  socket.setsockopt(ZMQ_MAXMSGSIZE, &limit, sizeof limit);
}

// After stop() it refuses with QD_E_SHUTDOWN. Otherwise the processing thread is created only
// once, and the caller blocks until run() signals the end of set-up, then gets the set-up's error,
// which is NoError on success.
Error ZmqComponent::start() {
  {
    std::lock_guard<std::mutex> lock(m_thread_lock);
    if (!m_continue_running) return Error(Error::QD_E_SHUTDOWN, m_name + DataPathText::NOT_STARTED);
    if (!m_proc_thread.joinable()) {
      m_proc_thread = std::thread([this] { run(); });
      m_thread_id = m_proc_thread.get_id();
    }
  }
  m_initialized.wait();
  return m_start_error;
}

// When called from the processing thread itself it only clears the flag, since a thread cannot
// join itself; the loop then ends after the current poll.
void ZmqComponent::stop() {
  std::lock_guard<std::mutex> lock(m_thread_lock);
  m_continue_running = false;
  if (!m_proc_thread.joinable() || m_proc_thread.get_id() == std::this_thread::get_id()) return;
  // Without the wake-up, the join could wait up to kPollTimeoutMs for the poll to return.
  wake();
  m_proc_thread.join();
}

std::thread::id ZmqComponent::thread_id() { return m_thread_id.load(); }

void ZmqComponent::wake() {
  // A poll that is waiting ends at once instead of after its full time-out.
  try {
    // A fresh DEALER each time, so waking uses no socket owned by another thread. It sends only
    // the async flag, which on_control_message ignores once the running flag is cleared.
    pxn::ISocket::ptr waker = m_factories.socket->create_shared(ZMQ_DEALER);
    waker->setsockopt(ZMQ_LINGER, &kWakeLingerMs, sizeof(kWakeLingerMs));
    waker->connect(m_ctrl_addr);
    const char async_flag = 1;
    waker->send(&async_flag, 1, ZMQ_DONTWAIT);
    waker->close();
  } catch (const zmq::error_t&) {
    // The loop still ends after its poll time-out.
  }
}

void ZmqComponent::register_poll_item(const std::string& name, std::shared_ptr<pxn::ISocket> socket,
                                      std::function<void(zmq::multipart_t&)> handler) {
  m_poller.add_socket(name, socket, std::move(handler));
}

void ZmqComponent::register_limited_poll_item(const std::string& name,
                                              std::shared_ptr<pxn::ISocket> socket,
                                              std::function<void(zmq::multipart_t&)> handler,
                                              std::function<void(uint64_t size)> on_oversize) {
  // ZeroMQ's limit and the poller's own check both use the limit current at registration; the
  // poller passes the refused size to on_oversize.
  limit_message_size(*socket);
  m_poller.add_socket(name, socket, std::move(handler), s_max_message_size,
                      [on_oversize](const pxn::ISocket::Receipt& receipt) {
                        if (on_oversize) on_oversize(receipt.size);
                      });
}

void ZmqComponent::unregister_poll_item(std::shared_ptr<pxn::ISocket> socket) {
  m_poller.remove_socket(socket);
}

Error ZmqComponent::handle_control_message(zmq::multipart_t&, zmq::multipart_t&) {
  return Error::NoError;
}

// Any exception during set-up, including the bind and a subclass's init(), becomes m_start_error
// for start() to return; the sockets are then closed and the loop never runs.
void ZmqComponent::run() {
  try {
    m_ctrl_sock = m_factories.socket->create_shared(ZMQ_ROUTER);
    m_ctrl_sock->setsockopt(ZMQ_IDENTITY, m_ctrl_addr);
    // Replies to a requester that gave up must not hold up context shutdown.
    m_ctrl_sock->setsockopt(ZMQ_LINGER, &LINGER, sizeof(LINGER));
    bind_control_socket();
    init();
    register_poll_item(m_name + DataPathText::CONTROL_SOCKET_SUFFIX, m_ctrl_sock,
                       [this](zmq::multipart_t& message) { on_control_message(message); });
  } catch (const std::exception& e) {
    m_start_error = Error(Error::QD_E_RESOURCE, DataPathText::SET_UP_FAILED_1 + m_name +
                                                    DataPathText::SET_UP_FAILED_2 + e.what());
  } catch (...) {
    m_start_error = Error(Error::QD_E_RESOURCE,
                          DataPathText::SET_UP_FAILED_1 + m_name + DataPathText::SET_UP_FAILED_2);
  }
  if (m_start_error != Error::NoError) {
    VORN_LOG(vorn::VORN_LOG_ERROR, m_start_error.description());
    m_continue_running = false;
    // Released before start() returns, so its caller finds nothing running.
    close_all();
    m_initialized.signal();
    return;
  }
  m_initialized.signal();

  while (m_continue_running) {
    if (m_poller.poll(kPollTimeoutMs) < 0) {
      // A broken poll set would otherwise spin this thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  close_all();
}

// Only EADDRINUSE is retried, every 5 ms until kRebindWaitMs has passed. Any other error, or an
// address still taken at the deadline, is thrown to run().
void ZmqComponent::bind_control_socket() {
  // A component of the same name that has just stopped keeps its in-process
  // address until ZeroMQ has reaped its socket, which happens a moment after
  // the close; wait for that instead of failing the start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRebindWaitMs);
  for (;;) {
    try {
      m_ctrl_sock->bind(m_ctrl_addr);
      return;
    } catch (const zmq::error_t& e) {
      if (e.num() != EADDRINUSE || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Errors from closing are logged rather than thrown, because this runs on the way out of run().
void ZmqComponent::close_all() {
  try {
    if (m_ctrl_sock) {
      // Closing gives an in-process address back only later, on ZeroMQ's own
      // thread; unbinding gives it back now, so a component of the same name
      // (a consumer built again) can bind it as soon as this one is gone.
      try {
        m_ctrl_sock->unbind(m_ctrl_addr);
      } catch (const zmq::error_t&) {
        // Never bound: the set-up failed at the bind.
      }
      m_ctrl_sock->close();
    }
    close_sockets();
  } catch (const zmq::error_t& e) {
    VORN_LOG(vorn::VORN_LOG_ERROR, m_name << ": " << e.what());
  }
}

// Each push goes to the front, so the frames leave as [identity][code][description][results...].
// The ROUTER routes on the identity, and the requester's DEALER receives
// [code][description][results...].
void ZmqComponent::reply(zmq::message_t& identity, const Error& error, zmq::multipart_t& results) {
  const std::string& description = error.description();
  results.pushmem(description.data(), description.size());
  results.push(int_frame(static_cast<int32_t>(error.code())));
  results.push(std::move(identity));
  m_ctrl_sock->send(results, 0);
}

// Frames are [identity][flag][type][args...]: the ROUTER adds the identity, and a flag byte other
// than 0 marks a request that wants no reply.
void ZmqComponent::on_control_message(zmq::multipart_t& message) {
  if (message.empty()) return;
  zmq::message_t identity = message.pop();
  zmq::multipart_t results;
  if (message.empty() || message.front().size() != 1) {
    // Requesters always send a 1-byte flag; a malformed one is answered so
    // that a waiting requester is not left hanging.
    if (!m_continue_running) return;
    const Error error(Error::QD_E_PROTOCOL, DataPathText::INVALID_FLAG);
    log_failed_request(error, message);
    reply(identity, error, results);
    return;
  }
  const bool async = *static_cast<const uint8_t*>(message.front().data()) != 0;
  message.pop();
  if (!m_continue_running) {
    // The wake-up of stop(), or a request that comes too late.
    if (!async)
      reply(identity, Error(Error::QD_E_SHUTDOWN, m_name + DataPathText::NOT_STARTED), results);
    return;
  }

  // A subclass may fill results for the reply; the flag and shutdown handling above is the same
  // for every component.
  Error error = Error::NoError;
  if (message.empty())
    error = Error(Error::QD_E_PROTOCOL, DataPathText::EMPTY_CONTROL_MESSAGE + m_name);
  else
    error = handle_control_message(message, results);

  if (error != Error::NoError) log_failed_request(error, message);
  // An asynchronous request gets no reply even when it fails; its failure shows only in the log.
  if (!async) reply(identity, error, results);
}

// Returns at once when error logging is off, so the text is built only when it will be written.
void ZmqComponent::log_failed_request(const Error& error, const zmq::multipart_t& message) {
  if (!vorn::Logger::pass_minimum_log_setting_p(vorn::VORN_LOG_ERROR)) return;
  // A description can quote a peer's text (a connect request's address is
  // the authentication server's): a bounded excerpt with control bytes
  // escaped. The frames below have a form of their own.
  std::ostringstream head;
  head << DataPathText::ERROR_FOR_1 << error.code() << DataPathText::ERROR_FOR_2 << m_name
       << DataPathText::ERROR_FOR_3 << vorn::printable_excerpt(error.description())
       << DataPathText::ERROR_FOR_4;
  std::string text = head.str();
  int32_t type = -1;
  // type stays -1 when frame 0 is not four bytes long, and then no frame is masked.
  if (!message.empty() && message[0].size() == sizeof(int32_t))
    type = pxn::peektyp<int32_t>(message, 0);
  for (size_t i = 0; i < message.size(); ++i) {
    const zmq::message_t& frame = message[i];
    char size_text[32];
    std::snprintf(size_text, sizeof(size_text), "\n[%03zu] ", frame.size());
    text += size_text;
    // Frames over 999 bytes are listed by size only.
    if (frame.size() > 999) {
      text += DataPathText::TOO_BIG_TO_PRINT;
    } else if (frame.size() != 0) {
      const std::string content = frame_text(static_cast<const char*>(frame.data()), frame.size());
      text += is_secret_frame(type, i) ? mask_secret(content) : content;
    }
  }
  VORN_LOG(vorn::VORN_LOG_ERROR, text);
}

// Sends a subscription the way an XSUB takes it: one frame of the marker byte followed by the
// topic, so an n-byte topic gives n+1 bytes. Topics shorter than OTT_LENGTH are refused before
// anything is sent, and a send that would block is reported as QD_E_NO_CONN.
Error ZmqComponent::send_subscription(pxn::ISocket& socket, bool subscribing,
                                      const zmq::message_t& topic, std::string& shown) {
  // shown is set first, from the masked hex of the topic, so every error text and the caller's
  // trace use the same form.
  shown = mask_secret(
      bytes_to_hex(static_cast<unsigned char*>(const_cast<void*>(topic.data())), topic.size()));
  const std::string report =
      std::string(DataPathText::UNABLE_TO) +
      (subscribing ? DataPathText::SUBSCRIBE_TO : DataPathText::UNSUBSCRIBE_FROM) + " " + shown +
      ": ";
  if (topic.size() < OTT_LENGTH) {
    const std::string text = report + DataPathText::SHORT_ONE_TIME_TOPIC_1 +
                             std::to_string(topic.size()) + DataPathText::SHORT_ONE_TIME_TOPIC_2;
    VORN_LOG(vorn::VORN_LOG_ERROR, text);
    return Error(Error::QD_E_INVAL, text);
  }
  zmq::message_t frame(topic.size() + 1);
  static_cast<char*>(frame.data())[0] = subscribing ? pxn::SUBSCRIBE : pxn::UNSUBSCRIBE;
  std::memcpy(static_cast<char*>(frame.data()) + 1, topic.data(), topic.size());
  try {
    if (!socket.send(frame, ZMQ_DONTWAIT)) {
      const std::string text = report + DataPathText::FAILED_TO_SEND_SUBSCRIPTION;
      VORN_LOG(vorn::VORN_LOG_ERROR, text);
      return Error(Error::QD_E_NO_CONN, text);
    }
  } catch (const zmq::error_t& e) {
    const std::string text = report + e.what();
    VORN_LOG(vorn::VORN_LOG_ERROR, text);
    return Error(Error::QD_E_INVAL, text);
  }
  return Error::NoError;
}

// An address that is connected again is no longer counted as dropped.
void ZmqComponent::note_connected(Connections& connections, const std::string& address) {
  connections.dropped.erase(address);
  connections.open.insert(address);
}

// Returns true when the socket still holds the address and must be disconnected, and false when
// drop_connections has already done that.
bool ZmqComponent::note_disconnecting(Connections& connections, const std::string& address) {
  connections.open.erase(address);
  return connections.dropped.erase(address) == 0;
}

// Returns 0 when the frame is missing or not eight bytes long; take_attempt treats 0 as no attempt
// to check.
uint64_t ZmqComponent::named_attempt(const zmq::multipart_t& message, size_t index) {
  if (message.size() <= index || message[index].size() != sizeof(uint64_t)) return 0;
  return pxn::peektyp<uint64_t>(message, index);
}

// Returns whether the caller should carry out the connect or disconnect. Example with current
// attempt 5: connect 6 drops attempt 5's open connections, sets closed_older and is carried out. A
// disconnect for 5 is then stale. Disconnect 6 is carried out and closes attempt 6, after which a
// late connect 6 is stale too.
bool ZmqComponent::take_attempt(pxn::ISocket& socket, Connections& connections, bool connecting,
                                uint64_t attempt, bool& closed_older) {
  closed_older = false;
  if (attempt == 0) return true;
  if (attempt < connections.attempt ||
      (attempt == connections.attempt && connections.attempt_closed)) {
    VORN_LOG(vorn::VORN_LOG_INFO,
             m_name << DataPathText::STALE_CONNECT_REQUEST_1
                    << (connecting ? DataPathText::STALE_CONNECT : DataPathText::STALE_DISCONNECT)
                    << DataPathText::STALE_CONNECT_REQUEST_2 << attempt
                    << DataPathText::STALE_CONNECT_REQUEST_3 << connections.attempt
                    << (attempt == connections.attempt ? DataPathText::STALE_CONNECT_REQUEST_5
                                                       : DataPathText::STALE_CONNECT_REQUEST_4));
    return false;
  }
  if (attempt > connections.attempt) {
    // An older attempt's connections, whose disconnect has not been taken
    // yet: it will find nothing left of its attempt.
    if (!connections.open.empty()) {
      drop_connections(socket, connections);
      closed_older = true;
    }
    connections.attempt = attempt;
    connections.attempt_closed = false;
    // A disconnect that overtook its connect: nothing of its attempt is
    // open, and the connect is left undone when it comes.
    if (!connecting) {
      connections.attempt_closed = true;
      return false;
    }
    return true;
  }
  // Same attempt: a connect goes ahead, and a disconnect goes ahead and marks the attempt closed.
  if (!connecting) connections.attempt_closed = true;
  return true;
}

// Adopts a newer attempt for the single connection already open to address, without touching the
// socket. It refuses attempt 0, an attempt that is not newer, and any other set of open
// connections.
bool ZmqComponent::take_over(Connections& connections, const std::string& address,
                             uint64_t attempt) {
  if (attempt == 0 || attempt <= connections.attempt) return false;
  if (connections.open.size() != 1 || *connections.open.begin() != address) return false;
  connections.attempt = attempt;
  connections.attempt_closed = false;
  return true;
}

void ZmqComponent::refuse_oversized(pxn::ISocket& socket, Connections& connections, uint64_t size) {
  VORN_LOG_LIMITED(vorn::VORN_LOG_WARN, kOversizedLogLimit,
                   m_name << DataPathText::OVERSIZED_1 << get_max_message_size()
                          << DataPathText::OVERSIZED_2 << size << DataPathText::OVERSIZED_3);
  // Closing it ourselves makes the monitor report nothing.
  drop_connections(socket, connections);
}

// Addresses move to dropped even when their disconnect throws, so note_disconnecting will not
// disconnect them again.
void ZmqComponent::drop_connections(pxn::ISocket& socket, Connections& connections) {
  for (const std::string& address : connections.open) {
    try {
      socket.disconnect(address);
    } catch (const zmq::error_t& e) {
      VORN_LOG(vorn::VORN_LOG_ERROR, m_name << DataPathText::CANNOT_DROP
                                            << vorn::printable_excerpt(address) << ": "
                                            << e.what());
    }
    connections.dropped.insert(address);
  }
  connections.open.clear();
}

// ---- requester side ---------------------------------------------------------

Error ZmqComponent::issue_request(const Sender& sender, RequestType type, zmq::multipart_t& args,
                                  zmq::multipart_t& results_out, bool async) {
  const int32_t type_value = static_cast<int32_t>(type);
  // The request is [flag][type][args...], and args is emptied into it; the flag tells
  // on_control_message whether to reply.
  zmq::multipart_t request;
  const uint8_t flag = async ? 1 : 0;
  request.addmem(&flag, 1);
  request.add(int_frame(type_value));
  while (!args.empty()) request.add(args.pop());

  try {
    // Read on each call, so a changed time-out applies to the next request; it bounds both the
    // send and the wait for the reply.
    const int timeout_ms = s_request_timeout_ms;
    sender->setsockopt(ZMQ_SNDTIMEO, &timeout_ms, sizeof(timeout_ms));
    sender->setsockopt(ZMQ_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));
    // A reply that came after its requester gave up must not be taken for
    // the answer to this request.
    zmq::multipart_t stale;
    while (sender->recv(stale, ZMQ_DONTWAIT)) stale.clear();

    // The Sender is connected to this component only for this one request and is disconnected
    // however the function returns.
    TargetConnection connection(sender, m_ctrl_addr);
    if (!sender->send(request, 0))
      return Error(Error::QD_E_PROTOCOL, DataPathText::UNABLE_TO_SEND_1 +
                                             std::to_string(type_value) +
                                             DataPathText::UNABLE_TO_SEND_2);
    // An asynchronous request ends once it is queued; its outcome is never read.
    if (async) return Error::NoError;

    zmq::multipart_t reply;
    if (!sender->recv(reply, 0))
      return Error(Error::QD_E_TIMEOUT, DataPathText::NO_REPLY_1 + m_name +
                                            DataPathText::NO_REPLY_2 + std::to_string(timeout_ms) +
                                            DataPathText::NO_REPLY_3 + std::to_string(type_value));
    // The reply must start with a four-byte code and a description, and anything else gives
    // QD_E_UNKNOWN; results_out is changed only for a well-formed reply.
    if (reply.size() < 2 || reply[0].size() != sizeof(int32_t))
      return Error(Error::QD_E_UNKNOWN, DataPathText::TOO_FEW_FRAMES + m_name);
    const int32_t code = pxn::peektyp<int32_t>(reply, 0);
    const std::string description = pxn::peekstr(reply, 1);
    reply.pop();
    reply.pop();
    results_out.clear();
    while (!reply.empty()) results_out.add(reply.pop());
    return Error(static_cast<Error::ErrorCode>(code), description);
  } catch (const zmq::error_t& e) {
    return Error(Error::QD_E_PROTOCOL, DataPathText::UNABLE_TO_ISSUE_1 +
                                           std::to_string(type_value) +
                                           DataPathText::UNABLE_TO_ISSUE_2 + e.what());
  }
}

Error ZmqComponent::issue_request(const Sender& sender, RequestType type, zmq::multipart_t& args) {
  zmq::multipart_t results;
  return issue_request(sender, type, args, results, false);
}

Error ZmqComponent::issue_request_async(const Sender& sender, RequestType type,
                                        zmq::multipart_t& args) {
  zmq::multipart_t results;
  return issue_request(sender, type, args, results, true);
}

// Sends [address][identity, 16 bytes][attempt], with the attempt only when non-zero, so the
// receiver finds it at frame 3 after the type.
Error ZmqComponent::connect(const Sender& sender, const std::string& addr,
                            boost::uuids::uuid identity, uint64_t attempt) {
  zmq::multipart_t args;
  args.addstr(addr);
  args.addmem(identity.data, identity.size());
  if (attempt != 0) args.addmem(&attempt, sizeof attempt);
  return issue_request(sender, CONNECT, args);
}

// Same request with a nil identity.
Error ZmqComponent::connect(const Sender& sender, const std::string& addr, uint64_t attempt) {
  boost::uuids::uuid nil{};
  return connect(sender, addr, nil, attempt);
}

// Sends [address][attempt], with the attempt only when non-zero, so it lands at frame 2 after the
// type.
Error ZmqComponent::disconnect(const Sender& sender, const std::string& addr, uint64_t attempt) {
  zmq::multipart_t args;
  args.addstr(addr);
  if (attempt != 0) args.addmem(&attempt, sizeof attempt);
  return issue_request(sender, DISCONNECT, args);
}

// Sends [topic][port as int32][identity].
Error ZmqComponent::subscribe(const Sender& sender, const std::string& topic, int port,
                              const std::string& identity) {
  zmq::multipart_t args;
  args.addstr(topic);
  args.add(int_frame(port));
  args.addstr(identity);
  return issue_request(sender, SUBSCRIBE, args);
}

// Uses port -1 and an empty identity.
Error ZmqComponent::subscribe(const Sender& sender, const std::string& topic) {
  return subscribe(sender, topic, -1, std::string());
}

Error ZmqComponent::unsubscribe(const Sender& sender, const std::string& topic, int port) {
  zmq::multipart_t args;
  args.addstr(topic);
  args.add(int_frame(port));
  return issue_request(sender, UNSUBSCRIBE, args);
}

// Sends [OTT][topic][capacity as uint32], the layout Worker checks for SET_PENDING_SNAPSHOT.
Error ZmqComponent::set_pending_snap(const Sender& sender, const std::string& ott,
                                     const std::string& real_topic, uint32_t max_queue_size) {
  zmq::multipart_t args;
  args.addstr(ott);
  args.addstr(real_topic);
  args.addmem(&max_queue_size, sizeof(max_queue_size));
  return issue_request(sender, SET_PENDING_SNAPSHOT, args);
}

Error ZmqComponent::unset_pending_snap(const Sender& sender, const std::string& ott) {
  zmq::multipart_t args;
  args.addstr(ott);
  return issue_request(sender, UNSET_PENDING_SNAPSHOT, args);
}

// Asynchronous, so no reply is read; a Worker reports the outcome through its ack callback
// instead.
Error ZmqComponent::snapshot_complete(const Sender& sender, const std::string& topic) {
  zmq::multipart_t args;
  args.addstr(topic);
  return issue_request_async(sender, SNAPSHOT_COMPLETE, args);
}

Error ZmqComponent::encrypted_json_request(const Sender& sender, boost::uuids::uuid request_id,
                                           const std::string& json,
                                           const pxn::EncryptionWrapper& cryptor) {
  // The request text is what the encryption protects: the trace names its
  // type and size only.
  VORN_DEBUG(vorn::DEB_TRACE, DataPathText::SENDING_TO_SERVER
                                  << request_type(json) << " (" << json.size()
                                  << DataPathText::BYTES_BEFORE_ENCRYPTION);
  pxn::EncryptionWrapper::data_type encrypted;
  pxn::EncryptionWrapper::key_type iv;
  std::string err_desc;
  // A non-zero code is a failure: its number and err_desc go into the error, and nothing is sent.
  const unsigned long rc = cryptor.encrypt(json, encrypted, iv, err_desc);
  if (rc != 0)
    return Error(Error::QD_E_PROTOCOL, DataPathText::ENCRYPT_ERROR_1 + std::to_string(rc) +
                                           DataPathText::ENCRYPT_ERROR_2 + err_desc);
  // Sends [request id, 16 bytes][IV][ciphertext].
  zmq::multipart_t args;
  args.addmem(request_id.data, request_id.size());
  args.addmem(iv.data(), iv.size());
  args.addmem(encrypted.data(), encrypted.size());
  return issue_request(sender, ENCRYPTED_REQUEST, args);
}

}  // namespace Datafeed
}  // namespace Quorvel
