// The exported consumer: builds the implementation with its socket
// factories and threads, and forwards every call to it.
#include "QDConsumer.h"

#include <vorn/Logger.h>

#include "ConsumerTexts.h"
#include "SocketMonitor.h"
#include "ZmqSocketAdapter.h"
#include "private/QDConsumerImpl.h"

namespace Quorvel {
namespace Datafeed {

// sub_count is accepted but not used. The implementation is created with the high watermark and
// then initialised with the worker count and ZeroMQ-based socket, poll and monitor factories.
QDConsumer::QDConsumer(int sub_count, int worker_count, int high_watermark)
    : m_impl(new QDConsumerImpl(high_watermark)) {
  (void)sub_count;
  SocketFactorySet factories;
  factories.socket = std::make_shared<pxn::ZmqSocketAdapterFactory>(1, 1023);
  factories.poll = std::make_shared<pxn::ZmqPollFactory>();
  factories.monitor = std::make_shared<pxn::ZmqMonitorFactory>();
  m_impl->init(worker_count, factories);
  // Runs after init, so the heartbeat thread starts on an implementation that already has its
  // workers and factories.
  m_impl->init_heartbeat_thread();
  VORN_LOG(vorn::VORN_LOG_INFO, ConsumerText::CREATED << ConsumerText::API_VERSION);
}

// Delegates with a high watermark of 0.
QDConsumer::QDConsumer(int sub_count, int worker_count) : QDConsumer(sub_count, worker_count, 0) {}

QDConsumer::~QDConsumer() {
  VORN_DEBUG(vorn::DEB_TRACE, ConsumerText::DESTROYING);
  // Destroys the implementation inside the destructor body, after the trace line, so the shutdown
  // that follows is logged after DESTROYING.
  m_impl.reset();
}

// Each call has a synchronous form that returns the implementation's Error and an _async form that
// passes true and drops the return value.
Error QDConsumer::stop() { return m_impl->stop(false); }
void QDConsumer::stop_async() { m_impl->stop(true); }

Error QDConsumer::authenticate(const std::string& host, const std::string& user,
                               const std::string& serial, const std::string& key_id,
                               const std::string& key, const std::string& counter,
                               const std::string& path, bool force_input) {
  // The overloads with a serial pass it through; those without one pass an empty string in its
  // place.
  return m_impl->authenticate(host, user, serial, key_id, key, counter, path, force_input, false);
}
Error QDConsumer::authenticate(const std::string& host, const std::string& user,
                               const std::string& key_id, const std::string& key,
                               const std::string& counter, const std::string& path,
                               bool force_input) {
  return m_impl->authenticate(host, user, std::string(), key_id, key, counter, path, force_input,
                              false);
}
void QDConsumer::authenticate_async(const std::string& host, const std::string& user,
                                    const std::string& serial, const std::string& key_id,
                                    const std::string& key, const std::string& counter,
                                    const std::string& path, bool force_input) {
  m_impl->authenticate(host, user, serial, key_id, key, counter, path, force_input, true);
}
void QDConsumer::authenticate_async(const std::string& host, const std::string& user,
                                    const std::string& key_id, const std::string& key,
                                    const std::string& counter, const std::string& path,
                                    bool force_input) {
  m_impl->authenticate(host, user, std::string(), key_id, key, counter, path, force_input, true);
}

Error QDConsumer::connect() { return m_impl->connect(false); }
void QDConsumer::connect_async() { m_impl->connect(true); }
Error QDConsumer::disconnect() { return m_impl->disconnect(false); }
void QDConsumer::disconnect_async() { m_impl->disconnect(true); }
Error QDConsumer::log_in(bool request_files) { return m_impl->log_in(request_files, false); }
void QDConsumer::log_in_async(bool request_files) { m_impl->log_in(request_files, true); }

Error QDConsumer::subscribe(const std::string& topic, SnapshotMode snapshot_mode,
                            DataMode data_mode) {
  return m_impl->subscribe(topic, snapshot_mode, data_mode, false);
}
void QDConsumer::subscribe_async(const std::string& topic, SnapshotMode snapshot_mode,
                                 DataMode data_mode) {
  m_impl->subscribe(topic, snapshot_mode, data_mode, true);
}
Error QDConsumer::unsubscribe(const std::string& topic) {
  return m_impl->unsubscribe(topic, false);
}
void QDConsumer::unsubscribe_async(const std::string& topic) { m_impl->unsubscribe(topic, true); }
// Only the synchronous form fills contents_out.
Error QDConsumer::request_file(const std::string& filename, std::string& contents_out) {
  return m_impl->request_file(filename, contents_out, false);
}
void QDConsumer::request_file_async(const std::string& filename) {
  // The asynchronous form gives the implementation a local string that is discarded; its result
  // comes only through the event handler.
  std::string unused;
  m_impl->request_file(filename, unused, true);
}
Error QDConsumer::recover(const std::string& topic, time_t begin_time, time_t end_time,
                          DataMode data_mode) {
  return m_impl->recover(topic, begin_time, end_time, data_mode, false);
}
void QDConsumer::recover_async(const std::string& topic, time_t begin_time, time_t end_time,
                               DataMode data_mode) {
  m_impl->recover(topic, begin_time, end_time, data_mode, true);
}

// Each setting is a getter and setter pair with the same name, distinguished by overloading, and
// both forward to the implementation.
unsigned QDConsumer::timeout_sec() const { return m_impl->timeout_sec(); }
void QDConsumer::timeout_sec(unsigned seconds) { m_impl->timeout_sec(seconds); }
unsigned QDConsumer::snapshot_timeout_sec() const { return m_impl->snapshot_timeout_sec(); }
void QDConsumer::snapshot_timeout_sec(unsigned seconds) { m_impl->snapshot_timeout_sec(seconds); }
unsigned QDConsumer::heartbeat_timeout_sec() const { return m_impl->heartbeat_timeout_sec(); }
void QDConsumer::heartbeat_timeout_sec(unsigned seconds) { m_impl->heartbeat_timeout_sec(seconds); }
unsigned QDConsumer::heartbeat_interval_sec() const { return m_impl->heartbeat_interval_sec(); }
void QDConsumer::heartbeat_interval_sec(unsigned seconds) {
  m_impl->heartbeat_interval_sec(seconds);
}
unsigned QDConsumer::max_snapshot_queue_size() const { return m_impl->max_snapshot_queue_size(); }
void QDConsumer::max_snapshot_queue_size(unsigned size) { m_impl->max_snapshot_queue_size(size); }

size_t QDConsumer::get_notify_queue_message_limit() const {
  return m_impl->get_notify_queue_message_limit();
}
void QDConsumer::set_notify_queue_message_limit(size_t limit) {
  m_impl->set_notify_queue_message_limit(limit);
}
int QDConsumer::get_notify_queue_time_limit_ms() const {
  return m_impl->get_notify_queue_time_limit_ms();
}
void QDConsumer::set_notify_queue_time_limit_ms(int limit) {
  m_impl->set_notify_queue_time_limit_ms(limit);
}
void QDConsumer::enable_latency_tracking(unsigned bucket_interval_sec) {
  m_impl->enable_latency_tracking(bucket_interval_sec);
}
void QDConsumer::disable_latency_tracking() { m_impl->disable_latency_tracking(); }

// The closure is stored with the callback in the handler handed to the implementation, which
// replaces the current handler.
void QDConsumer::event_cb(EventCallback cb, void* closure) {
  EventHandler handler;
  handler.callback = cb;
  handler.closure = closure;
  m_impl->set_event_handler(handler);
}
// Installs the callback with a null closure.
void QDConsumer::event_cb(EventCallback cb) { event_cb(cb, nullptr); }

bool QDConsumer::connected() const { return m_impl->connected(); }
bool QDConsumer::authenticated() const { return m_impl->authenticated(); }
bool QDConsumer::logged_in() const { return m_impl->logged_in(); }
bool QDConsumer::is_subscribed(const std::string& topic) const {
  return m_impl->is_subscribed(topic);
}

Error QDConsumer::register_callback(const std::string& topic_prefix, MessageCallback callback,
                                    void* closure, DataSource source, SocketType& fd_out) {
  return m_impl->register_callback(topic_prefix, callback, closure, source, fd_out);
}
// The overloads without a DataSource use MARKET.
Error QDConsumer::register_callback(const std::string& topic_prefix, MessageCallback callback,
                                    void* closure, SocketType& fd_out) {
  return m_impl->register_callback(topic_prefix, callback, closure, MARKET, fd_out);
}
Error QDConsumer::unregister_callback(const std::string& topic_prefix, DataSource source) {
  return m_impl->unregister_callback(topic_prefix, source);
}
Error QDConsumer::unregister_callback(const std::string& topic_prefix) {
  return m_impl->unregister_callback(topic_prefix, MARKET);
}
// Unregisters by the socket a register call returned rather than by topic prefix.
Error QDConsumer::unregister_callback(SocketType fd) { return m_impl->unregister_callback(fd); }
Error QDConsumer::get_notify_socket(const std::string& topic_prefix, DataSource source,
                                    SocketType& fd_out) {
  return m_impl->get_notify_socket(topic_prefix, source, fd_out);
}
Error QDConsumer::get_notify_socket(const std::string& topic_prefix, SocketType& fd_out) {
  return m_impl->get_notify_socket(topic_prefix, MARKET, fd_out);
}
Error QDConsumer::dispatch(long timeout_ms) { return m_impl->dispatch(timeout_ms); }
Error QDConsumer::dispatch_fd(SocketType fd) { return m_impl->dispatch_fd(fd); }

// The logging calls are static: they forward to static members of the implementation and work
// without a QDConsumer instance.
Error QDConsumer::log_open(const std::string& filename, bool append) {
  return QDConsumerImpl::log_open(filename, append);
}
void QDConsumer::log_close() { QDConsumerImpl::log_close(); }
void QDConsumer::enable_verbose_logging() { QDConsumerImpl::enable_verbose_logging(); }
void QDConsumer::disable_verbose_logging() { QDConsumerImpl::disable_verbose_logging(); }
void QDConsumer::set_logging_callback(LoggingCallback cb) {
  QDConsumerImpl::set_logging_callback(cb);
}

}  // namespace Datafeed
}  // namespace Quorvel
