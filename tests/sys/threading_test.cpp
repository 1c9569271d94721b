#include <vorn/sys/condition.h>
#include <vorn/sys/mutex.h>
#include <vorn/sys/threading.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "child_wait.h"
#include "sys/sys_internal.h"

using namespace vorn;

namespace {

unsigned return_param(void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

unsigned exit_with_seven(void*) { sys_thread_exit(7); }

// A handler without SA_RESTART, so that a signal really interrupts sleeps.
void on_signal(int) {}

class SignalHandlerScope {
 public:
  SignalHandlerScope() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &m_old);
  }
  ~SignalHandlerScope() { sigaction(SIGUSR1, &m_old, nullptr); }

 private:
  struct sigaction m_old;
};

struct SleepJob {
  bool complete;
  unsigned ms;
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  int result = -100;
  std::chrono::steady_clock::duration elapsed{};
};

unsigned sleep_job(void* p) {
  SleepJob* job = static_cast<SleepJob*>(p);
  auto t0 = std::chrono::steady_clock::now();
  job->started = true;
  job->result = job->complete ? sys_thread_sleep_complete(job->ms) : sys_thread_sleep(job->ms);
  job->elapsed = std::chrono::steady_clock::now() - t0;
  job->done = true;
  return 0;
}

// Runs the sleep on a thread and keeps poking it with SIGUSR1 until it ends.
void run_interrupted_sleep(SleepJob& job) {
  SignalHandlerScope handler;
  sys_thread_t t;
  ASSERT_EQ(0, sys_thread_create(&t, sleep_job, &job));
  while (!job.started) sys_thread_sleep(1);
  while (!job.done) {
    pthread_kill(t, SIGUSR1);
    sys_thread_sleep(20);
  }
  ASSERT_EQ(0, sys_thread_join(t, nullptr));
}

}  // namespace

TEST(SysThread, JoinHandsBackTheStartFunctionsFullUnsignedResult) {
  for (unsigned value : {0u, 1u, 2147483648u, 4294967295u}) {
    sys_thread_t t;
    ASSERT_EQ(0, sys_thread_create(&t, return_param,
                                   reinterpret_cast<void*>(static_cast<uintptr_t>(value))));
    unsigned code = 12345;
    ASSERT_EQ(0, sys_thread_join(t, &code));
    EXPECT_EQ(value, code);
  }
}

TEST(SysThread, JoinWithoutCodePointerDiscardsTheResult) {
  sys_thread_t t;
  ASSERT_EQ(0, sys_thread_create(&t, return_param, reinterpret_cast<void*>(uintptr_t{9})));
  EXPECT_EQ(0, sys_thread_join(t, nullptr));
}

TEST(SysThread, ThreadExitCodeReachesTheJoiner) {
  sys_thread_t t;
  ASSERT_EQ(0, sys_thread_create(&t, exit_with_seven, nullptr));
  unsigned code = 0;
  ASSERT_EQ(0, sys_thread_join(t, &code));
  EXPECT_EQ(7u, code);
}

TEST(SysThread, FailedJoinLeavesCodeAlone) {
  sys_thread_t t;
  ASSERT_EQ(0, sys_thread_create(&t, return_param, nullptr));
  ASSERT_EQ(0, sys_thread_detach(t));
  // Joining ourselves is a deadlock the platform refuses.
  unsigned code = 77;
  EXPECT_EQ(EDEADLK, sys_thread_join(pthread_self(), &code));
  EXPECT_EQ(77u, code);
}

TEST(SysThread, SetNameIsVisibleToThePlatform) {
  ASSERT_EQ(0, sys_thread_setname(pthread_self(), "sys_test_name"));
  char name[32] = {};
  ASSERT_EQ(0, pthread_getname_np(pthread_self(), name, sizeof(name)));
  EXPECT_STREQ("sys_test_name", name);
  // Linux limits names to 15 characters and says so.
  EXPECT_EQ(ERANGE, sys_thread_setname(pthread_self(), "a_name_that_is_far_too_long"));
}

TEST(SysSleep, ZeroSleepsReturnAtOnce) {
  EXPECT_EQ(0, sys_thread_sleep(0));
  EXPECT_EQ(0, sys_thread_sleep_complete(0));
}

TEST(SysSleep, SignalCutsPlainSleepShortWithEintr) {
  SleepJob job;
  job.complete = false;
  job.ms = 20000;
  run_interrupted_sleep(job);
  EXPECT_EQ(4, job.result);
  EXPECT_LT(job.elapsed, std::chrono::seconds(10));
}

TEST(SysSleep, CompleteSleepResumesAfterSignals) {
  SleepJob job;
  job.complete = true;
  job.ms = 300;
  run_interrupted_sleep(job);
  EXPECT_EQ(0, job.result);
  // The whole time is slept although signals kept arriving.
  EXPECT_GE(job.elapsed, std::chrono::milliseconds(300));
}

TEST(SysMutex, RecursiveMutexCanBeTakenTwiceByItsOwner) {
  sys_mutex_t m;
  ASSERT_EQ(0, sys_mutex_init(&m, 1));
  auto other_thread_trylock = [&m] {
    int rc = -1;
    std::thread t([&] {
      rc = pthread_mutex_trylock(&m);
      if (rc == 0) pthread_mutex_unlock(&m);
    });
    t.join();
    return rc;
  };
  ASSERT_EQ(0, pthread_mutex_lock(&m));
  ASSERT_EQ(0, pthread_mutex_lock(&m));
  EXPECT_EQ(EBUSY, other_thread_trylock());
  EXPECT_EQ(0, pthread_mutex_unlock(&m));
  // Still held once.
  EXPECT_EQ(EBUSY, other_thread_trylock());
  EXPECT_EQ(0, pthread_mutex_unlock(&m));
  EXPECT_EQ(0, other_thread_trylock());
  pthread_mutex_destroy(&m);
}

TEST(SysMutex, DefaultMutexIsNotRecursive) {
  sys_mutex_t m;
  ASSERT_EQ(0, sys_mutex_init(&m, 0));
  ASSERT_EQ(0, pthread_mutex_lock(&m));
  EXPECT_EQ(EBUSY, pthread_mutex_trylock(&m));
  EXPECT_EQ(0, pthread_mutex_unlock(&m));
  pthread_mutex_destroy(&m);
}

TEST(SysMutex, GlobalLocksNeedNoSetUpAndOnlyTheRecursiveOneNests) {
  ASSERT_EQ(0, pthread_mutex_lock(&vorn_global_lock_r));
  ASSERT_EQ(0, pthread_mutex_lock(&vorn_global_lock_r));
  EXPECT_EQ(0, pthread_mutex_unlock(&vorn_global_lock_r));
  EXPECT_EQ(0, pthread_mutex_unlock(&vorn_global_lock_r));

  ASSERT_EQ(0, pthread_mutex_lock(&vorn_global_lock));
  EXPECT_EQ(EBUSY, pthread_mutex_trylock(&vorn_global_lock));
  EXPECT_EQ(0, pthread_mutex_unlock(&vorn_global_lock));
}

namespace {

// Runs `check` in a process forked from this one, on the calling thread;
// the process ends with its result.
pid_t start_forked(const std::function<int()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(check());
  return pid;
}

// The exit status of forked process `pid`; -1 when it crashed or had not
// ended within a generous deadline, when it is killed.
int exit_status_of(pid_t pid) {
  if (pid < 0) return -1;
  const int status = qrvqd_test::wait_or_kill(pid, 30);
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// A thread that forks while it holds the framework's lock (from a callback of
// a locking loop, say) holds it in the forked process just as often, and can
// let go of it and take it again there.
TEST(SysMutex, ForkingThreadKeepsItsHoldsOfTheGlobalLockInTheForkedProcess) {
  ASSERT_EQ(0, pthread_mutex_lock(&vorn_global_lock_r));
  ASSERT_EQ(0, pthread_mutex_lock(&vorn_global_lock_r));
  const int status = exit_status_of(start_forked([] {
    if (pthread_mutex_unlock(&vorn_global_lock_r) != 0) return 2;
    if (pthread_mutex_unlock(&vorn_global_lock_r) != 0) return 3;
#if !defined(__SANITIZE_THREAD__)
    // (ThreadSanitizer reports this deliberate release of a free lock.)
    if (pthread_mutex_unlock(&vorn_global_lock_r) != EPERM) return 4;
#endif
    if (pthread_mutex_trylock(&vorn_global_lock_r) != 0) return 5;
    return pthread_mutex_unlock(&vorn_global_lock_r) == 0 ? 0 : 6;
  }));
  EXPECT_EQ(0, pthread_mutex_unlock(&vorn_global_lock_r));
  EXPECT_EQ(0, pthread_mutex_unlock(&vorn_global_lock_r));
  EXPECT_EQ(0, status) << "2, 3: a hold of its own could not be let go; 4: it held more; "
                          "5, 6: the lock was not free afterwards; -1: hung or crashed";
}

// Another thread holds the framework's lock and waits for the thread that
// forks (as a callback of a locking loop may wait for a worker): the fork
// does not wait for it for good, and the forked process finds the lock free.
TEST(SysMutex, ForkIsNotHeldUpForGoodByAThreadThatHoldsTheGlobalLockAndWaitsForIt) {
  std::atomic<bool> held{false}, forked{false}, give_up{false};
  std::thread holder([&] {
    pthread_mutex_lock(&vorn_global_lock_r);
    held = true;
    while (!forked && !give_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pthread_mutex_unlock(&vorn_global_lock_r);
  });
  while (!held) std::this_thread::yield();
  pid_t pid = -1;
  std::thread forker([&] {
    pid = start_forked([] {
      if (pthread_mutex_trylock(&vorn_global_lock_r) != 0) return 2;
      return pthread_mutex_unlock(&vorn_global_lock_r) == 0 ? 0 : 3;
    });
    forked = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!forked && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(forked) << "the fork waited for a thread that waits for it";
  give_up = true;
  forker.join();
  holder.join();
  EXPECT_EQ(0, exit_status_of(pid))
      << "2: the forked process found the lock held; 3: could not let go of it; "
         "-1: hung or crashed";
}

TEST(SysCond, TimedWaitWithoutSignalTimesOutWith110) {
  sys_mutex_t m;
  ASSERT_EQ(0, sys_mutex_init(&m, 0));
  sys_cond_t c = PTHREAD_COND_INITIALIZER;
  pthread_mutex_lock(&m);
  EXPECT_EQ(110, sys_cond_timedwait(&c, &m, 0));
  EXPECT_EQ(110, sys_cond_timedwait(&c, &m, 20));
  // The mutex is held again after the time-out.
  EXPECT_EQ(EBUSY, pthread_mutex_trylock(&m));
  pthread_mutex_unlock(&m);
  pthread_cond_destroy(&c);
  pthread_mutex_destroy(&m);
}

namespace {
struct Handshake {
  sys_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  sys_cond_t c = PTHREAD_COND_INITIALIZER;
  bool ready = false;
};

unsigned signal_ready(void* p) {
  Handshake* h = static_cast<Handshake*>(p);
  pthread_mutex_lock(&h->m);
  h->ready = true;
  pthread_cond_signal(&h->c);
  pthread_mutex_unlock(&h->m);
  return 0;
}
}  // namespace

TEST(SysCond, TimedWaitWakesWhenSignalled) {
  Handshake h;
  pthread_mutex_lock(&h.m);
  sys_thread_t t;
  ASSERT_EQ(0, sys_thread_create(&t, signal_ready, &h));
  int rc = 0;
  while (!h.ready && rc == 0) rc = sys_cond_timedwait(&h.c, &h.m, 30000);
  EXPECT_EQ(0, rc);
  EXPECT_TRUE(h.ready);
  pthread_mutex_unlock(&h.m);
  sys_thread_join(t, nullptr);
}

TEST(SysCond, DeadlineCarriesNanosecondsIntoSeconds) {
  struct Case {
    long sec, nsec;
    unsigned ms;
    long want_sec, want_nsec;
  } cases[] = {
      {100, 500000000, 999, 101, 499000000},
      {100, 0, 0, 100, 0},
      {100, 999999999, 1, 101, 999999},
      {100, 1, 1500, 101, 500000001},
      {0, 999000000, 4294967295u, 4294968, 294000000},
  };
  for (const Case& c : cases) {
    timespec now{c.sec, c.nsec};
    timespec d = sys_detail::deadline_after(now, c.ms);
    EXPECT_EQ(c.want_sec, d.tv_sec) << c.ms;
    EXPECT_EQ(c.want_nsec, d.tv_nsec) << c.ms;
  }
}
