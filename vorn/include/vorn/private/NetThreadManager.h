// The process-wide network thread: one background thread running one
// non-locking Selector2. Threads that run no loop of their own hand work to
// it with post_task; the task then runs on the network thread, where it may
// use the loop freely. Created by the first post_task, stopped and joined at
// process exit (or by cleanup()).
#pragma once

#include <vorn/Export.h>
#include <vorn/Selector2.h>
#include <vorn/sys/threading.h>

namespace vorn {

class QRVQD_API NetThreadManager {
 public:
  typedef void (*Task)(NetThreadManager* manager, void* closure);

  // Any thread, the network thread included; tasks run in posting order.
  static void post_task(Task task, void* closure);
  // Stops and destroys the singleton; not from the network thread.
  static void cleanup();
  // The singleton, created on first use; called with the creation lock held.
  static NetThreadManager* instance();

  Selector2& selector() { return m_selector; }

  NetThreadManager(const NetThreadManager&) = delete;
  NetThreadManager& operator=(const NetThreadManager&) = delete;

 private:
  NetThreadManager();
  ~NetThreadManager() = default;

  Selector2 m_selector;
  sys_thread_t m_thread_id;
  bool m_thread_started;
};

}  // namespace vorn
