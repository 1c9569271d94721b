// The process-wide network thread: one background thread running one
// non-locking Selector2. Threads that run no loop of their own hand work to
// it with post_task; the task then runs on the network thread, where it may
// use the loop freely. Created by the first post_task, stopped and joined at
// process exit (or by cleanup()). Higher layers keep one object of their own
// per network thread in its extension slot (the HTTP connection pool); it is
// destroyed after the thread ended and before the loop.
#pragma once

#include <vorn/Export.h>
#include <vorn/Selector2.h>
#include <vorn/sys/threading.h>

namespace vorn {

class QRVQD_API NetThreadManager {
 public:
  typedef void (*Task)(NetThreadManager* manager, void* closure);
  typedef void (*ExtensionDestroy)(void* extension);

  // Any thread, the network thread included; tasks run in posting order.
  // 0, or the error that kept the network thread from starting (the task is
  // then not queued, so no caller waits for a thread that does not exist).
  static int post_task(Task task, void* closure);
  // True on a network thread (where waiting for a posted task would hang).
  static bool on_network_thread();
  // Stops and destroys the singleton; not from the network thread.
  static void cleanup();
  // The singleton, created on first use; called with the creation lock held.
  static NetThreadManager* instance();

  Selector2& selector() { return m_selector; }
  // Network thread only (and cleanup, once the thread ended).
  void* extension() const { return m_extension; }
  // True once cleanup has begun tearing the manager down: tasks that still
  // run then (drained by the loop's destructor) must not build new state.
  bool stopping() const { return m_stopping; }
  void set_extension(void* extension, ExtensionDestroy destroy) {
    m_extension = extension;
    m_extension_destroy = destroy;
  }

  NetThreadManager(const NetThreadManager&) = delete;
  NetThreadManager& operator=(const NetThreadManager&) = delete;

 private:
  NetThreadManager();
  ~NetThreadManager() = default;

  int start_thread();

  Selector2 m_selector;
  void* m_extension;
  ExtensionDestroy m_extension_destroy;
  sys_thread_t m_thread_id;
  bool m_thread_started;
  bool m_stopping;
};

}  // namespace vorn
