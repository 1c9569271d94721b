// Client of the central log collection service. Producers hand it
// structured log events from any thread; it keeps them in a bounded queue
// (events beyond the bound are dropped and counted) and one sender thread of
// its own posts them in batches: one POST per batch, the events' JSON forms
// separated by CR LF, up to three attempts per batch. The service URL's
// scheme is kept: an https URL is posted over TLS with the peer verified.
// Events still queued at destruction are posted before the destructor
// returns. The HTTP service owns one when central logging is on.
#pragma once

#include <vorn/Export.h>
#include <vorn/LogEvent.h>
#include <vorn/detail/Lock.h>
#include <vorn/sys/threading.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vorn {

class QRVQD_API VlkLoggerConfiguration {
 public:
  VlkLoggerConfiguration();

  // Takes host, path and scheme from `url`, and from its query the options
  // "everything" (present: log every request) and "latency" (seconds).
  VlkLoggerConfiguration& url(const std::string& url);
  VlkLoggerConfiguration& log_everything(bool b) {
    m_log_everything = b;
    return *this;
  }
  // Pause between two attempts to post one batch.
  VlkLoggerConfiguration& retry_pause_ms(unsigned ms) {
    m_retry_pause_ms = ms;
    return *this;
  }

  const std::string& url() const { return m_url; }
  const std::string& vlk_host() const { return m_vlkhost; }
  const std::string& vlk_path() const { return m_vlkpath; }
  bool secure() const { return m_secure; }
  size_t batch_send_size() const { return m_batch_send_size; }
  size_t max_send_size() const { return m_max_send_size; }
  size_t max_send_bytes() const { return m_max_send_bytes; }
  size_t max_queue_size() const { return m_max_queue_size; }
  size_t max_latency_seconds() const { return m_max_latency_secs; }
  bool log_everything() const { return m_log_everything; }
  unsigned retry_pause_ms() const { return m_retry_pause_ms; }

 private:
  std::string m_url;
  std::string m_vlkhost;
  std::string m_vlkpath;
  size_t m_batch_send_size;
  size_t m_max_send_size;
  size_t m_max_send_bytes;
  size_t m_max_queue_size;
  size_t m_max_latency_secs;
  bool m_log_everything;
  bool m_secure;
  unsigned m_retry_pause_ms;
};

class QRVQD_API VlkLogger {
 public:
  typedef std::vector<LogEvent*> MessageQueue;

  explicit VlkLogger(const VlkLoggerConfiguration& config);
  // Stops the sender and posts every event still queued.
  ~VlkLogger();
  VlkLogger(const VlkLogger&) = delete;
  VlkLogger& operator=(const VlkLogger&) = delete;

  // Queues the event, or drops it when the queue is full. Any thread.
  void log(std::unique_ptr<LogEvent> event);

  const VlkLoggerConfiguration& config() const { return m_config; }
  size_t queued() const;
  // Events dropped so far because the queue was full.
  size_t dropped() const;
  // Whether the sender thread runs (false when it could not be started).
  bool running() const;

 private:
  friend unsigned vlk_log_thread_routine(void* arg);
  int get_messages(MessageQueue& messages);
  void vlk_send(MessageQueue& messages);
  void log_thread();

  MessageQueue m_messages;
  const VlkLoggerConfiguration m_config;
  mutable ConditionLock m_lock;
  sys_thread_t m_thread;
  bool m_running;
  bool m_thread_started;
  size_t m_dropped;
};

}  // namespace vorn
