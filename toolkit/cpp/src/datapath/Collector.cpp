/*
 * Carries data messages from the per-source queues to the callbacks registered by topic prefix. A
 * background thread polls the source queues' descriptors and a wake pipe, takes each ready queue's
 * whole batch, matches every topic to its longest registered prefix under m_lock and pushes the
 * message into that registration's queue. Application threads call dispatch, which polls the
 * registrations' queue descriptors through the Dispatcher and has dispatch_fd run the callbacks.
 * Messages carrying on_delivered are markers: they run on delivery, when no prefix matches, and
 * when their registration is removed. start must come before any routing; the destructor stops the
 * thread.
 */
#include "private/Collector.h"

#include <chrono>

#include <vorn/Logger.h>

#include "DataPathTexts.h"

namespace Quorvel {
namespace Datafeed {

namespace {
const int kPollTimeoutMs = 1000;
const short kReadable = 1;
}  // namespace

// ---- Dispatcher -------------------------------------------------------------

long Dispatcher::find_fd(vorn::sys_socket_t fd) {
  // Linear search over the editable copy; both callers hold m_lock.
  for (size_t i = 0; i < m_mutable_descriptors.size(); ++i)
    if (m_mutable_descriptors[i].sock == fd) return static_cast<long>(i);
  return -1;
}

// A descriptor already present is refused (false). The change lands in the editable vectors only
// and is flagged, so it takes effect at the start of the next dispatch.
bool Dispatcher::add_fd(vorn::sys_socket_t fd, DispatchHandler handler) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (find_fd(fd) >= 0) return false;
  m_mutable_descriptors.push_back(vorn::sys_poll_sock_t{fd, kReadable, 0});
  m_handlers_mutable.push_back(std::move(handler));
  m_descriptors_updated = true;
  return true;
}

bool Dispatcher::remove_fd(vorn::sys_socket_t fd) {
  std::lock_guard<std::mutex> lock(m_lock);
  const long pos = find_fd(fd);
  if (pos < 0) return false;
  m_mutable_descriptors.erase(m_mutable_descriptors.begin() + pos);
  m_handlers_mutable.erase(m_handlers_mutable.begin() + pos);
  m_descriptors_updated = true;
  return true;
}

size_t Dispatcher::size() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_mutable_descriptors.size();
}

// The poll pair is copied from the editable pair only when something changed. Only the dispatching
// thread touches the poll pair, so other threads adding or removing descriptors never edit the
// arrays sys_poll and the handler loop are working on.
void Dispatcher::update_descriptors_pollable() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_descriptors_updated) return;
  m_poll_descriptors = m_mutable_descriptors;
  m_handlers_for_poll = m_handlers_mutable;
  m_descriptors_updated = false;
}

Error Dispatcher::dispatch(long timeout_ms) {
  // The poll pair belongs to the dispatching thread; a nested dispatch from
  // a callback would rewrite it under the outer loop.
  if (m_dispatching_thread.load() == std::this_thread::get_id())
    return Error(Error::QD_E_INVAL, DataPathText::DISPATCH_REENTERED);
  // Checked before this lock is taken, because the same thread taking it again would block on
  // itself.
  std::lock_guard<std::mutex> dispatching(m_dispatch_lock);
  m_dispatching_thread = std::this_thread::get_id();
  // Clears the owner on every way out of the function, including an exception thrown by a handler.
  struct Release {
    std::atomic<std::thread::id>& owner;
    ~Release() { owner = std::thread::id(); }
  } release{m_dispatching_thread};

  update_descriptors_pollable();
  int ready = 0;
  // The time-out is narrowed to int for sys_poll.
  const int rc =
      vorn::sys_poll(m_poll_descriptors.data(), static_cast<int>(m_poll_descriptors.size()), &ready,
                     static_cast<int>(timeout_ms));
  if (rc != 0)
    return Error(Error::QD_E_INVAL, DataPathText::POLL_RETURNED_ERROR + std::to_string(rc));
  for (size_t i = 0; i < m_poll_descriptors.size(); ++i) {
    vorn::sys_poll_sock_t& entry = m_poll_descriptors[i];
    // events_ready is cleared before the handler runs. A handler's returned Error is discarded,
    // and its exception leaves dispatch unhandled.
    if ((entry.events_ready & kReadable) == 0) continue;
    entry.events_ready = 0;
    m_handlers_for_poll[i](entry.sock);
  }
  return Error::NoError;
}

// ---- Collector --------------------------------------------------------------

Collector::Collector(const std::vector<SourcedDataQueue>& data_queues,
                     LatencyTracker::ptr latency_tracker)
    : m_data_queues(data_queues),
      m_continue_running(true),
      m_sources(DATA_SOURCE_COUNT),
      m_latency_tracker(std::move(latency_tracker)) {}

// The flag is lowered first, so the loop exits once the poll returns.
Collector::~Collector() {
  VORN_DEBUG(vorn::DEB_TRACE, DataPathText::DESTRUCTOR_COLLECTOR);
  m_continue_running = false;
  if (m_poll_thread.joinable()) {
    VORN_DEBUG(vorn::DEB_TRACE, DataPathText::WAITING_FOR_POLL_THREAD);
    const char byte = 0;
    int written = 0;
    // The byte on the wake pipe ends the poll at once instead of after up to kPollTimeoutMs (1000
    // ms). The write's result is ignored.
    vorn::sys_write(m_wake_write, &byte, 1, &written);
    m_poll_thread.join();
  }
  // Closed only after the join, so the thread never polls a closed descriptor.
  vorn::sys_pipe_close(m_wake_read, m_wake_write, true);
}

void Collector::start() {
  // A second call while the thread runs does nothing.
  if (m_poll_thread.joinable()) return;
  // The pipe is opened only while m_wake_read is negative.
  if (m_wake_read < 0 && vorn::sys_pipe_open(&m_wake_read, &m_wake_write, true, false) != 0)
    m_wake_read = m_wake_write = -1;  // the thread then notices a stop within its poll time-out
  m_poll_thread = std::thread([this] { poll_thread_main(); });
}

void Collector::poll_thread_main() {
  // items[q] matches m_data_queues[q]; the wake pipe is last and serves only to end the poll.
  std::vector<vorn::sys_poll_sock_t> items;
  for (const SourcedDataQueue& queue : m_data_queues)
    items.push_back(vorn::sys_poll_sock_t{queue.get_fd(), kReadable, 0});
  items.push_back(vorn::sys_poll_sock_t{m_wake_read, kReadable, 0});

  std::queue<Message::ptr> batch;
  std::vector<QueueInfoPtr> routes;
  while (m_continue_running) {
    int ready = 0;
    // After a poll failure the thread waits up to one second in 100 ms steps, checking the flag
    // each step so a stop is noticed within about 100 ms.
    if (vorn::sys_poll(items.data(), static_cast<int>(items.size()), &ready, kPollTimeoutMs) != 0) {
      for (int i = 0; i < 10 && m_continue_running; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    for (size_t q = 0; q < m_data_queues.size() && m_continue_running; ++q) {
      if ((items[q].events_ready & kReadable) == 0) continue;
      items[q].events_ready = 0;
      SourcedDataQueue& source_queue = m_data_queues[q];
      // Takes the queue's whole content in one step; the batch is empty again after each round
      // below.
      source_queue.swap(batch);
      if (batch.empty()) continue;

      // One lock for the routes of the whole batch; consecutive messages of
      // one topic share a lookup.
      const DataSource source = source_queue.get_source();
      routes.clear();
      {
        std::lock_guard<std::mutex> lock(m_lock);
        // Points into the message just rotated to the back. Moving the pointer moves no Message,
        // so the address stays valid. Example: topics A, A, B give two lookups and routes [rA, rA,
        // rB].
        const std::string* last_topic = nullptr;
        for (size_t n = 0, count = batch.size(); n < count; ++n) {
          const Message& message = *batch.front();
          if (last_topic == nullptr || *last_topic != message.topic)
            routes.push_back(get_queue_info_for_topic_locked(message.topic, source));
          else
            routes.push_back(routes.back());
          // Rotate so that `batch` keeps its order for the pushes below.
          batch.push(std::move(batch.front()));
          batch.pop();
          last_topic = &batch.back()->topic;
        }
      }
      for (size_t n = 0; n < routes.size(); ++n) {
        Message::ptr message = std::move(batch.front());
        batch.pop();
        const QueueInfoPtr& route = routes[n];
        if (!route) {
          // Nothing is registered for this topic: the data is dropped, but
          // an in-band marker still tells its owner that all before it is gone.
          if (message->on_delivered) message->on_delivered();
          continue;
        }
        m_latency_tracker->process_latency(LatencyTracker::CALLBACK_QUEUE, message->msg_genesis,
                                           message->toolkit_genesis);
        // Only data messages may be dropped by a full queue; markers are always kept.
        const bool droppable = !message->on_delivered;
        route->queue.push(std::move(message), droppable);
        // Unregistered while routing: whoever drained last may have missed
        // this marker, so it is run here.
        if (!droppable && route->removed.load()) drain_markers(*route);
      }
      routes.clear();
    }
  }
  while (!batch.empty()) batch.pop();
}

Error Collector::register_callback(const std::string& topic_prefix, MessageCallback callback,
                                   void* closure, DataSource source, vorn::sys_socket_t& fd) {
  // The callback is rejected before any lock is taken.
  if (callback == nullptr) return Error(Error::QD_E_INVAL, DataPathText::NULL_CALLBACK);
  if (!valid_source(source))
    return Error(Error::QD_E_INVAL, DataPathText::SOURCE_INVALID_1 +
                                        std::to_string(static_cast<int>(source)) +
                                        DataPathText::SOURCE_INVALID_2);
  std::lock_guard<std::mutex> lock(m_lock);
  QueueInfoPtr info = std::make_shared<QueueInfo>(topic_prefix, callback, closure, source);
  // The queue's descriptor is created before the duplicate check; on a duplicate the new info is
  // simply discarded.
  if (!info->queue.init()) return Error(Error::QD_E_RESOURCE, DataPathText::NO_DESCRIPTOR);
  auto& prefixes = m_sources[source];
  if (prefixes.count(topic_prefix) != 0)
    return Error(Error::QD_E_INVAL, DataPathText::ALREADY_REGISTERED_1 + topic_prefix +
                                        DataPathText::ALREADY_REGISTERED_2 +
                                        std::to_string(static_cast<int>(source)) + "]");
  // The same QueueInfo is reachable by prefix, by descriptor and through the dispatcher handler
  // keyed by that descriptor.
  const vorn::sys_socket_t queue_fd = info->queue.get_fd();
  prefixes[topic_prefix] = info;
  m_fd_queue_map[queue_fd] = info;
  m_dispatcher.add_fd(queue_fd,
                      [this](vorn::sys_socket_t ready_fd) { return dispatch_fd(ready_fd); });
  // fd is written only on success.
  fd = queue_fd;
  return Error::NoError;
}

Error Collector::unregister_callback(const std::string& topic_prefix, DataSource source) {
  QueueInfoPtr info = get_queue_info_for_prefix(topic_prefix, source);
  if (!info)
    return Error(Error::QD_E_NOT_FOUND, DataPathText::PREFIX_NOT_ASSOCIATED_1 + topic_prefix +
                                            DataPathText::PREFIX_NOT_ASSOCIATED_2 +
                                            std::to_string(static_cast<int>(source)) +
                                            DataPathText::PREFIX_NOT_ASSOCIATED_3);
  // Shared by both unregister forms, so removal by prefix and by descriptor behave alike.
  return remove_queue(info);
}

Error Collector::unregister_callback(vorn::sys_socket_t fd) {
  QueueInfoPtr info = get_queue_info_for_fd(fd);
  if (!info)
    return Error(Error::QD_E_NOT_FOUND, DataPathText::FD_NOT_ASSOCIATED_1 + std::to_string(fd) +
                                            DataPathText::FD_NOT_ASSOCIATED_2);
  return remove_queue(info);
}

Error Collector::remove_queue(const QueueInfoPtr& info) {
  // removed is set after the maps drop the entry. A routing push that already holds this route
  // then sees the flag and drains itself, so a marker pushed after the drain below still runs.
  const Error removed = remove_queue_locked(info);
  info->removed = true;
  drain_markers(*info);
  return removed;
}

// Markers already routed to a registration that goes away still owe their
// owner the news that everything before them is gone; the data goes with it.
void Collector::drain_markers(QueueInfo& info) {
  std::queue<Message::ptr> left;
  info.queue.swap(left);
  while (!left.empty()) {
    if (left.front()->on_delivered) left.front()->on_delivered();
    left.pop();
  }
}

// Takes m_lock itself, then the Dispatcher's lock inside remove_fd, always in that order. It
// succeeds if the queue was found in any of the prefix map, the descriptor map or the dispatcher.
Error Collector::remove_queue_locked(const QueueInfoPtr& info) {
  std::lock_guard<std::mutex> lock(m_lock);
  const vorn::sys_socket_t fd = info->queue.get_fd();
  auto& prefixes = m_sources[info->source];
  auto prefix_it = prefixes.find(info->topic_prefix);
  auto fd_it = m_fd_queue_map.find(fd);
  const bool in_dispatcher = m_dispatcher.remove_fd(fd);
  if (prefix_it != prefixes.end()) {
    prefixes.erase(prefix_it);
    if (fd_it != m_fd_queue_map.end()) m_fd_queue_map.erase(fd_it);
    return Error::NoError;
  }
  if (fd_it != m_fd_queue_map.end()) {
    m_fd_queue_map.erase(fd_it);
    return Error::NoError;
  }
  if (in_dispatcher) return Error::NoError;
  return Error(Error::QD_E_NOT_FOUND, DataPathText::QUEUE_NOT_FOUND_1 + std::to_string(fd) +
                                          DataPathText::QUEUE_NOT_FOUND_2 + info->topic_prefix +
                                          DataPathText::QUEUE_NOT_FOUND_3 +
                                          std::to_string(static_cast<int>(info->source)) +
                                          DataPathText::QUEUE_NOT_FOUND_4);
}

Error Collector::get_notify_socket(const std::string& topic_prefix, DataSource source,
                                   vorn::sys_socket_t& fd) {
  if (!valid_source(source))
    return Error(Error::QD_E_INVAL, DataPathText::SOURCE_INVALID_1 +
                                        std::to_string(static_cast<int>(source)) +
                                        DataPathText::SOURCE_INVALID_2);
  std::lock_guard<std::mutex> lock(m_lock);
  const auto& prefixes = m_sources[source];
  auto it = prefixes.find(topic_prefix);
  if (it == prefixes.end()) {
    // The not-found text lists every prefix known for that source, each followed by a space.
    std::string text = DataPathText::NOT_REGISTERED_1 + topic_prefix +
                       DataPathText::NOT_REGISTERED_2 + std::to_string(static_cast<int>(source)) +
                       DataPathText::NOT_REGISTERED_3 + DataPathText::TOPICS_KNOWN;
    for (const auto& entry : prefixes) text += entry.first + " ";
    return Error(Error::QD_E_NOT_FOUND, text);
  }
  fd = it->second->queue.get_fd();
  return Error::NoError;
}

Error Collector::dispatch(long timeout_ms) { return m_dispatcher.dispatch(timeout_ms); }

Error Collector::dispatch_fd(vorn::sys_socket_t fd) {
  // After close no callback or marker runs, and the queue is left as it is.
  if (m_closed.load(std::memory_order_relaxed)) return Error::NoError;
  QueueInfoPtr info = get_queue_info_for_fd(fd);
  if (!info)
    return Error(Error::QD_E_INVAL,
                 DataPathText::FD_INVALID_1 + std::to_string(fd) + DataPathText::FD_INVALID_2);
  std::queue<Message::ptr> batch;
  // Swapped out whole, so callbacks run without any lock held and may push or unregister
  // meanwhile.
  info->queue.swap(batch);
  const uint64_t callback_start = LatencyTracker::now_ns();
  try {
    deliver(*info, batch);
  } catch (...) {
    // A callback's exception goes on to the application; what the batch
    // still holds goes back to the queue, for the next dispatch.
    if (!info->removed && !m_closed.load(std::memory_order_relaxed)) info->queue.put_back(batch);
    throw;
  }
  m_latency_tracker->process_latency(LatencyTracker::CALLBACK_TIME, callback_start, callback_start);
  return Error::NoError;
}

// Each message is either a marker, run in place, or data handed to the callback with its topic and
// closure. A message with neither is skipped.
void Collector::deliver(QueueInfo& queue_info, std::queue<Message::ptr>& batch) {
  QueueInfo* const info = &queue_info;
  while (!batch.empty()) {
    Message::ptr message = std::move(batch.front());
    batch.pop();
    // A callback that ended the owner leaves nobody to tell: a marker run
    // now would call into freed memory.
    if (m_closed.load(std::memory_order_relaxed)) break;
    if (message->on_delivered) {
      message->on_delivered();
      continue;
    }
    if (!message->data) continue;
    m_latency_tracker->process_latency(LatencyTracker::DISPATCH, message->msg_genesis,
                                       message->toolkit_genesis);
    info->callback(message->topic, *message->data, info->closure);
  }
}

// Snapshots the registrations under the lock, then reads their drop counters without holding it.
uint64_t Collector::dropped() {
  std::vector<QueueInfoPtr> infos;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& entry : m_fd_queue_map) infos.push_back(entry.second);
  }
  uint64_t total = 0;
  for (const QueueInfoPtr& info : infos) total += info->queue.dropped();
  return total;
}

Collector::QueueInfoPtr Collector::get_queue_info_for_fd(vorn::sys_socket_t fd) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_fd_queue_map.find(fd);
  return it != m_fd_queue_map.end() ? it->second : QueueInfoPtr();
}

Collector::QueueInfoPtr Collector::get_queue_info_for_prefix(const std::string& prefix,
                                                             DataSource source) {
  // An invalid source yields an empty pointer, which the caller reports as not found.
  if (!valid_source(source)) return QueueInfoPtr();
  std::lock_guard<std::mutex> lock(m_lock);
  const auto& prefixes = m_sources[source];
  auto it = prefixes.find(prefix);
  return it != prefixes.end() ? it->second : QueueInfoPtr();
}

// Caller must hold m_lock. This is a longest-prefix match. Example: prefixes "", "a." and "a.b"
// with topic "a.bc" pick "a.b" (length 3). The empty prefix matches every topic, and with no match
// the result is empty.
Collector::QueueInfoPtr Collector::get_queue_info_for_topic_locked(const std::string& topic,
                                                                   DataSource source) {
  if (!valid_source(source)) return QueueInfoPtr();
  QueueInfoPtr best;
  size_t best_length = 0;
  for (const auto& entry : m_sources[source]) {
    const std::string& key = entry.first;
    // Keys shorter than the best match so far, or longer than the topic, cannot win.
    if (key.size() < best_length || key.size() > topic.size()) continue;
    if (topic.compare(0, key.size(), key) != 0) continue;
    best = entry.second;
    best_length = key.size();
  }
  return best;
}

}  // namespace Datafeed
}  // namespace Quorvel
