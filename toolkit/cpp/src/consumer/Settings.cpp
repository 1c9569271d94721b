// The operations of the consumer that do not become commands: settings,
// notify-queue limits, latency tracking, the event handler, state queries,
// data callbacks and dispatch, and the process-wide logging glue.
#include <memory>

#include <vorn/Logger.h>

#include "ConsumerTexts.h"
#include "private/Collector.h"
#include "private/ConnectionInfo.h"
#include "private/LatencyTracker.h"
#include "private/LogMessageImpl.h"
#include "private/NotifyQueue.h"
#include "private/QDConsumerImpl.h"

namespace Quorvel {
namespace Datafeed {

namespace {
// The notify-queue limits below are called on this class without an instance, so they act on the
// queue type rather than on this consumer.
typedef NotifyQueue<Message::ptr> Queues;
}  // namespace

// Static logging state shared by every consumer and guarded by s_lock: the application's callback,
// and the sink that was in place before the first callback was installed, kept so that a null
// callback can put it back.
QDConsumer::LoggingCallback QDConsumerImpl::s_logging_callback = nullptr;
vorn::Logger::LoggingFunction QDConsumerImpl::s_default_callback = nullptr;
std::mutex QDConsumerImpl::s_lock;

// Takes m_lock for the write, so a getter on another thread reads either the old or the new value.
// `name` is joined to "(" by literal concatenation, so it must be a string literal. do/while(0)
// makes the macro one statement and bounds the lock's scope.
#define QRVQD_LOCKED_SETTER(field, name, value)            \
  do {                                                     \
    std::lock_guard<std::mutex> lock(m_lock);              \
    VORN_DEBUG(vorn::DEB_TRACE, name "(" << value << ")"); \
    field = value;                                         \
  } while (0)

// Each getter locks m_lock to pair with the macro's locked writes.
unsigned QDConsumerImpl::timeout_sec() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_timeout_sec;
}
void QDConsumerImpl::timeout_sec(unsigned seconds) {
  QRVQD_LOCKED_SETTER(m_timeout_sec, "timeout_sec", seconds);
}
unsigned QDConsumerImpl::heartbeat_timeout_sec() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_heartbeat_timeout_sec;
}
void QDConsumerImpl::heartbeat_timeout_sec(unsigned seconds) {
  QRVQD_LOCKED_SETTER(m_heartbeat_timeout_sec, "heartbeat_timeout_sec", seconds);
}
unsigned QDConsumerImpl::heartbeat_interval_sec() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_heartbeat_interval_sec;
}
void QDConsumerImpl::heartbeat_interval_sec(unsigned seconds) {
  QRVQD_LOCKED_SETTER(m_heartbeat_interval_sec, "heartbeat_interval_sec", seconds);
}
unsigned QDConsumerImpl::max_snapshot_queue_size() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_snapshot_queue_max;
}
void QDConsumerImpl::max_snapshot_queue_size(unsigned size) {
  QRVQD_LOCKED_SETTER(m_snapshot_queue_max, "max_snapshot_queue_size", size);
}

#undef QRVQD_LOCKED_SETTER

// The snapshot time-out is kept in the subscription map under that map's own context lock, because
// the snapshot timer's handler reads it there; m_lock is not taken.
unsigned QDConsumerImpl::snapshot_timeout_sec() const {
  return m_subscription_map->snapshot_timeout_sec();
}
void QDConsumerImpl::snapshot_timeout_sec(unsigned seconds) {
  VORN_DEBUG(vorn::DEB_TRACE, "snapshot_timeout_sec(" << seconds << ")");
  m_subscription_map->snapshot_timeout_sec(seconds);
}

size_t QDConsumerImpl::get_notify_queue_message_limit() const {
  return Queues::get_notify_queue_message_limit();
}
void QDConsumerImpl::set_notify_queue_message_limit(size_t limit) {
  VORN_DEBUG(vorn::DEB_TRACE, "set_notify_queue_message_limit(" << limit << ")");
  Queues::set_notify_queue_message_limit(limit);
}
int QDConsumerImpl::get_notify_queue_time_limit_ms() const {
  return Queues::get_notify_queue_time_limit_ms();
}
void QDConsumerImpl::set_notify_queue_time_limit_ms(int limit) {
  VORN_DEBUG(vorn::DEB_TRACE, "set_notify_queue_time_limit_ms(" << limit << ")");
  Queues::set_notify_queue_time_limit_ms(limit);
}

void QDConsumerImpl::enable_latency_tracking(unsigned bucket_interval_sec) {
  VORN_DEBUG(vorn::DEB_TRACE, "enable_latency_tracking(" << bucket_interval_sec << ")");
  m_latency_tracker->enable(std::chrono::seconds(bucket_interval_sec));
}
void QDConsumerImpl::disable_latency_tracking() {
  VORN_DEBUG(vorn::DEB_TRACE, "disable_latency_tracking()");
  m_latency_tracker->disable();
}

// Returns a copy taken under m_lock; the overloads without a handler pass this copy, so a command
// keeps the handler that was current when it was made.
EventHandler QDConsumerImpl::get_event_handler() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_event_handler;
}

// The trace is written after the assignment and still under the lock, so it shows the handler
// actually stored.
void QDConsumerImpl::set_event_handler(const EventHandler& handler) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_event_handler = handler;
  VORN_DEBUG(vorn::DEB_TRACE, "set_event_handler(" << m_event_handler << ")");
}

// These state queries go straight to the connection info and take no lock of this consumer.
bool QDConsumerImpl::connected() const { return m_conn_info->connected(); }
bool QDConsumerImpl::authenticated() const { return m_conn_info->authenticated(); }
bool QDConsumerImpl::logged_in() const { return m_conn_info->logged_in(); }

// Normalises a copy, so "1|eq|us|abc" is looked up as "1|EQ|US|ABC|", the same key that subscribe
// stores.
bool QDConsumerImpl::is_subscribed(const std::string& topic) const {
  std::string key(topic);
  format_topic(key);
  return m_subscription_map->has_subscription(key);
}

// The public DataSource is cast to the collector's own type by its numeric value (MARKET 0,
// RECOVERY 1). Nothing is checked here; the source, callback and prefix go to the collector
// unchanged. The trace shows fd_out as the caller left it, before it is set.
Error QDConsumerImpl::register_callback(const std::string& topic_prefix,
                                        QDConsumer::MessageCallback callback, void* closure,
                                        QDConsumer::DataSource source, int& fd_out) {
  VORN_DEBUG(vorn::DEB_TRACE, "register_callback(\""
                                  << topic_prefix << "\", " << reinterpret_cast<void*>(callback)
                                  << ", " << closure << ", " << static_cast<int>(source) << ", "
                                  << fd_out << ")");
  return m_collector->register_callback(topic_prefix, callback, closure,
                                        static_cast<DataSource>(source), fd_out);
}

Error QDConsumerImpl::unregister_callback(const std::string& topic_prefix,
                                          QDConsumer::DataSource source) {
  VORN_DEBUG(vorn::DEB_TRACE,
             "unregister_callback(\"" << topic_prefix << "\", " << static_cast<int>(source) << ")");
  return m_collector->unregister_callback(topic_prefix, static_cast<DataSource>(source));
}

Error QDConsumerImpl::unregister_callback(int fd) {
  VORN_DEBUG(vorn::DEB_TRACE, "unregister_callback(" << fd << ")");
  return m_collector->unregister_callback(fd);
}

Error QDConsumerImpl::get_notify_socket(const std::string& topic_prefix,
                                        QDConsumer::DataSource source, int& fd_out) {
  return m_collector->get_notify_socket(topic_prefix, static_cast<DataSource>(source), fd_out);
}

// A data callback may destroy the consumer: the local reference keeps the
// collector (and the loop it is running) alive until the dispatch returns.
Error QDConsumerImpl::dispatch(long timeout_ms) {
  const std::shared_ptr<Collector> collector = m_collector;
  return collector->dispatch(timeout_ms);
}
// Holds the collector through a local reference for the same reason as dispatch.
Error QDConsumerImpl::dispatch_fd(int fd) {
  const std::shared_ptr<Collector> collector = m_collector;
  return collector->dispatch_fd(fd);
}

// --- logging glue ------------------------------------------------------------------

Error QDConsumerImpl::log_open(const std::string& filename, bool append) {
  // Logger::open gives 0 on success. Any other result n becomes QD_E_ACCESS with ERROR_PREFIX, n,
  // UNABLE_TO_OPEN_LOG and the file name, in that order.
  const int result = vorn::Logger::open(filename, append);
  if (result == 0) return Error::NoError;
  return Error(Error::QD_E_ACCESS, ConsumerText::ERROR_PREFIX + std::to_string(result) +
                                       ConsumerText::UNABLE_TO_OPEN_LOG + filename);
}

void QDConsumerImpl::log_close() { vorn::Logger::close(); }

// Two debug categories are set one after the other, while disable_verbose_logging clears every
// category at once.
void QDConsumerImpl::enable_verbose_logging() {
  vorn::Logger::set_debug(vorn::DEB_APP);
  vorn::Logger::set_debug(vorn::DEB_TRACE);
}

void QDConsumerImpl::disable_verbose_logging() { vorn::Logger::clear_debug(); }

// A non-null callback installs the trampoline as the logger's sink. The sink it replaced is kept
// only on the first install and only when it is not the trampoline itself, so a second call cannot
// lose the original sink. A null callback restores the kept sink, which stays remembered. If none
// was kept, the trampoline stays installed and forwards nothing.
void QDConsumerImpl::set_logging_callback(QDConsumer::LoggingCallback cb) {
  std::lock_guard<std::mutex> lock(s_lock);
  s_logging_callback = cb;
  if (cb != nullptr) {
    vorn::Logger::LoggingFunction replaced =
        vorn::Logger::set_log_sink(&QDConsumerImpl::vorn_logging_callback);
    if (s_default_callback == nullptr && replaced != &QDConsumerImpl::vorn_logging_callback)
      s_default_callback = replaced;
  } else if (s_default_callback != nullptr) {
    vorn::Logger::set_log_sink(s_default_callback);
  }
}

// Copies the batch into LogMessage records before taking s_lock. It reads the callback under the
// lock and calls it after releasing it, so the callback may itself call set_logging_callback
// without deadlock. A count of 0 passes a null array.
void QDConsumerImpl::vorn_logging_callback(const vorn::Logger::Message* batch, size_t count) {
  std::unique_ptr<LogMessage[]> records;
  if (count != 0) {
    records.reset(new LogMessage[count]);
    for (size_t i = 0; i < count; ++i) LogMessageImpl::copy_values(records[i], batch[i]);
  }
  QDConsumer::LoggingCallback callback;
  {
    std::lock_guard<std::mutex> lock(s_lock);
    callback = s_logging_callback;
  }
  if (callback != nullptr) callback(records.get(), count);
}

}  // namespace Datafeed
}  // namespace Quorvel
