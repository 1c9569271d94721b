// The network thread. Lock order: the creation lock, then the loop's
// deferred-call lock. cleanup() holds the creation lock from the exit request
// until the singleton is gone, so no task reaches a manager being torn down;
// a task that posts from the network thread itself goes straight to its own
// loop, so it never waits for that lock (cleanup may hold it while waiting
// for the very thread the task runs on).
#include <vorn/Logger.h>
#include <vorn/detail/Lock.h>
#include <vorn/private/NetThreadManager.h>

#include <pthread.h>

#include "net/NetTexts.h"

namespace {

pthread_mutex_t s_net_manager_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
vorn::NetThreadManager* s_net_manager = nullptr;
thread_local vorn::NetThreadManager* t_own_manager = nullptr;

struct DPC {
  vorn::NetThreadManager::Task m_task;
  void* m_closure;
  vorn::NetThreadManager* m_mgr;
};

struct exit_context {
  vorn::ConditionLock lock;
  bool complete = false;
};

void call_task(vorn::Selector2*, void* closure) {
  DPC* dpc = static_cast<DPC*>(closure);
  dpc->m_task(dpc->m_mgr, dpc->m_closure);
  delete dpc;
}

void call_exit(vorn::Selector2* selector, void* closure) {
  exit_context* ctx = static_cast<exit_context*>(closure);
  selector->exit(99);
  ctx->lock.lock();
  ctx->complete = true;
  ctx->lock.signal();
  ctx->lock.unlock();
}

struct NetworkManagerCleaner {
  ~NetworkManagerCleaner() { vorn::NetThreadManager::cleanup(); }
} s_cleaner;

}  // namespace

unsigned event_loop(void* manager) {
  t_own_manager = static_cast<vorn::NetThreadManager*>(manager);
  vorn::Selector2& sel = t_own_manager->selector();
  sel.set_thread_owner(pthread_self());
  int exit_code = 0;
  sel.main_loop(&exit_code);
  return static_cast<unsigned>(exit_code);
}

namespace vorn {

NetThreadManager::NetThreadManager()
    : m_selector(false),
      m_extension(nullptr),
      m_extension_destroy(nullptr),
      m_thread_id(),
      m_thread_started(false),
      m_stopping(false) {}

int NetThreadManager::start_thread() {
  const int err = sys_thread_create(&m_thread_id, &event_loop, this);
  if (err != 0) {
    // Without its thread the tasks would wait for ever: fail loudly.
    VORN_LOG(VORN_LOG_ERROR, NetText::NET_THREAD_START << err);
    return err;
  }
  m_thread_started = true;
  return 0;
}

NetThreadManager* NetThreadManager::instance() {
  if (s_net_manager == nullptr) {
    NetThreadManager* mgr = new NetThreadManager;
    mgr->start_thread();
    s_net_manager = mgr;
  }
  return s_net_manager;
}

bool NetThreadManager::on_network_thread() { return t_own_manager != nullptr; }

int NetThreadManager::post_task(Task task, void* closure) {
  if (t_own_manager != nullptr) {
    t_own_manager->m_selector.add_deferred_call(&call_task, new DPC{task, closure, t_own_manager});
    return 0;
  }
  pthread_mutex_lock(&s_net_manager_lock);
  NetThreadManager* mgr = instance();
  // A thread that could not be started is tried again by the next post, so
  // a passing shortage of resources does not disable the thread for good.
  const int err = mgr->m_thread_started ? 0 : mgr->start_thread();
  if (err == 0) mgr->m_selector.add_deferred_call(&call_task, new DPC{task, closure, mgr});
  pthread_mutex_unlock(&s_net_manager_lock);
  return err;
}

void NetThreadManager::cleanup() {
  pthread_mutex_lock(&s_net_manager_lock);
  NetThreadManager* mgr = s_net_manager;
  if (mgr == nullptr) {
    pthread_mutex_unlock(&s_net_manager_lock);
    return;
  }
  if (mgr->m_thread_started) {
    exit_context ctx;
    mgr->m_selector.add_deferred_call(&call_exit, &ctx);
    ctx.lock.lock();
    while (!ctx.complete) ctx.lock.wait();
    ctx.lock.unlock();
    sys_thread_join(mgr->m_thread_id, nullptr);
  }
  // Tasks still queued run here (the loop's destructor drains its deferred
  // calls), so no posted record leaks.
  mgr->m_selector.set_thread_owner(pthread_self());
  mgr->m_stopping = true;
  if (mgr->m_extension_destroy != nullptr) mgr->m_extension_destroy(mgr->m_extension);
  mgr->m_extension = nullptr;
  delete mgr;
  s_net_manager = nullptr;
  pthread_mutex_unlock(&s_net_manager_lock);
}

}  // namespace vorn
