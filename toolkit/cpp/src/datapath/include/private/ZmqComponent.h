// Base of every actor of the market-data path (subscribers, workers, the
// recovery channel) and of the encrypted control channel: one thread, one
// poller and one in-process ROUTER control socket bound at
// "inproc://<name><id>ControlAddress". The consumer's command thread commands
// a component only through control requests sent from its one DEALER socket
// with the request operations below; the component answers synchronous
// requests with [code][description] and asynchronous ones not at all.
//
// Request wire format: [flag, 1 byte: 1 async / 0 sync][type, int32][args...]
// (the ROUTER adds the requester's identity in front). Integers are in host
// byte order; the sockets never leave the process.
//
// Every synchronous request gets an answer: the requester waits at most the
// request time-out (default 10 s) and turns silence into QD_E_TIMEOUT, and the
// component answers a malformed request with QD_E_PROTOCOL. The requester
// always disconnects from the target again, whatever happened, so a later
// request can never be routed to an earlier target.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/uuid/uuid.hpp>

#include "Error.h"
#include "Poller.h"
#include "private/SimpleLatch.h"
#include "private/SocketFactorySet.h"

namespace pxn {
class EncryptionWrapper;
}

namespace Quorvel {
namespace Datafeed {

class ZmqComponent {
 public:
  enum RequestType : int32_t {
    CONNECT = 0,
    DISCONNECT = 1,
    SUBSCRIBE = 2,
    UNSUBSCRIBE = 3,
    ENCRYPTED_REQUEST = 4,
    SNAPSHOT_COMPLETE = 5,
    SET_PENDING_SNAPSHOT = 6,
    UNSET_PENDING_SNAPSHOT = 7,
    SET_MESSAGE_CALLBACK = 8
  };

  static constexpr int LINGER = 0;
  static constexpr size_t OTT_LENGTH = 36;
  static constexpr size_t OTT_SUBJECT_LENGTH = 37;

  ZmqComponent(const std::string& name, int id, const SocketFactorySet& factories);
  virtual ~ZmqComponent();

  ZmqComponent(const ZmqComponent&) = delete;
  ZmqComponent& operator=(const ZmqComponent&) = delete;

  // Starts the component thread and returns once the control socket is
  // bound, init() has run and the control socket is polled. A set-up failure
  // (or a stop() that came first) is returned instead of hanging; the
  // component then runs no loop. Called once.
  Error start();
  // Ends the loop and joins the thread; from any thread but the component's.
  // Idempotent; a stop() before start() makes start() refuse.
  void stop();

  std::thread::id thread_id();
  const std::string& name() const { return m_name; }
  int id() const { return m_id; }
  const std::string& control_address() { return m_ctrl_addr; }
  void control_address(const std::string& addr) { m_ctrl_addr = addr; }

  void register_poll_item(const std::string& name, std::shared_ptr<pxn::ISocket> socket,
                          std::function<void(zmq::multipart_t&)> handler);
  // As above, for a socket that faces the feed servers: it gets the message
  // size limit, and a message over it, all frames together, is read off
  // without being kept and goes to `on_oversize` instead of `handler`.
  void register_limited_poll_item(const std::string& name, std::shared_ptr<pxn::ISocket> socket,
                                  std::function<void(zmq::multipart_t&)> handler,
                                  std::function<void(uint64_t size)> on_oversize);
  void unregister_poll_item(std::shared_ptr<pxn::ISocket> socket);

  // ---- hooks, run on the component thread ---------------------------------
  virtual void init() = 0;
  virtual void close_sockets() = 0;
  // `message` starts at the type frame; handlers only read it.
  virtual Error handle_control_message(zmq::multipart_t& message, zmq::multipart_t& results_out);

  // ---- requester side: all on the requester's thread, with its socket ------
  typedef std::shared_ptr<pxn::ISocket> Sender;
  // `attempt` names the requester's connect that the request belongs to
  // (see Connections); 0 names none, and the request carries no attempt.
  Error connect(const Sender& sender, const std::string& addr, boost::uuids::uuid identity,
                uint64_t attempt = 0);
  Error connect(const Sender& sender, const std::string& addr, uint64_t attempt = 0);
  Error disconnect(const Sender& sender, const std::string& addr, uint64_t attempt = 0);
  Error subscribe(const Sender& sender, const std::string& topic, int port,
                  const std::string& identity);
  Error subscribe(const Sender& sender, const std::string& topic);
  Error unsubscribe(const Sender& sender, const std::string& topic, int port);
  Error set_pending_snap(const Sender& sender, const std::string& ott,
                         const std::string& real_topic, uint32_t max_queue_size);
  Error unset_pending_snap(const Sender& sender, const std::string& ott);
  Error snapshot_complete(const Sender& sender, const std::string& topic);
  // Any JSON request type with json_string() (the control channel's).
  template <class JsonMessageT>
  Error encrypted_request(const Sender& sender, boost::uuids::uuid request_id,
                          const JsonMessageT& msg, const pxn::EncryptionWrapper& cryptor) {
    return encrypted_json_request(sender, request_id, msg.json_string(), cryptor);
  }
  Error encrypted_json_request(const Sender& sender, boost::uuids::uuid request_id,
                               const std::string& json, const pxn::EncryptionWrapper& cryptor);

  Error issue_request(const Sender& sender, RequestType type, zmq::multipart_t& args,
                      zmq::multipart_t& results_out, bool async);
  Error issue_request(const Sender& sender, RequestType type, zmq::multipart_t& args);
  Error issue_request_async(const Sender& sender, RequestType type, zmq::multipart_t& args);

  // How long a requester waits to hand a request over and for its reply.
  static void set_request_timeout_ms(int timeout_ms);
  static int get_request_timeout_ms();

  // The largest message a socket facing the feed servers (control channel,
  // recovery channel, subscribers) takes, in bytes, all its frames together
  // (each frame counts pxn::ISocket::FRAME_OVERHEAD bytes more than its
  // content): a larger one closes its connection, and none of it is kept.
  // Default DEFAULT_MAX_MESSAGE_SIZE (16 MiB),
  // far above the largest legitimate message (the field dictionary, some
  // kilobytes); -1: no limit. Read when a component starts.
  static constexpr int64_t DEFAULT_MAX_MESSAGE_SIZE = 16 * 1024 * 1024;
  static void set_max_message_size(int64_t bytes);
  static int64_t get_max_message_size();
  // Gives a socket that faces the feed servers the limit above for each
  // frame, which ZeroMQ enforces before reading the frame; the whole
  // message is bounded by register_limited_poll_item.
  static void limit_message_size(pxn::ISocket& socket);

  // A secret (a one-time topic) as log text: its first four characters and
  // a marker.
  static std::string mask_secret(const std::string& secret);
  // A received message as log text, one line per frame with its size: the
  // header frame in full, every other frame masked (frames may carry
  // one-time topics in clear).
  static std::string masked_frames(const zmq::multipart_t& message, size_t header_index);

 protected:
  const SocketFactorySet& factories() const { return m_factories; }
  bool running() const { return m_continue_running.load(); }

  // Sends an XSUB subscription frame (1 to subscribe, 0 to unsubscribe, then
  // the topic) without waiting; errors are logged and returned. A topic
  // shorter than a one-time topic is refused: an empty one would subscribe
  // to everything. `shown` receives the masked hexadecimal text of the topic.
  static Error send_subscription(pxn::ISocket& socket, bool subscribing,
                                 const zmq::message_t& topic, std::string& shown);

  // The addresses a socket facing the feed servers is connected to (component
  // thread only), for refusing a message over the size limit that ZeroMQ did
  // not refuse itself (every frame under the limit, all of them over it) the
  // way ZeroMQ refuses a frame over it: the connection is closed and not
  // opened again (the component reports it disconnected; only a new connect
  // opens it), and a later disconnect from the address still succeeds.
  //
  // A requester that numbers its connects names the attempt in a CONNECT or
  // DISCONNECT request, in one more frame after the others (an 8-byte
  // uint64_t, from 1 up). Each request travels on a connection of its own, and
  // ZeroMQ keeps order only within one: a request the requester gave up on
  // (its time-out passed while the component was busy) may be taken after
  // the requests of a later attempt. So a request of an attempt older than
  // the newest one named so far is left undone, as is a connect whose
  // attempt's disconnect came first; a request of a newer attempt first
  // closes whatever an older one left open, unless that is the very
  // connection the newer connect asks for (take_over).
  struct Connections {
    std::set<std::string> open;
    std::set<std::string> dropped;
    uint64_t attempt = 0;         // the newest attempt named
    bool attempt_closed = false;  // its disconnect has been taken
  };
  static void note_connected(Connections& connections, const std::string& address);
  // False when the connection was dropped already: nothing is left to close.
  static bool note_disconnecting(Connections& connections, const std::string& address);
  // The attempt a CONNECT or DISCONNECT request names in frame `index` of
  // `message` (counted from the type frame); 0 when it names none.
  static uint64_t named_attempt(const zmq::multipart_t& message, size_t index);
  // Whether a CONNECT (`connecting`) or DISCONNECT request naming `attempt`
  // is to be carried out; a request left undone is logged and answered
  // with success. `closed_older` is set when connections of an older
  // attempt were closed on `socket` (the component then reports itself
  // disconnected, as after a DISCONNECT).
  bool take_attempt(pxn::ISocket& socket, Connections& connections, bool connecting,
                    uint64_t attempt, bool& closed_older);
  // Whether a CONNECT naming a newer `attempt` finds `address` the one
  // connection an older attempt left open, and now counts it as its own
  // (the caller has made sure it is the connection the request asks for).
  static bool take_over(Connections& connections, const std::string& address, uint64_t attempt);
  void drop_connections(pxn::ISocket& socket, Connections& connections);
  // A data socket's refusal of a message over the limit: a rate-limited
  // warning, then drop_connections.
  void refuse_oversized(pxn::ISocket& socket, Connections& connections, uint64_t size);

 private:
  void run();
  void bind_control_socket();
  void close_all();
  void on_control_message(zmq::multipart_t& message);
  void reply(zmq::message_t& identity, const Error& error, zmq::multipart_t& results);
  void log_failed_request(const Error& error, const zmq::multipart_t& message);
  void wake();

  const std::string m_name;
  const int m_id;
  SocketFactorySet m_factories;
  std::atomic<bool> m_continue_running;
  SimpleLatch m_initialized;
  std::string m_ctrl_addr;
  pxn::ISocket::ptr m_ctrl_sock;
  std::thread m_proc_thread;
  pxn::Poller m_poller;
  std::mutex m_thread_lock;  // start and stop
  std::atomic<std::thread::id> m_thread_id;
  Error m_start_error;  // written before the latch opens
};

}  // namespace Datafeed
}  // namespace Quorvel
