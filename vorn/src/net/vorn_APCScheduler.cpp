// The APC scheduler. One lock guards every queue, counter, group and task
// state; execute(), complete(), destruct() and the notify function run
// without it, so the scheduler lock is never held while a loop lock is taken.
#include <vorn/APCScheduler.h>
#include <vorn/Logger.h>
#include <vorn/Selector2.h>
#include <vorn/detail/Lock.h>

#include <pthread.h>

#include <cstdlib>
#include <sstream>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "net/NetTexts.h"

namespace vorn {

namespace {

// Logs at PANIC and then aborts. Being noreturn lets the switch cases in cancel() and destroy()
// that call it go without a break.
[[noreturn]] void apc_panic(const std::string& text) {
  VORN_LOG(VORN_LOG_PANIC, text);
  std::abort();
}

}  // namespace

// m_size is changed beside every push, erase and pop of m_list, so it always equals the list's
// length.
struct APCTaskQueue {
  std::list<apc*> m_list;
  size_t m_size = 0;
};

// m_running counts this group's tasks that pop_task handed out and worker_main_loop has not yet
// finished. pop_task uses it to cap each group's share of the workers.
struct APCGroup {
  APCTaskQueue m_queue;
  size_t m_running = 0;
};

// m_next is the round-robin cursor of pop_task, where end() means "start at begin()".
// m_grouped_tasks counts grouped tasks that are queued or running: push_task raises it, and
// remove_task or the worker lowers it.
struct APCGroupMap {
  typedef std::unordered_map<std::string, APCGroup*> map_t;
  APCGroupMap() : m_groupings(100), m_next(m_groupings.end()), m_grouped_tasks(0) {}
  // Deletes each group but none of the tasks still listed in its queue.
  ~APCGroupMap() {
    for (auto& kv : m_groupings) delete kv.second;
  }
  map_t m_groupings;
  map_t::iterator m_next;
  size_t m_grouped_tasks;
};

class APCSchedulerImpl {
 public:
  APCSchedulerImpl()
      : m_scheduled_tasks(0),
        m_running_tasks(0),
        m_busy_workers_mid_mark(10),
        m_max_workers(20),
        m_shutdown(false),
        m_shutdown_done(false),
        m_owning_thread(0),
        m_notify_function(nullptr),
        m_notify_arg(nullptr),
        m_selector(nullptr),
        m_groupings(nullptr) {}

  // Tasks still on the completion queue are marked APC_DESTROYING under the lock, and destruct()
  // then runs unlocked, one task at a time. The group map goes last, once shutdown() has joined
  // every worker.
  ~APCSchedulerImpl() {
    if (!m_shutdown_done) shutdown();
    // Tasks still waiting to be handed back are destructed rather than
    // dropped: their owners free themselves only in destruct().
    for (;;) {
      m_lock.lock();
      if (m_completion_q.empty()) {
        m_lock.unlock();
        break;
      }
      apc* task = m_completion_q.front();
      m_completion_q.pop_front();
      task->m_queued = false;
      task->m_active = false;
      task->m_state = APC_DESTROYING;
      m_lock.unlock();
      task->destruct();
    }
    delete m_groupings;
  }

  // An owner of 0 lets any thread through; once an owner is set, any other thread panics.
  void check_owner(const char* text) {
    if (m_owning_thread != 0 && !pthread_equal(m_owning_thread, pthread_self())) apc_panic(text);
  }
  void check_task(apc* task, APCScheduler* self) {
    if (task->m_scheduler != self) apc_panic(NetText::APC_FOREIGN);
  }

  // Only work-queue or completion entries have a null m_group, because the worker clears m_group
  // before queueing a finished task. The linear scan confirms the task really sits on the
  // completion queue before its iterator is erased there.
  void take_out_of_completion(apc* task) {
    if (task->m_queued && task->m_group == nullptr && in_completion(task)) {
      m_completion_q.erase(task->m_list_iter);
      task->m_queued = false;
    }
  }
  bool in_completion(apc* task) {
    for (auto it = m_completion_q.begin(); it != m_completion_q.end(); ++it) {
      if (*it == task) return true;
    }
    return false;
  }

  // Preconditions, each checked under the lock: the scheduler is not shut down, the caller is the
  // owner, the task is its own, and its state is UNSCHEDULED, COMPLETE or CANCEL_COMPLETE. A
  // finished task not yet dispatched is pulled off the completion queue first, so complete() does
  // not run for the earlier run. The signal after the unlock wakes one waiting worker.
  void schedule(apc* task, APCScheduler* self) {
    m_lock.lock();
    if (m_shutdown) apc_panic(NetText::APC_SHUTDOWN);
    check_owner(NetText::APC_SCHEDULE_OWNER);
    check_task(task, self);
    const apc_state s = task->m_state.load();
    if (s == APC_COMPLETE || s == APC_CANCEL_COMPLETE) {
      take_out_of_completion(task);
    } else if (s != APC_UNSCHEDULED) {
      apc_panic(NetText::APC_ALREADY_SCHEDULED);
    }
    push_task(task);
    task->m_cancellation_time = 0;
    m_lock.unlock();
    m_lock.signal();
  }

  // Tasks go to the plain FIFO only while grouping is off and m_running_tasks is at most the mid
  // mark. With the defaults, 10 running still queue plainly; at 11 the map is made. From then on
  // every task is grouped under task->grouping() until pop_task finds the map idle and deletes it.
  void push_task(apc* task) {
    ++m_scheduled_tasks;
    task->m_state = APC_SCHEDULED;
    task->m_active = true;
    if (m_running_tasks <= m_busy_workers_mid_mark && m_groupings == nullptr) {
      m_work_q.push_back(task);
      task->m_list_iter = std::prev(m_work_q.end());
      task->m_group = nullptr;
    } else {
      if (m_groupings == nullptr) {
        VORN_LOG(VORN_LOG_INFO, NetText::APC_GROUPING_ON);
        m_groupings = new APCGroupMap;
      }
      const std::string key = task->grouping();
      // operator[] inserts a null pointer for a key not seen before, which the next line replaces
      // with a new group.
      APCGroup*& group = m_groupings->m_groupings[key];
      if (group == nullptr) {
        group = new APCGroup;
        m_groupings->m_next = m_groupings->m_groupings.end();  // rehash may move positions
      }
      group->m_queue.m_list.push_back(task);
      ++group->m_queue.m_size;
      task->m_list_iter = std::prev(group->m_queue.m_list.end());
      task->m_group = group;
      ++m_groupings->m_grouped_tasks;
      VORN_LOG(VORN_LOG_WARN, NetText::APC_GROUPED_BY << key << NetText::APC_GROUPED_TOTAL
                                                      << m_groupings->m_grouped_tasks);
    }
    task->m_queued = true;
    // m_scheduled_tasks already includes this task. Example: with 3 workers, 2 running and 2
    // scheduled, 3 < 4, so one thread is added unless the count has reached m_max_workers. Workers
    // leave only at shutdown.
    if (m_workers.size() < m_running_tasks + m_scheduled_tasks) {
      if (m_workers.size() < m_max_workers) {
        create_thread();
      } else {
        VORN_LOG(VORN_LOG_WARN, NetText::APC_MAX_WORKERS
                                    << m_max_workers << NetText::APC_MAX_WORKERS_RUNNING
                                    << m_running_tasks << NetText::APC_MAX_WORKERS_SCHEDULED
                                    << m_scheduled_tasks << NetText::APC_MAX_WORKERS_GROUPED
                                    << (m_groupings ? m_groupings->m_grouped_tasks : 0)
                                    << NetText::APC_MAX_WORKERS_GROUPS
                                    << (m_groupings ? m_groupings->m_groupings.size() : 0));
      }
    }
  }

  // Trampoline that matches the entry signature sys_thread_create expects.
  static unsigned worker_entry(void* arg) {
    static_cast<APCSchedulerImpl*>(arg)->worker_main_loop();
    return 0;
  }

  // A failed start is only logged. The task stays queued for the workers that already exist.
  void create_thread() {
    sys_thread_t id;
    const int err = sys_thread_create(&id, &APCSchedulerImpl::worker_entry, this);
    if (err != 0) {
      VORN_LOG(VORN_LOG_ERROR, NetText::APC_THREAD_CREATE << err);
      return;
    }
    m_workers.push_back(id);
  }

  // Erases through the stored iterator, so no search is needed. A grouped task removed here never
  // ran, so only its queued count and m_grouped_tasks drop, and not m_running.
  void remove_task(apc* task) {
    if (task->m_group != nullptr) {
      task->m_group->m_queue.m_list.erase(task->m_list_iter);
      --task->m_group->m_queue.m_size;
      if (m_groupings) --m_groupings->m_grouped_tasks;
      task->m_group = nullptr;
    } else {
      m_work_q.erase(task->m_list_iter);
    }
    task->m_queued = false;
    --m_scheduled_tasks;
  }

  // Called with m_lock held. The plain queue is served first, then groups in round-robin order
  // from m_next. Each group may run limit = (max - 1) / groups tasks at once, but a group with
  // none running is always allowed one. Example: max 20 and 4 groups give 19 / 4 = 4; with 25
  // groups the limit is 0, so each group runs one task at a time. The cursor moves past the chosen
  // group, and end() wraps to begin().
  apc* pop_task() {
    apc* task = nullptr;
    if (!m_work_q.empty()) {
      task = m_work_q.front();
      m_work_q.pop_front();
    } else if (m_groupings == nullptr) {
      return nullptr;
    } else {
      auto& map = m_groupings->m_groupings;
      const size_t n = map.size();
      const size_t limit = n == 0 ? 0 : (m_max_workers - 1) / n;
      auto it = m_groupings->m_next == map.end() ? map.begin() : m_groupings->m_next;
      for (size_t visited = 0; visited < n; ++visited) {
        APCGroup* g = it->second;
        if (!g->m_queue.m_list.empty() && (g->m_running < limit || g->m_running == 0)) {
          task = g->m_queue.m_list.front();
          g->m_queue.m_list.pop_front();
          --g->m_queue.m_size;
          ++g->m_running;
          m_groupings->m_next = std::next(it);
          break;
        }
        if (++it == map.end()) it = map.begin();
      }
      if (task == nullptr) {
        // With no grouped tasks left and nothing running, the map is dropped, so push_task uses
        // the plain queue again.
        if (m_groupings->m_grouped_tasks == 0 && m_running_tasks == 0) {
          VORN_LOG(VORN_LOG_INFO, NetText::APC_GROUPING_OFF);
          delete m_groupings;
          m_groupings = nullptr;
        }
        return nullptr;
      }
    }
    task->m_queued = false;
    --m_scheduled_tasks;
    return task;
  }

  // The lock is held except around execute() and the notify call. Only a SCHEDULED task executes.
  // A task cancelled or marked for destruction before it is popped skips execute() but still
  // reaches the completion queue, where dispatch() completes or destructs it.
  void worker_main_loop() {
    VORN_LOG(VORN_LOG_INFO, NetText::APC_WORKER_START);
    m_lock.lock();
    for (;;) {
      apc* task = pop_task();
      if (task == nullptr) {
        // During shutdown a worker leaves only when pop_task has nothing it may start, so queued
        // work is run first.
        if (m_shutdown) break;
        m_lock.wait();
        continue;
      }
      if (task->m_state == APC_SCHEDULED) {
        task->m_state = APC_EXECUTING;
        ++m_running_tasks;
        m_lock.unlock();
        task->execute();
        m_lock.lock();
        --m_running_tasks;
      }
      if (m_groupings != nullptr && task->m_group != nullptr) {
        --task->m_group->m_running;
        task->m_group = nullptr;
        --m_groupings->m_grouped_tasks;
      }
      task->m_group = nullptr;
      // An APC_PEND_DESTROY task keeps its state, which is how dispatch() knows to call destruct()
      // instead of complete().
      if (task->m_state == APC_EXECUTING)
        task->m_state = APC_COMPLETE;
      else if (task->m_state == APC_CANCELLED)
        task->m_state = APC_CANCEL_COMPLETE;
      const bool was_empty = m_completion_q.empty();
      m_completion_q.push_back(task);
      task->m_list_iter = std::prev(m_completion_q.end());
      task->m_queued = true;
      // A notification is sent only when the queue goes from empty to non-empty; one dispatch()
      // drains the whole batch. Function and argument are copied under the lock, so a concurrent
      // set_notify_function cannot pair an old function with a new argument.
      if (was_empty && m_notify_function != nullptr) {
        notify_fxn f = m_notify_function;
        void* arg = m_notify_arg;
        m_lock.unlock();
        f(arg);
        m_lock.lock();
      }
    }
    m_lock.unlock();
    VORN_LOG(VORN_LOG_INFO, NetText::APC_WORKER_EXIT);
  }

  // The first caller becomes the owner if none is set. Each task leaves the queue under the lock,
  // and its callback runs unlocked, so complete() may schedule the task again or destroy it.
  void dispatch() {
    m_lock.lock();
    if (m_owning_thread == 0) m_owning_thread = pthread_self();
    check_owner(NetText::APC_DISPATCH_OWNER);
    while (!m_completion_q.empty()) {
      apc* task = m_completion_q.front();
      m_completion_q.pop_front();
      task->m_queued = false;
      task->m_active = false;
      const bool destroy = task->m_state == APC_PEND_DESTROY;
      if (destroy) task->m_state = APC_DESTROYING;
      m_lock.unlock();
      if (destroy) {
        task->destruct();
      } else {
        task->complete();
      }
      m_lock.lock();
    }
    m_lock.unlock();
  }

  // The cancellation time is stamped. A SCHEDULED task stays queued, and the worker skips its
  // execute(). Cancelling an already cancelled task changes nothing (default case).
  void cancel(apc* task, APCScheduler* self) {
    m_lock.lock();
    check_owner(NetText::APC_CANCEL_OWNER);
    check_task(task, self);
    const apc_state s = task->m_state.load();
    switch (s) {
      case APC_UNSCHEDULED:
        apc_panic(NetText::APC_NEVER_SCHEDULED);
      case APC_SCHEDULED:
      case APC_EXECUTING:
        task->m_cancellation_time = std::time(nullptr);
        task->m_state = APC_CANCELLED;
        break;
      case APC_COMPLETE:
        task->m_cancellation_time = std::time(nullptr);
        task->m_state = APC_CANCEL_COMPLETE;
        break;
      case APC_PEND_DESTROY:
      case APC_DESTROYING: {
        std::ostringstream os;
        os << NetText::APC_DESTROYED << static_cast<unsigned>(s);
        apc_panic(os.str());
      }
      default:
        break;
    }
    m_lock.unlock();
  }

  // A queued task is unlinked and destructed at once, and a finished one is taken off the
  // completion queue first. An EXECUTING or CANCELLED task only becomes PEND_DESTROY; the worker
  // moves it to the completion queue and dispatch() destructs it there. A second destroy panics.
  void destroy(apc* task, APCScheduler* self) {
    m_lock.lock();
    check_owner(NetText::APC_DESTROY_OWNER);
    check_task(task, self);
    const apc_state s = task->m_state.load();
    switch (s) {
      case APC_SCHEDULED:
        remove_task(task);
        // fall through
      case APC_UNSCHEDULED:
        break;
      case APC_EXECUTING:
        task->m_cancellation_time = std::time(nullptr);
        task->m_state = APC_PEND_DESTROY;
        m_lock.unlock();
        return;
      case APC_CANCELLED:
        task->m_state = APC_PEND_DESTROY;
        m_lock.unlock();
        return;
      case APC_COMPLETE:
      case APC_CANCEL_COMPLETE:
        take_out_of_completion(task);
        break;
      default: {
        std::ostringstream os;
        os << NetText::APC_DOUBLE_DESTROY << static_cast<unsigned>(s);
        apc_panic(os.str());
      }
    }
    task->m_state = APC_DESTROYING;
    m_lock.unlock();
    task->m_active = false;
    task->destruct();
  }

  // broadcast wakes every waiting worker so it can see m_shutdown. The worker list is swapped out
  // so the joins run without the lock, which workers need in order to leave. The group map
  // survives if grouped tasks remain.
  void shutdown() {
    m_lock.lock();
    m_shutdown = true;
    m_lock.broadcast();
    std::vector<sys_thread_t> workers;
    workers.swap(m_workers);
    m_lock.unlock();
    for (sys_thread_t t : workers) sys_thread_join(t, nullptr);
    m_lock.lock();
    if (m_groupings != nullptr && m_groupings->m_grouped_tasks == 0) {
      delete m_groupings;
      m_groupings = nullptr;
    }
    m_shutdown_done = true;
    m_lock.unlock();
  }

  // Accepts 1 to 1000; out of range, it logs and returns the current value unchanged. The mid mark
  // becomes n / 2: 20 gives 10, and 1 gives 0, so grouping starts as soon as any task is running.
  // Existing workers are not stopped when n is lowered.
  size_t set_max_threads(size_t n) {
    ScopedLock l(m_lock);
    if (n < 1 || n > 1000) {
      VORN_LOG(VORN_LOG_ERROR, NetText::APC_MAX_THREADS_RANGE);
      return m_max_workers;
    }
    const size_t prev = m_max_workers;
    m_max_workers = n;
    m_busy_workers_mid_mark = n / 2;
    return prev;
  }

  // Passing 0 makes the calling thread the owner. The previous owner is returned.
  sys_thread_id_t set_thread_owner(sys_thread_id_t t) {
    ScopedLock l(m_lock);
    const sys_thread_id_t prev = m_owning_thread;
    m_owning_thread = t != 0 ? t : pthread_self();
    return prev;
  }

  typedef APCScheduler::notify_fxn notify_fxn;
  // Returns the previous function, and also writes the previous argument through prev_arg when
  // that pointer is non-null.
  notify_fxn set_notify_function(notify_fxn f, void* arg, void** prev_arg) {
    ScopedLock l(m_lock);
    const notify_fxn prev = m_notify_function;
    if (prev_arg != nullptr) *prev_arg = m_notify_arg;
    m_notify_function = f;
    m_notify_arg = arg;
    return prev;
  }

  ConditionLock m_lock;
  std::list<apc*> m_work_q;
  std::list<apc*> m_completion_q;
  // m_scheduled_tasks counts tasks queued in the plain list or in groups; m_running_tasks counts
  // tasks inside execute().
  size_t m_scheduled_tasks;
  size_t m_running_tasks;
  size_t m_busy_workers_mid_mark;
  std::vector<sys_thread_t> m_workers;
  size_t m_max_workers;
  bool m_shutdown;
  bool m_shutdown_done;
  sys_thread_id_t m_owning_thread;
  notify_fxn m_notify_function;
  void* m_notify_arg;
  Selector2* m_selector;
  APCGroupMap* m_groupings;
};

// ---- apc --------------------------------------------------------------------------------

apc::apc(APCScheduler* scheduler)
    : m_scheduler(scheduler),
      m_group(nullptr),
      m_list_iter(),
      m_queued(false),
      m_state(APC_UNSCHEDULED),
      m_active(false),
      m_cancellation_time(0) {}
apc::~apc() {}
const char* apc::name() const { return typeid(const apc*).name(); }
void apc::schedule() { m_scheduler->schedule(this); }
void apc::cancel() { m_scheduler->cancel(this); }
void apc::destroy() { m_scheduler->destroy(this); }

// ---- APCScheduler ------------------------------------------------------------------------

namespace {
// Adapts dispatch() to the selector's deferred-call signature.
void run_dispatch(Selector2*, void* impl) { static_cast<APCScheduler*>(impl)->dispatch(); }
}  // namespace

// With a selector, each notification queues run_dispatch as a deferred call, so complete() and
// destruct() run on that loop's thread. The captureless lambda converts to the plain function
// pointer notify_fxn.
APCScheduler::APCScheduler(Selector2* selector) : m_impl(new APCSchedulerImpl) {
  m_impl->m_selector = selector;
  if (selector != nullptr) {
    set_notify_function(
        [](void* self) {
          APCScheduler* s = static_cast<APCScheduler*>(self);
          s->m_impl->m_selector->add_deferred_call(run_dispatch, s);
        },
        this, nullptr);
  }
}
// Deleting the impl shuts it down if needed, joins the workers and destructs tasks still awaiting
// dispatch.
APCScheduler::~APCScheduler() { delete m_impl; }
void APCScheduler::schedule(apc* task) { m_impl->schedule(task, this); }
void APCScheduler::cancel(apc* task) { m_impl->cancel(task, this); }
void APCScheduler::destroy(apc* task) { m_impl->destroy(task, this); }
void APCScheduler::dispatch() { m_impl->dispatch(); }
void APCScheduler::shutdown() { m_impl->shutdown(); }
size_t APCScheduler::set_max_threads(size_t n) { return m_impl->set_max_threads(n); }
sys_thread_id_t APCScheduler::set_thread_owner(sys_thread_id_t t) {
  return m_impl->set_thread_owner(t);
}
APCScheduler::notify_fxn APCScheduler::set_notify_function(notify_fxn f, void* arg,
                                                           void** prev_arg) {
  return m_impl->set_notify_function(f, arg, prev_arg);
}

}  // namespace vorn
