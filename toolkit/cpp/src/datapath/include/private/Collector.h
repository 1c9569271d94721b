// The last stage of the market-data path. The collector's poll thread waits
// on the descriptors of the data queues (every worker as MARKET, the recovery
// channel as RECOVERY), takes their messages and moves each into the notify
// queue of the registration with the longest topic prefix of the message's
// source; a message no prefix takes is dropped. The application waits on the
// registrations' descriptors and calls dispatch_fd for a readable one, or
// calls dispatch, which polls them all; callbacks run on its thread.
//
// Locks: the collector's lock guards the two registration maps and is never
// held while callbacks run or while a message is pushed; the dispatcher's
// lock guards only its editable copy of the poll list.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vorn/sys/networking.h>

#include "Error.h"
#include "private/DataQueue.h"
#include "private/LatencyTracker.h"
#include "private/NotifyQueue.h"

namespace Quorvel {
namespace Datafeed {

// The collector's poll set: descriptors with one handler each, kept twice so
// that registrations can change while a dispatch is polling. One dispatch at a
// time: a second thread waits for the first, and a callback that calls
// dispatch again is refused.
class Dispatcher {
 public:
  typedef std::vector<vorn::sys_poll_sock_t> PollVector;
  typedef std::function<Error(vorn::sys_socket_t)> DispatchHandler;
  typedef std::vector<DispatchHandler> HandlerVector;

  Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  bool add_fd(vorn::sys_socket_t fd, DispatchHandler handler);
  bool remove_fd(vorn::sys_socket_t fd);
  size_t size();
  Error dispatch(long timeout_ms);

 private:
  // Position of fd in the editable pair, or -1; m_lock held.
  long find_fd(vorn::sys_socket_t fd);
  void update_descriptors_pollable();

  std::mutex m_lock;
  PollVector m_poll_descriptors;
  HandlerVector m_handlers_for_poll;
  PollVector m_mutable_descriptors;
  HandlerVector m_handlers_mutable;
  bool m_descriptors_updated = false;
  std::mutex m_dispatch_lock;  // held for a whole dispatch
  std::atomic<std::thread::id> m_dispatching_thread{};
};

class Collector {
 public:
  typedef NotifyQueue<Message::ptr> MsgNotifyQueue;

  struct QueueInfo {
    QueueInfo(const std::string& prefix, MessageCallback cb, void* closure_in, DataSource src)
        : topic_prefix(prefix), callback(cb), closure(closure_in), source(src) {}
    std::string topic_prefix;
    MsgNotifyQueue queue;
    MessageCallback callback;
    void* closure;
    DataSource source;
    std::atomic<bool> removed{false};
  };
  typedef std::shared_ptr<QueueInfo> QueueInfoPtr;
  typedef std::map<vorn::sys_socket_t, QueueInfoPtr> FdQueueMap;
  typedef std::vector<std::map<std::string, QueueInfoPtr>> Sources;

  Collector(const std::vector<SourcedDataQueue>& data_queues, LatencyTracker::ptr latency_tracker);
  // Ends and joins the poll thread; messages not yet dispatched are dropped.
  ~Collector();

  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Starts the poll thread; once, after every data queue has its descriptor.
  void start();

  Error register_callback(const std::string& topic_prefix, MessageCallback callback, void* closure,
                          DataSource source, vorn::sys_socket_t& fd);
  Error unregister_callback(const std::string& topic_prefix, DataSource source);
  Error unregister_callback(vorn::sys_socket_t fd);
  Error get_notify_socket(const std::string& topic_prefix, DataSource source,
                          vorn::sys_socket_t& fd);
  Error dispatch(long timeout_ms);
  Error dispatch_fd(vorn::sys_socket_t fd);
  // Ends delivery: dispatches from now on (and the rest of one running)
  // call no callback.
  void close() { m_closed = true; }

  // Messages dropped because a registration's queue was full, over all
  // registrations still held.
  uint64_t dropped();

 private:
  static bool valid_source(DataSource source) {
    return static_cast<unsigned>(source) < static_cast<unsigned>(DATA_SOURCE_COUNT);
  }
  void poll_thread_main();
  Error remove_queue(const QueueInfoPtr& info);
  Error remove_queue_locked(const QueueInfoPtr& info);
  static void drain_markers(QueueInfo& info);
  // Hands `batch` to the registration's callback, message by message.
  void deliver(QueueInfo& info, std::queue<Message::ptr>& batch);
  QueueInfoPtr get_queue_info_for_fd(vorn::sys_socket_t fd);
  QueueInfoPtr get_queue_info_for_prefix(const std::string& prefix, DataSource source);
  // m_lock held.
  QueueInfoPtr get_queue_info_for_topic_locked(const std::string& topic, DataSource source);

  std::mutex m_lock;
  std::vector<SourcedDataQueue> m_data_queues;
  std::atomic<bool> m_continue_running;
  std::atomic<bool> m_closed{false};
  std::thread m_poll_thread;
  FdQueueMap m_fd_queue_map;
  Sources m_sources;
  Dispatcher m_dispatcher;
  LatencyTracker::ptr m_latency_tracker;
  // Ends the poll thread's wait at destruction.
  vorn::sys_socket_t m_wake_read = -1;
  vorn::sys_socket_t m_wake_write = -1;
};

}  // namespace Datafeed
}  // namespace Quorvel
