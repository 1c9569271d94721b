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

  typedef int SocketType;
  typedef MD::MD_Message MsgType;
  typedef void (*EventCallback)(const Event& event, void* closure);
  typedef void (*MessageCallback)(const std::string& topic, MD::MD_Message& message, void* closure);
  typedef void (*LoggingCallback)(const LogMessage* records, size_t count);

  // A timeout of 0 means no limit; a high-water mark of 0 means no limit.
  static constexpr int NO_TIMEOUT = 0;
  static constexpr int HWM_UNLIMITED = 0;

  // sub_count is accepted and not used; a worker count below 1 gives one.
  QDConsumer(int sub_count, int worker_count, int high_watermark);
  QDConsumer(int sub_count, int worker_count);
  ~QDConsumer();

  QDConsumer(const QDConsumer&) = delete;
  QDConsumer& operator=(const QDConsumer&) = delete;

  // --- commands -----------------------------------------------------------
  Error stop();
  void stop_async();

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

  Error connect();
  void connect_async();
  Error disconnect();
  void disconnect_async();
  Error log_in(bool request_files);
  void log_in_async(bool request_files);

  Error subscribe(const std::string& topic, SnapshotMode snapshot_mode, DataMode data_mode);
  void subscribe_async(const std::string& topic, SnapshotMode snapshot_mode, DataMode data_mode);
  Error unsubscribe(const std::string& topic);
  void unsubscribe_async(const std::string& topic);
  Error request_file(const std::string& filename, std::string& contents_out);
  void request_file_async(const std::string& filename);
  Error recover(const std::string& topic, time_t begin_time, time_t end_time, DataMode data_mode);
  void recover_async(const std::string& topic, time_t begin_time, time_t end_time,
                     DataMode data_mode);

  // --- settings (stored as given; read at each use) -----------------------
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

  // Process-wide: they hold for every consumer.
  size_t get_notify_queue_message_limit() const;
  void set_notify_queue_message_limit(size_t limit);
  int get_notify_queue_time_limit_ms() const;
  void set_notify_queue_time_limit_ms(int limit);

  void enable_latency_tracking(unsigned bucket_interval_sec);
  void disable_latency_tracking();

  // --- events -------------------------------------------------------------
  // Later calls and unsolicited events capture the handler current then.
  void event_cb(EventCallback cb, void* closure);
  void event_cb(EventCallback cb);

  // --- state --------------------------------------------------------------
  bool connected() const;
  bool authenticated() const;
  bool logged_in() const;
  bool is_subscribed(const std::string& topic) const;

  // --- data callbacks and dispatch ----------------------------------------
  Error register_callback(const std::string& topic_prefix, MessageCallback callback, void* closure,
                          DataSource source, SocketType& fd_out);
  Error register_callback(const std::string& topic_prefix, MessageCallback callback, void* closure,
                          SocketType& fd_out);
  Error unregister_callback(const std::string& topic_prefix, DataSource source);
  Error unregister_callback(const std::string& topic_prefix);
  Error unregister_callback(SocketType fd);
  Error get_notify_socket(const std::string& topic_prefix, DataSource source, SocketType& fd_out);
  Error get_notify_socket(const std::string& topic_prefix, SocketType& fd_out);
  // Waits up to timeout_ms (negative: without limit) and runs the callbacks
  // of every ready registration on the calling thread.
  Error dispatch(long timeout_ms);
  Error dispatch_fd(SocketType fd);

  // --- logging (process-wide) ---------------------------------------------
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
