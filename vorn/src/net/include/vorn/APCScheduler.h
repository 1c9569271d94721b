// Asynchronous procedure calls: tasks (vorn::apc) whose execute() runs on a
// pool of worker threads and whose complete() or destruct() then runs back
// on the scheduler's owner thread, the thread of an event loop. Workers start
// on demand up to a cap; while more than half the cap is busy, queued tasks
// wait per grouping key and are served round-robin so one key cannot take
// every worker. Misuse (wrong thread, double schedule or destroy) aborts.
#pragma once

#include <atomic>
#include <ctime>
#include <list>
#include <string>

#include <vorn/Export.h>
#include <vorn/sys/threading.h>

namespace vorn {

class APCScheduler;
class APCSchedulerImpl;
struct APCGroup;
class Selector2;

enum apc_state : unsigned {
  APC_UNSCHEDULED = 0,
  APC_SCHEDULED = 1,
  APC_EXECUTING = 2,
  APC_CANCELLED = 3,
  APC_PEND_DESTROY = 4,
  APC_CANCEL_COMPLETE = 5,
  APC_COMPLETE = 6,
  APC_DESTROYING = 7
};

class QRVQD_API apc {
 public:
  virtual const char* name() const;
  virtual ~apc();
  // On a worker thread.
  virtual void execute() = 0;
  // On the owner thread, after execution or cancellation.
  virtual void complete() = 0;
  // On the owner thread when the task is destroyed; the task frees itself.
  virtual void destruct() = 0;
  virtual std::string grouping() const { return name(); }

  void schedule();
  void cancel();
  void destroy();

  bool is_cancelled() const {
    const apc_state s = m_state.load();
    return s == APC_CANCELLED || s == APC_CANCEL_COMPLETE;
  }
  bool is_running() const { return m_state.load() == APC_EXECUTING; }
  bool is_complete() const {
    const apc_state s = m_state.load();
    return s == APC_COMPLETE || s == APC_CANCEL_COMPLETE;
  }
  bool is_active() const { return m_active; }
  time_t cancellation_time() const { return m_cancellation_time.load(); }
  apc_state state() const { return m_state.load(); }

  apc(const apc&) = delete;
  apc& operator=(const apc&) = delete;

 protected:
  explicit apc(APCScheduler* scheduler);

 private:
  friend class APCSchedulerImpl;
  APCScheduler* m_scheduler;
  APCGroup* m_group;
  std::list<apc*>::iterator m_list_iter;
  bool m_queued;
  // Read by an executing task without the lock.
  std::atomic<apc_state> m_state;
  bool m_active;
  std::atomic<time_t> m_cancellation_time;
};

class QRVQD_API APCScheduler {
 public:
  typedef void (*notify_fxn)(void*);

  explicit APCScheduler(Selector2* selector);
  ~APCScheduler();
  APCScheduler(const APCScheduler&) = delete;
  APCScheduler& operator=(const APCScheduler&) = delete;

  void schedule(apc* task);
  void cancel(apc* task);
  void destroy(apc* task);
  void dispatch();
  void shutdown();
  size_t set_max_threads(size_t n);
  sys_thread_id_t set_thread_owner(sys_thread_id_t t);
  notify_fxn set_notify_function(notify_fxn f, void* arg, void** prev_arg);

 private:
  APCSchedulerImpl* m_impl;
};

}  // namespace vorn
