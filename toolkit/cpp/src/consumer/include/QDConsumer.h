// The consumer an application creates to receive market data: authenticate,
// connect, log in, subscribe (with or without snapshot; live, delayed or
// canned), recover past data and fetch the service's files. Every call has a
// synchronous form returning an Error and an asynchronous form (_async) whose
// outcome arrives as an Event on the library's event thread. Market data is
// delivered to registered callbacks only on the application's own threads,
// inside dispatch or dispatch_fd.
//
// Construction starts the library's threads; destruction stops and joins
// them. Synchronous calls are refused on the library's own callback threads;
// they are allowed from the event callback.
//
// Ending the consumer from a callback: a data callback may destroy the
// consumer; the dispatch that runs it makes no further callback and returns
// (it must not touch the consumer afterwards), and every thread is joined.
// The event callback may destroy it too; the event thread then ends on its
// own once the callback returns. An exception thrown by a data callback is
// not caught: it leaves dispatch or dispatch_fd on the application's thread;
// the messages that were due after it stay queued for the next dispatch,
// and the consumer stays usable.
//
// Threads an application sees:
// - data callbacks (MessageCallback) run only on the thread that calls
//   dispatch or dispatch_fd, one message at a time per calling thread;
// - the event callback runs on the consumer's one event thread, one event
//   at a time, in the order the events were made;
// - the logging callback runs on the logger's writer thread (or on the
//   thread that logs, while the logger has no writer thread).
//
// Topics are '|'-separated fields ending in '|': product code, security
// type, country (ISO code), symbol, e.g. "1|EQ|US|ABC|". subscribe,
// unsubscribe and is_subscribed upper-case the topic and add a missing final
// '|' ("1|eq|us|abc" is "1|EQ|US|ABC|"); a subscription to "1|EQ|US|" covers
// every topic that begins with it, and two subscriptions where one is a
// prefix of the other are refused. recover and the data-callback prefixes
// take the text unchanged, so write them upper-case.
//
// Errors every synchronous call may return besides its own (listed at each
// call): QD_E_INVAL "Can not call synchronous QDConsumer methods from
// callback threads" and QD_E_TIMEOUT "Timed out in <command>" after
// timeout_sec(). A server's refusal of a request is QD_E_ACCESS, a refused
// log-in QD_E_PROTOCOL, a lost or unreachable peer QD_E_NO_CONN. An _async
// call returns nothing; its outcome is the Error of the Event of the same
// type, delivered to the event callback current when the call was made.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

#include <vorn/Export.h>

#include "Error.h"
#include "Event.h"
#include "LogMessage.h"

namespace MD {
class MD_Message;
}

namespace Quorvel {
namespace Datafeed {

class QDConsumerImpl;

class QRVQD_API QDConsumer {
 public:
  enum SnapshotMode { NO_SNAPSHOT = 0, REQUIRE_SNAPSHOT = 1 };
  enum DataMode { LIVE = 0, DELAYED = 1, CANNED = 2 };
  enum DataSource { MARKET = 0, RECOVERY = 1, COUNT = 2 };

  // A notify descriptor: readable while messages wait for its registration.
  typedef int SocketType;
  typedef MD::MD_Message MsgType;
  // Runs on the event thread. `event` and everything it refers to live only
  // during the call; `closure` is the pointer given to event_cb, passed back
  // untouched (the library never reads or frees it).
  typedef void (*EventCallback)(const Event& event, void* closure);
  // Runs inside dispatch/dispatch_fd on the application's thread. `topic`
  // and `message` are valid only until the callback returns: the message is
  // reused for later data, so copy out what is kept. `closure` is the
  // pointer given to register_callback, passed back untouched; it must stay
  // valid until the registration is removed or the consumer is destroyed.
  typedef void (*MessageCallback)(const std::string& topic, MD::MD_Message& message, void* closure);
  // Runs on the logger's thread with a batch of `count` records (a null
  // array when count is 0) that live only during the call.
  typedef void (*LoggingCallback)(const LogMessage* records, size_t count);

  // For timeout_sec: 0 means commands wait without limit. dispatch reads its
  // time-out differently: there 0 returns at once and a negative value waits
  // without limit.
  static constexpr int NO_TIMEOUT = 0;
  // For the high-water mark of the constructor: 0 puts no bound on the
  // messages the data sockets buffer.
  static constexpr int HWM_UNLIMITED = 0;

  // worker_count: threads that decode market data, one worker per thread
  // (below 1 gives 1); messages of one topic always go through one worker,
  // so more workers help only with many topics. high_watermark: messages
  // each data socket may buffer before the transport drops new ones
  // (HWM_UNLIMITED, the two-argument form's value: no bound). sub_count is
  // accepted and not used.
  //
  // Throws where the library cannot start, once it has stopped the threads
  // it had started: a std::runtime_error that names the part that could not
  // set up and why, as "RecoveryChannel1: Set-up of RecoveryChannel1 failed:
  // Unable to create recovery notify queue" on a host with no loopback
  // address (over which the notify queues wake their readers), or
  // "...: Too many open files" when the process has no descriptor to
  // spare; a std::system_error when a thread of its own cannot be started;
  // a boost::system::system_error when its timers get no descriptor; a
  // zmq::error_t when a socket of its own cannot be made; std::bad_alloc.
  // Each derives from std::exception. Where ZeroMQ gets no descriptor or
  // thread for its own I/O thread, ZeroMQ aborts the process instead.
  QDConsumer(int sub_count, int worker_count, int high_watermark);
  QDConsumer(int sub_count, int worker_count);
  ~QDConsumer();

  QDConsumer(const QDConsumer&) = delete;
  QDConsumer& operator=(const QDConsumer&) = delete;

  // --- commands -----------------------------------------------------------
  // A command that does nothing: its completion (or its STOP event) shows
  // that every command queued before it has been handled. The destructor,
  // not stop, ends the consumer.
  Error stop();
  void stop_async();

  // The one-time-password log-in and the server authentication, before
  // connect. host: the authentication endpoint, "name:port". user: the user
  // name ("user-serial" also gives the serial). serial: the device serial
  // (empty in the overload without it). key_id: names the files under
  // `path`; it may not contain '/' or "..". key: the device key, 64 bytes
  // in hex. counter: the password counter in decimal. path: an existing,
  // writable directory where key and counter persist between runs
  // ("<path>/<key_id>.data", private to the user) with the log-in session;
  // once the file exists it wins over `key` and `counter`, so no password
  // is used twice. force_input: true overwrites the file with the
  // arguments; only for re-syncing a counter with the service.
  // The service's CA file, when not in the system store, is named by the
  // environment variable CURLOPT_CAINFO (read once per process).
  // Errors: QD_E_INVAL "Cannot authenticate while already connected";
  // QD_E_ACCESS when the password log-in fails (a bad key id, key or
  // counter, a TLS failure, credentials the service refuses) or the token
  // is refused, the description naming the cause (for TLS: the CA file
  // that cannot be read, or the certificate check that failed);
  // QD_E_NO_CONN when the authentication endpoint cannot be reached or
  // closes, and when it leaves one step (connecting, sending, each awaited
  // answer) unfinished for 10 s: a peer that accepts and then stays silent
  // gives "Unable to read from socket: Operation canceled" after 10 s, not
  // QD_E_TIMEOUT (that comes only when timeout_sec() is the shorter wait; a
  // call makes several such steps);
  // QD_E_PROTOCOL for a bad answer or a failed key exchange.
  // The AUTHENTICATE event carries Host, User, Serial, KeyId, Path,
  // ForceInput, and Key and Counter masked.
  Error authenticate(const std::string& host, const std::string& user, const std::string& serial,
                     const std::string& key_id, const std::string& key, const std::string& counter,
                     const std::string& path, bool force_input);
  Error authenticate(const std::string& host, const std::string& user, const std::string& key_id,
                     const std::string& key, const std::string& counter, const std::string& path,
                     bool force_input);
  void authenticate_async(const std::string& host, const std::string& user,
                          const std::string& serial, const std::string& key_id,
                          const std::string& key, const std::string& counter,
                          const std::string& path, bool force_input);
  void authenticate_async(const std::string& host, const std::string& user,
                          const std::string& key_id, const std::string& key,
                          const std::string& counter, const std::string& path, bool force_input);

  // Opens the control channel, the recovery channel and the data sockets.
  // The synchronous form returns once every one has reported connected
  // (after a time-out it disconnects again); the asynchronous form's CONNECT
  // event only says the connections were asked for, and CONNECTION_CHANGED
  // events follow. Errors: QD_E_INVAL "Must authenticate before trying to
  // connect" or "Must call disconnect before connecting again"; QD_E_NO_CONN
  // when a channel cannot connect.
  Error connect();
  void connect_async();
  // Drops every subscription locally (no unsubscribe goes to the server),
  // logs out without waiting for the answer, closes the connections and
  // ends the password log-in: the consumer is as before authenticate, with
  // its callback registrations kept. It also calls off an automatic
  // reconnection under way (after a lost connection or a session the server
  // ended), also while that reconnection waits between attempts: no attempt
  // follows and no CONNECTION_RECOVERY event comes. Error: QD_E_INVAL
  // "Already disconnected" when no connection was open at that moment
  // (between reconnection attempts too; the reconnection is called off all
  // the same). Calls still waiting for a server's answer, unsubscribe aside
  // (see there), then end by their own time-out, as they do when the server
  // ends the session (an answer the closed connection still delivers is
  // taken for none of them); a synchronous connect still waiting returns
  // once a connection is up.
  Error disconnect();
  void disconnect_async();
  // The encrypted log-in on the control channel. request_files: also fetch
  // the field dictionary ("field_map.txt"); the log-in completes without
  // waiting for it. Messages decode only with a dictionary: the process uses
  // the fetched one at once when none was loaded yet (no message built
  // before), and it is stored as etc/field_map.txt under the working
  // directory for the next start, where the search along CONFIG_PATH
  // (default "./etc:.:...") finds it. No directory is made: a store that
  // fails (no etc directory, or one that cannot be written) leaves the
  // fetched dictionary in use and logs the ERROR "Unable to open
  // etc/field_map.txt".
  // When the log-in succeeds but no dictionary can be had (request_files
  // false and none found or readable along CONFIG_PATH, or the fetch failed
  // or came too late with none there), log_in still returns no error; the
  // logging callback gets an ERROR and the event callback a REQUEST_FILE
  // event, Filename "field_map.txt", with QD_E_NOT_FOUND "No field
  // dictionary: ... field_map.txt not found or not readable along
  // CONFIG_PATH (<path>); messages arrive without their fields...". Where
  // a dictionary file is on that path but this process can no longer take
  // it, the description says why instead: "No field dictionary: <file> came
  // after messages were built with an empty one; messages arrive without
  // their fields" (or the fetched copy came after them, or the text of the
  // load that failed on the file, such as "Failed to load field def file:
  // <file>").
  // Errors: QD_E_INVAL "Already logged in" or "Must be connected before
  // logging in"; QD_E_PROTOCOL when the server refuses the log-in.
  Error log_in(bool request_files);
  void log_in_async(bool request_files);

  // Subscribes to `topic` (normalised, see the top of this file) on the
  // data stream the server grants. REQUIRE_SNAPSHOT: the current image comes
  // first, updates held back meanwhile (up to max_snapshot_queue_size) come
  // after it, and a SNAPSHOT_COMPLETE event (Topic, SnapshotCount) follows,
  // or carries QD_E_PROTOCOL when no snapshot came within
  // snapshot_timeout_sec. Data reaches only registered callbacks
  // (register_callback). The SUBSCRIBE event carries Topic, SnapshotMode and
  // DataMode as decimal numbers. Errors: QD_E_INVAL "Unable to have
  // overlapping subscriptions, unsubscribe from <S> before subscribing to
  // <topic>" when the consumer holds a subscription S (granted, pending or
  // active) that is the topic itself, a prefix of it or an extension of it,
  // so also for a second subscribe of a subscribed topic; QD_E_INVAL "Must
  // be logged in before subscribing"; QD_E_ACCESS when the server refuses;
  // QD_E_EXISTS "Pending or active subscription for <topic> already exists"
  // only when two subscribes of one topic were both sent before the server
  // granted the first (the later one fails, the first stands).
  Error subscribe(const std::string& topic, SnapshotMode snapshot_mode, DataMode data_mode);
  void subscribe_async(const std::string& topic, SnapshotMode snapshot_mode, DataMode data_mode);
  // Stops the data of a subscription made with the same topic (normalised);
  // completes when the server confirms. Errors: QD_E_INVAL "Cannot
  // unsubscribe from <topic>: topic is not subscribed"; QD_E_ACCESS when
  // the server refuses; QD_E_NO_CONN "Connection closed before the
  // unsubscribe from <topic> was confirmed; the topic stays unsubscribed"
  // when the connection ends first (lost, ended by the server, or by
  // disconnect): the call ends with the connection, not at its time-out,
  // and the topic is not subscribed. The UNSUBSCRIBE event carries Topic.
  // A subscription ended so, however either call wrote the topic, stays
  // ended when the consumer rebuilds a lost connection. While it rebuilds
  // one, a topic not yet granted again is not subscribed: unsubscribe
  // refuses it as above, and the rebuilt connection leaves it out; one
  // granted again, its confirmation still to come, is unsubscribed as
  // usual. Where the rebuilding had asked for the topic already, that
  // subscription is reported as failed, QD_E_INVAL "Not subscribing to
  // <topic> again: unsubscribed while the connection was recovered", in a
  // SUBSCRIBE event and in the CONNECTION_RECOVERY's list, which comes once
  // the rebuilding's other subscriptions are answered.
  Error unsubscribe(const std::string& topic);
  void unsubscribe_async(const std::string& topic);
  // Fetches a file the service offers by name (such as "field_map.txt");
  // on success contents_out holds it (the async form: the REQUEST_FILE event's
  // Filename and Contents). Errors: QD_E_INVAL "Must be logged in before
  // requesting a file"; QD_E_NOT_FOUND when the service has no such file;
  // QD_E_PROTOCOL "Contents not found".
  Error request_file(const std::string& filename, std::string& contents_out);
  void request_file_async(const std::string& filename);
  // Replays the messages of `topic` (used unchanged) published between
  // begin_time and end_time (seconds since the epoch, UTC) on the recovery
  // stream: they reach callbacks registered for RECOVERY, and a
  // RECOVERY_COMPLETE event (Topic, MessageCount) travels behind the last
  // of them, so it arrives while they are dispatched; it carries
  // QD_E_PROTOCOL when fewer came than the server announced. The call
  // itself completes when the server accepts the range. Every range the
  // server accepted ends with one RECOVERY_COMPLETE while the consumer
  // lives: one that the connection's end cuts short (a lost connection, a
  // session the server ends, disconnect) ends behind the messages that
  // came, with QD_E_NO_CONN "Received <n> recovery messages for <topic>
  // (<one-time topic, masked>), but the connection closed before the
  // recovery completed"; nothing more of it follows, and it is not asked
  // for again. A recover still waiting for the acceptance then ends by its
  // own time-out, as every call waiting for a server's answer but
  // unsubscribe does (see disconnect), and no RECOVERY_COMPLETE follows it.
  // Errors: QD_E_INVAL "Must be logged in before issuing recover request";
  // QD_E_ACCESS when the server refuses.
  Error recover(const std::string& topic, time_t begin_time, time_t end_time, DataMode data_mode);
  void recover_async(const std::string& topic, time_t begin_time, time_t end_time,
                     DataMode data_mode);

  // --- settings (stored as given; read at each use) -----------------------
  // Every value is accepted, 0 included. Defaults: timeout_sec 30 s (the
  // wait of each later synchronous call; 0 = NO_TIMEOUT, no limit),
  // snapshot_timeout_sec 180 s, heartbeat_timeout_sec 2 s and
  // heartbeat_interval_sec 5 s (while logged in, a heartbeat goes to the
  // server every interval; one unanswered within the heartbeat time-out
  // makes the consumer reconnect), max_snapshot_queue_size 100000 updates held back per
  // pending snapshot. A changed value holds for commands made after it.
  unsigned timeout_sec() const;
  void timeout_sec(unsigned seconds);
  unsigned snapshot_timeout_sec() const;
  void snapshot_timeout_sec(unsigned seconds);
  unsigned heartbeat_timeout_sec() const;
  void heartbeat_timeout_sec(unsigned seconds);
  unsigned heartbeat_interval_sec() const;
  void heartbeat_interval_sec(unsigned seconds);
  unsigned max_snapshot_queue_size() const;
  void max_snapshot_queue_size(unsigned size);

  // Process-wide: they hold for every consumer. Messages wait in each of
  // the library's queues until `message limit` of them are there (default
  // 100) or the first has waited `time limit` ms (default 10), then the
  // reading thread is woken for all of them: a lower limit trades batching
  // (fewer wake-ups per message) for latency. A time limit of 0 or less
  // wakes at once.
  size_t get_notify_queue_message_limit() const;
  void set_notify_queue_message_limit(size_t limit);
  int get_notify_queue_time_limit_ms() const;
  void set_notify_queue_time_limit_ms(int limit);

  // Logs, every bucket_interval_sec seconds, an INFO line "Latencies (ms):"
  // with the largest latency of each stage of the data path.
  void enable_latency_tracking(unsigned bucket_interval_sec);
  void disable_latency_tracking();

  // --- events -------------------------------------------------------------
  // Later calls and unsolicited events capture the handler current then; an
  // event whose captured callback is null is dropped. Unsolicited events:
  // CONNECTION_CHANGED (Connected "1"/"0"), CONNECTION_RECOVERY (a lost
  // connection rebuilt, its subscriptions replayed), SNAPSHOT_COMPLETE,
  // RECOVERY_COMPLETE, and SUBSCRIBE/UNSUBSCRIBE with
  // QD_E_UNEXPECTED_SUBSCRIBE/_UNSUBSCRIBE for answers no request waited
  // for (the servers' answers for subscriptions a closed connection dropped
  // among them; their "Topic" is the server's, their description shows it
  // cut to 200 bytes with control characters escaped), and REQUEST_FILE
  // events for the field dictionary (see log_in).
  // A session the server ends (a forced disconnect) raises no event of its
  // own: the consumer drops the connection and reconnects on its own, so the
  // application sees CONNECTION_CHANGED events (Connected "0", later "1")
  // and then CONNECTION_RECOVERY once authentication, log-in and the
  // subscriptions are back. The server's reason reaches only the log: an
  // ERROR record "Server closed connection (id: <id>), reason: <reason>"
  // (through the logging callback when one is set). Event.h lists the
  // values of each type. `closure` must stay valid while events may still
  // be made with it.
  void event_cb(EventCallback cb, void* closure);
  void event_cb(EventCallback cb);

  // --- state --------------------------------------------------------------
  bool connected() const;
  bool authenticated() const;
  bool logged_in() const;
  bool is_subscribed(const std::string& topic) const;

  // --- data callbacks and dispatch ----------------------------------------
  // Registers `callback` for the topics that begin with `topic_prefix`
  // (bytes compared, not normalised; "" takes every topic) from `source`
  // (MARKET unless given). A topic goes to the registration with the
  // longest matching prefix. fd_out gets the registration's notify
  // descriptor, for the application's own poll loop (then dispatch_fd).
  // Data for which no callback is registered is dropped. Errors:
  // QD_E_INVAL "Callback must not be null", "Source [n] is invalid",
  // "Callback for [p] already registered for source [n]"; QD_E_RESOURCE
  // when no descriptor can be opened.
  Error register_callback(const std::string& topic_prefix, MessageCallback callback, void* closure,
                          DataSource source, SocketType& fd_out);
  Error register_callback(const std::string& topic_prefix, MessageCallback callback, void* closure,
                          SocketType& fd_out);
  // Error: QD_E_NOT_FOUND when nothing is registered for the prefix and
  // source, or for the descriptor.
  Error unregister_callback(const std::string& topic_prefix, DataSource source);
  Error unregister_callback(const std::string& topic_prefix);
  Error unregister_callback(SocketType fd);
  // The notify descriptor of a registration made with exactly this prefix
  // and source. Errors: QD_E_INVAL "Source [n] is invalid"; QD_E_NOT_FOUND.
  Error get_notify_socket(const std::string& topic_prefix, DataSource source, SocketType& fd_out);
  Error get_notify_socket(const std::string& topic_prefix, SocketType& fd_out);
  // Waits up to timeout_ms milliseconds for any registration to have
  // messages, then runs its callback on the calling thread for each of them.
  // 0 only takes what is ready and returns at once; a negative value waits
  // without limit (unlike NO_TIMEOUT for timeout_sec); at most INT_MAX.
  // One thread dispatches at a time (others wait for it); a call from inside
  // a data callback is refused (QD_E_INVAL), as is a failed wait ("Poll
  // returned error n").
  Error dispatch(long timeout_ms);
  // Runs, without waiting, the callback of the registration that owns `fd`
  // for every message waiting for it. Error: QD_E_INVAL "File descriptor
  // [fd] is invalid for dispatch".
  Error dispatch_fd(SocketType fd);

  // --- logging (process-wide) ---------------------------------------------
  // log_open: Error QD_E_ACCESS "Error n: Unable to open log at <file>".
  // log_close: an exception the logging callback throws when the close hands
  // it its last records (the count of dropped ones, the closing line) leaves
  // log_close; that close has ended all the same (a close waiting for it
  // goes on, and later records reach the callback at once), and the log file
  // stays open until the next log_close or log_open.
  // enable_verbose_logging turns on DEBUG records of every call and its
  // arguments; disable_verbose_logging turns every debug category off.
  // set_logging_callback: every record goes to `cb` instead of the log
  // (null restores the previous sink); see LoggingCallback.
  static Error log_open(const std::string& filename, bool append);
  static void log_close();
  static void enable_verbose_logging();
  static void disable_verbose_logging();
  static void set_logging_callback(LoggingCallback cb);

 private:
  friend class QDConsumerImpl;
  std::unique_ptr<QDConsumerImpl> m_impl;
};

}  // namespace Datafeed
}  // namespace Quorvel
