// The network thread. Lock order: the creation lock, then the loop's
// deferred-call lock. cleanup() holds the creation lock from the exit request
// until the singleton is gone, so no task reaches a manager being torn down.
#include <vorn/Logger.h>
#include <vorn/detail/Lock.h>
#include <vorn/private/NetThreadManager.h>

#include <pthread.h>

#include "net/NetTexts.h"

namespace {

pthread_mutex_t s_net_manager_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
vorn::NetThreadManager* s_net_manager = nullptr;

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
  vorn::Selector2& sel = static_cast<vorn::NetThreadManager*>(manager)->selector();
  sel.set_thread_owner(pthread_self());
  int exit_code = 0;
  sel.main_loop(&exit_code);
  return static_cast<unsigned>(exit_code);
}

namespace vorn {

NetThreadManager::NetThreadManager() : m_selector(false), m_thread_id(), m_thread_started(false) {}

NetThreadManager* NetThreadManager::instance() {
  if (s_net_manager == nullptr) {
    NetThreadManager* mgr = new NetThreadManager;
    const int err = sys_thread_create(&mgr->m_thread_id, &event_loop, mgr);
    if (err != 0) {
      // Without its thread the tasks would wait for ever: fail loudly.
      VORN_LOG(VORN_LOG_ERROR, NetText::NET_THREAD_START << err);
    } else {
      mgr->m_thread_started = true;
    }
    s_net_manager = mgr;
  }
  return s_net_manager;
}

void NetThreadManager::post_task(Task task, void* closure) {
  pthread_mutex_lock(&s_net_manager_lock);
  NetThreadManager* mgr = instance();
  mgr->m_selector.add_deferred_call(&call_task, new DPC{task, closure, mgr});
  pthread_mutex_unlock(&s_net_manager_lock);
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
  delete mgr;
  s_net_manager = nullptr;
  pthread_mutex_unlock(&s_net_manager_lock);
}

}  // namespace vorn
