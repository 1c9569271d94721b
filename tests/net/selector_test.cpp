#include <vorn/Logger.h>
#include <vorn/Selector.h>
#include <vorn/Selector2.h>
#include <vorn/private/EpollSocketManager.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_wait.h"
#include "run_loop.h"

namespace {

using vorn::Selector2;
using vorn::sys_socket_t;
using vorn::sys_time_t;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(0, ::pipe2(fds, O_NONBLOCK));
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

struct Log {
  std::vector<std::string> events;
};

void on_read_a(sys_socket_t, sys_time_t, void* c) {
  static_cast<Log*>(c)->events.push_back("readA");
}
void on_write_a(sys_socket_t, sys_time_t, void* c) {
  static_cast<Log*>(c)->events.push_back("writeA");
}

TEST(EpollSocketManager, BothDirectionsShareOneRecordAndCountApart) {
  vorn::EpollSocketManager m;
  Pipe p;
  Log log;
  int sp[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sp));
  EXPECT_EQ(0, m.add_read_notify(sp[0], on_read_a, &log));
  EXPECT_EQ(17, m.add_read_notify(sp[0], on_read_a, &log));
  EXPECT_EQ(0, m.add_write_notify(sp[0], on_write_a, &log));
  EXPECT_EQ(1u, m.input_size());
  EXPECT_EQ(1u, m.output_size());
  ASSERT_EQ(1, ::write(sp[1], "x", 1));
  ASSERT_EQ(0, m.poll(1000));
  m.dispatch(0);
  EXPECT_EQ((std::vector<std::string>{"writeA", "readA"}), log.events);
  m.remove_read_notify(sp[0]);
  EXPECT_EQ(0u, m.input_size());
  EXPECT_TRUE(m.is_write_notify_set(sp[0]));
  m.remove_read_notify(sp[0]);  // nothing registered in that direction
  EXPECT_EQ(1u, m.output_size());
  m.remove(sp[0]);
  EXPECT_EQ(0u, m.output_size());
  m.remove(12345);  // not registered: nothing happens
  EXPECT_EQ(9, m.add_read_notify(12345, on_read_a, &log));
  EXPECT_FALSE(m.is_read_notify_set(12345));
  ::close(sp[0]);
  ::close(sp[1]);
}

struct HupCase {
  vorn::EpollSocketManager* m;
  int fd;
  bool write_removes_read;
  std::vector<std::string> seen;
};
void hup_write(sys_socket_t, sys_time_t, void* c) {
  auto* h = static_cast<HupCase*>(c);
  h->seen.push_back("write");
  if (h->write_removes_read) h->m->remove_read_notify(h->fd);
}
void hup_read(sys_socket_t, sys_time_t, void* c) {
  static_cast<HupCase*>(c)->seen.push_back("read");
}

TEST(EpollSocketManager, HangUpRunsWriteThenReadUnlessWriteRemovedRead) {
  for (bool removes : {false, true}) {
    vorn::EpollSocketManager m;
    Pipe p;
    HupCase h{&m, p.r, removes, {}};
    ASSERT_EQ(0, m.add_read_notify(p.r, hup_read, &h));
    // A read end is never writable: only the hang-up can run the write side.
    ASSERT_EQ(0, m.add_write_notify(p.r, hup_write, &h));
    ::close(p.w);
    p.w = -1;
    ASSERT_EQ(0, m.poll(1000));
    m.dispatch(0);
    if (removes) {
      EXPECT_EQ((std::vector<std::string>{"write"}), h.seen);
    } else {
      EXPECT_EQ((std::vector<std::string>{"write", "read"}), h.seen);
    }
    m.remove(p.r);
  }
}

struct Remover {
  vorn::EpollSocketManager* m;
  int other;
  int runs = 0;
};
void remove_other(sys_socket_t, sys_time_t, void* c) {
  auto* r = static_cast<Remover*>(c);
  ++r->runs;
  r->m->remove(r->other);
}

TEST(EpollSocketManager, CallbackRemovingAnotherReadyDescriptorStopsItsCallback) {
  vorn::EpollSocketManager m;
  Pipe a, b;
  Remover ra{&m, b.r}, rb{&m, a.r};
  ASSERT_EQ(0, m.add_read_notify(a.r, remove_other, &ra));
  ASSERT_EQ(0, m.add_read_notify(b.r, remove_other, &rb));
  ASSERT_EQ(1, ::write(a.w, "x", 1));
  ASSERT_EQ(1, ::write(b.w, "x", 1));
  ASSERT_EQ(0, m.poll(1000));
  m.dispatch(0);
  EXPECT_EQ(1, ra.runs + rb.runs);
}

struct Destroyer {
  vorn::EpollSocketManager* m;
  int runs = 0;
};
void destroy_manager(sys_socket_t, sys_time_t, void* c) {
  auto* d = static_cast<Destroyer*>(c);
  ++d->runs;
  delete d->m;
}

TEST(EpollSocketManager, DestroyedFromItsOwnCallbackStopsDispatch) {
  // Destroyed by one of two ready descriptors' read callbacks, or by a
  // descriptor's write callback while its read side is ready too.
  for (bool write_side : {false, true}) {
    SCOPED_TRACE(write_side ? "write callback" : "read callback");
    auto* m = new vorn::EpollSocketManager;
    Pipe a, b;
    int sp[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sp));
    Destroyer d{m};
    if (write_side) {
      ASSERT_EQ(0, m->add_read_notify(sp[0], destroy_manager, &d));
      ASSERT_EQ(0, m->add_write_notify(sp[0], destroy_manager, &d));
      ASSERT_EQ(1, ::write(sp[1], "x", 1));
    } else {
      ASSERT_EQ(0, m->add_read_notify(a.r, destroy_manager, &d));
      ASSERT_EQ(0, m->add_read_notify(b.r, destroy_manager, &d));
      ASSERT_EQ(1, ::write(a.w, "x", 1));
      ASSERT_EQ(1, ::write(b.w, "x", 1));
    }
    ASSERT_EQ(0, m->poll(1000));
    m->dispatch(0);
    EXPECT_EQ(1, d.runs);
    ::close(sp[0]);
    ::close(sp[1]);
  }
}

TEST(EpollSocketManager, EpollDescriptorIsCloseOnExec) {
  vorn::EpollSocketManager m;
  // The manager's epoll descriptor is the lowest one it opened.
  bool found = false;
  for (int fd = 3; fd < 1024; ++fd) {
    char path[64], target[256];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(path, target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (std::string(target) == "anon_inode:[eventpoll]") {
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(SelectSocketManager, RefusesOutOfRangeAndTooMany) {
  vorn::SelectSocketManager m;
  EXPECT_EQ(22, m.add_read_notify(1024, on_read_a, nullptr));
  EXPECT_EQ(22, m.add_read_notify(-1, on_read_a, nullptr));
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(0, m.add_read_notify(5, on_read_a, nullptr));
  EXPECT_EQ(24, m.add_read_notify(5, on_read_a, nullptr));
}

TEST(SelectSocketManager, RunsWriteBeforeRead) {
  vorn::SelectSocketManager m;
  int sp[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sp));
  Log log;
  ASSERT_EQ(0, m.add_read_notify(sp[0], on_read_a, &log));
  ASSERT_EQ(0, m.add_write_notify(sp[0], on_write_a, &log));
  ASSERT_EQ(1, ::write(sp[1], "x", 1));
  ASSERT_EQ(0, m.poll(1000));
  m.dispatch(0);
  EXPECT_EQ((std::vector<std::string>{"writeA", "readA"}), log.events);
  ::close(sp[0]);
  ::close(sp[1]);
}

// ---- the loop ------------------------------------------------------------------

struct ExitOnRead {
  Selector2* sel;
  int fd;
};
void exit_on_read(sys_socket_t fd, sys_time_t, void* c) {
  auto* e = static_cast<ExitOnRead*>(c);
  char b[8];
  (void)::read(fd, b, sizeof(b));
  e->sel->remove_read_notify(fd);
  e->sel->exit(5);
}
void count_call(Selector2*, void* c) { ++*static_cast<int*>(c); }

TEST(Selector2, ExitFromCallbackEndsNextDispatchAndMainLoop) {
  Selector2 sel(false);
  Pipe p;
  ExitOnRead e{&sel, p.r};
  ASSERT_EQ(0, sel.add_read_notify(p.r, exit_on_read, &e));
  ASSERT_EQ(1, ::write(p.w, "x", 1));
  int code = 0, calls = 0;
  EXPECT_EQ(0, sel.dispatch(1000, &code));
  sel.add_deferred_call(count_call, &calls);
  EXPECT_EQ(-1, sel.dispatch(-1, &code));
  EXPECT_EQ(5, code);
  EXPECT_EQ(1, calls);
  sel.exit(7);
  EXPECT_EQ(0, sel.main_loop(&code));
  EXPECT_EQ(7, code);
  EXPECT_EQ(0u, (unsigned long)sel.get_thread_owner());
  EXPECT_TRUE(sel.is_empty());
}

struct Order {
  Selector2* sel;
  std::vector<int> seen;
};
void requeue(Selector2* s, void* c);
void record_first(Selector2* s, void* c) {
  auto* o = static_cast<Order*>(c);
  o->seen.push_back(1);
  s->add_deferred_call(requeue, c);
}
void record_second(Selector2*, void* c) { static_cast<Order*>(c)->seen.push_back(2); }
void requeue(Selector2*, void* c) { static_cast<Order*>(c)->seen.push_back(3); }

TEST(Selector2, DeferredCallsRunInQueueOrderAndNestedOnesNextCycle) {
  Selector2 sel(false);
  Order o{&sel, {}};
  sel.add_deferred_call(record_first, &o);
  sel.add_deferred_call(record_second, &o);
  EXPECT_EQ(0, sel.dispatch(0, nullptr));
  EXPECT_EQ((std::vector<int>{1, 2}), o.seen);
  EXPECT_EQ(0, sel.dispatch(1000, nullptr));  // does not wait: woken by the nested call
  EXPECT_EQ((std::vector<int>{1, 2, 3}), o.seen);
}

struct Counter {
  std::atomic<int> n{0};
  Selector2* sel;
  int expected;
};
void count_and_maybe_exit(Selector2* s, void* c) {
  auto* k = static_cast<Counter*>(c);
  if (++k->n == k->expected) s->exit(0);
}

TEST(Selector2, DeferredCallsFromManyThreadsAllRunOnTheLoopThread) {
  Selector2 sel(false);
  constexpr int kThreads = 4, kEach = 2000;
  Counter c;
  c.sel = &sel;
  c.expected = kThreads * kEach;
  sel.set_thread_owner(pthread_self());
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) sel.add_deferred_call(count_and_maybe_exit, &c);
    });
  }
  int code = -1;
  EXPECT_EQ(0, sel.main_loop(&code));
  for (auto& t : producers) t.join();
  EXPECT_EQ(kThreads * kEach, c.n.load());
}

struct PingPong {
  std::mutex mu;
  std::condition_variable cv;
  long ran = 0;
};
void pong(Selector2*, void* c) {
  auto* p = static_cast<PingPong*>(c);
  std::lock_guard<std::mutex> lk(p->mu);
  ++p->ran;
  p->cv.notify_all();
}
void stop(Selector2* s, void*) { s->exit(0); }

TEST(Selector2, CallQueuedAsTheLoopGoesToWaitStillWakesIt) {
  // One call in flight at a time, the next queued the moment the last has
  // run, while the loop is on its way back into its wait. The loop has no
  // timer and no other descriptor, so a wake-up lost there leaves the call
  // waiting for good.
  Selector2 sel(false);
  PingPong p;
  std::thread loop([&sel] {
    int code = -1;
    sel.main_loop(&code);
  });
  long stuck_at = -1;
  for (long i = 1; i <= 3000 && stuck_at < 0; ++i) {
    sel.add_deferred_call(pong, &p);
    std::unique_lock<std::mutex> lk(p.mu);
    if (!p.cv.wait_for(lk, std::chrono::seconds(20), [&p, i] { return p.ran == i; })) stuck_at = i;
  }
  sel.add_deferred_call(stop, nullptr);
  loop.join();
  EXPECT_EQ(stuck_at, -1) << "call " << stuck_at << " was queued but did not run";
}

struct Sigs {
  std::vector<int> seen;
};
void on_signal(int sig, void* c) { static_cast<Sigs*>(c)->seen.push_back(sig); }

TEST(Selector2, SignalsRunOncePerNumberLowestFirst) {
  Selector2 sel(false);
  Sigs s;
  sel.set_signal_handler(on_signal, &s);
  sel.raise_signal(3);
  sel.raise_signal(3);
  sel.raise_signal(1);
  sel.raise_signal(0);
  sel.raise_signal(33);
  EXPECT_EQ(0, sel.dispatch(1000, nullptr));
  EXPECT_EQ((std::vector<int>{1, 3}), s.seen);
}

struct TimerHits {
  int hits = 0;
};
void timer_hit(unsigned, void* c, sys_time_t, int) { ++static_cast<TimerHits*>(c)->hits; }

TEST(Selector2, WaitIsBoundedByTheNextTimer) {
  Selector2 sel(false);
  TimerHits h;
  unsigned id = 0;
  ASSERT_EQ(0, sel.add_timer(10, timer_hit, &h, &id));
  EXPECT_FALSE(sel.is_empty());
  // Without the timer bound this would wait 60 s; a hang fails the test.
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (h.hits == 0 && std::chrono::steady_clock::now() < by) sel.dispatch(60000, nullptr);
  EXPECT_GE(h.hits, 1);
  EXPECT_EQ(0, sel.remove_timer(id));
  EXPECT_EQ(22, sel.remove_timer(id));
  EXPECT_TRUE(sel.is_empty());
}

struct DestructOrder {
  std::vector<std::string> seen;
};
void destruct_a(void* c) { static_cast<DestructOrder*>(c)->seen.push_back("a"); }
void destruct_b(void* c) { static_cast<DestructOrder*>(c)->seen.push_back("b"); }

TEST(Selector2, DestructCallsRunLastRegisteredFirstEvenWithATimerLeft) {
  DestructOrder d;
  {
    Selector2 sel(false);
    TimerHits h;
    unsigned id;
    sel.add_timer(1000, timer_hit, &h, &id);
    sel.at_destruct(destruct_a, &d);
    sel.at_destruct(destruct_b, &d);
  }
  EXPECT_EQ((std::vector<std::string>{"b", "a"}), d.seen);
}

TEST(Selector2, DefaultLoopIsOneObjectAndNonLocking) {
  EXPECT_EQ(Selector2::get_default(), Selector2::get_default());
  EXPECT_FALSE(Selector2::get_default()->always_locks());
  EXPECT_TRUE(vorn::Selector::get_default()->always_locks());
}

TEST(Selector2, LockingLoopAcceptsRegistrationFromAnotherThreadWhileWaiting) {
  Selector2 sel(true);
  Pipe p;
  ExitOnRead e{&sel, p.r};
  sel.set_thread_owner(pthread_self());
  std::thread other([&] {
    EXPECT_EQ(0, sel.add_read_notify(p.r, exit_on_read, &e));
    EXPECT_EQ(1, ::write(p.w, "x", 1));
  });
  int code = 0;
  EXPECT_EQ(0, sel.main_loop(&code));
  other.join();
  EXPECT_EQ(5, code);
}

// ---- a process forked without exec ------------------------------------------

// The calls of one descriptor's callback and the bytes it drained; a call
// that drains nothing ran for an event that was not this descriptor's.
struct Drained {
  int calls = 0;
  int bytes = 0;
};
void count_and_drain(sys_socket_t fd, sys_time_t, void* c) {
  Drained* d = static_cast<Drained*>(c);
  ++d->calls;
  char buf[64];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) d->bytes += static_cast<int>(n);
}

// Runs `check` in a process forked from this one and returns its exit
// status (0 when every check held), or -1 when it did not exit normally.
int in_forked_process(const std::function<int()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(check());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A process forked without exec that withdraws a registration from its copy
// of a loop and keeps running that copy: no event of the withdrawn
// descriptor reaches it (not even through a record made later in the
// withdrawn one's memory), and the loop's maker keeps its registrations.
TEST(Selector2, ForkedCopyThatWithdrawsARegistrationLeavesTheMakersAlone) {
  Selector2 sel(false);
  Pipe a, b, c;
  Drained da, db, dc;
  ASSERT_EQ(0, sel.add_read_notify(a.r, count_and_drain, &da));
  ASSERT_EQ(0, sel.add_read_notify(b.r, count_and_drain, &db));
  ASSERT_EQ(0, sel.dispatch(0, nullptr));
  const int forked = in_forked_process([&] {
    sel.remove_read_notify(a.r);
    sel.dispatch(0, nullptr);  // the end of the cycle lets the withdrawn record go
    if (sel.add_read_notify(c.r, count_and_drain, &dc) != 0) return 1;
    // Both ready before the next wait, which therefore reports both.
    if (::write(a.w, "a", 1) != 1 || ::write(b.w, "b", 1) != 1) return 2;
    if (!qrvqd_test::run_until(sel, [&] { return db.bytes == 1; })) return 3;
    if (da.calls != 0) return 4;
    if (dc.calls != 0) return 5;
    return 0;
  });
  EXPECT_EQ(0, forked) << "-1: crashed; 4: the withdrawn callback ran; 5: another one ran for it";
  // The maker's loop still hears both (a still holds the forked copy's byte).
  ASSERT_EQ(1, ::write(b.w, "b", 1));
  EXPECT_TRUE(qrvqd_test::run_until(sel, [&] { return da.bytes == 1 && db.bytes == 1; }));
  EXPECT_EQ(1, da.calls);
  EXPECT_EQ(0, dc.calls);
  sel.remove_read_notify(a.r);
  sel.remove_read_notify(b.r);
}

// A forked copy of a loop that only runs: registrations its maker changes
// meanwhile (a record given up and its memory taken by the next) reach
// neither the copy's callbacks nor freed memory there.
TEST(Selector2, ForkedCopyRunningItsLoopIgnoresTheMakersLaterChanges) {
  Selector2 sel(false);
  Pipe a, b, go;
  Drained da, db;
  ASSERT_EQ(0, sel.add_read_notify(a.r, count_and_drain, &da));
  ASSERT_EQ(0, sel.dispatch(0, nullptr));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    pollfd until_go{go.r, POLLIN, 0};
    if (::poll(&until_go, 1, 20000) != 1) ::_exit(1);
    // b is ready now, and registered only in the maker's loop.
    if (sel.dispatch(0, nullptr) != 0) ::_exit(2);
    if (da.calls != 0) ::_exit(3);
    if (::write(a.w, "a", 1) != 1) ::_exit(4);
    if (!qrvqd_test::run_until(sel, [&] { return da.bytes == 1; })) ::_exit(5);
    ::_exit(da.calls == 1 ? 0 : 6);
  }
  sel.remove_read_notify(a.r);
  ASSERT_EQ(0, sel.dispatch(0, nullptr));
  ASSERT_EQ(0, sel.add_read_notify(b.r, count_and_drain, &db));
  ASSERT_EQ(1, ::write(b.w, "b", 1));
  ASSERT_EQ(1, ::write(go.w, "g", 1));
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "the forked copy crashed";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "3, 6: a callback ran for another's event";
  EXPECT_TRUE(qrvqd_test::run_until(sel, [&] { return db.bytes == 1; }));
  EXPECT_EQ(0, da.calls);
  sel.remove_read_notify(b.r);
}

void note_signal(int sig, void* c) { *static_cast<unsigned*>(c) |= 1u << sig; }

// True when a wait of the loop, limited to the shared deadline, ended
// before that limit: only a wake-up byte waiting for the loop can end it.
bool woken_before_the_limit(Selector2& sel) {
  const auto limit = std::chrono::seconds(20);
  const auto started = std::chrono::steady_clock::now();
  const int rc = sel.dispatch(static_cast<int>(std::chrono::milliseconds(limit).count()), nullptr);
  return rc == 0 && std::chrono::steady_clock::now() - started < limit;
}

// A forked copy that runs its loop takes none of the wake-ups written for
// the loop's maker (which would leave the maker asleep with a signal or a
// deferred call waiting), and still wakes for what was raised in the copy
// before its first wait.
TEST(Selector2, ForkedCopyRunningItsLoopLeavesTheMakersWakeUpsAlone) {
  Selector2 sel(false);
  unsigned handled = 0;
  sel.set_signal_handler(note_signal, &handled);
  sel.raise_signal(1);  // its wake-up waits for the maker's next wait
  const int forked = in_forked_process([&] {
    sel.raise_signal(2);
    if (!woken_before_the_limit(sel)) return 1;
    return handled == (1u << 1 | 1u << 2) ? 0 : 2;
  });
  EXPECT_EQ(0, forked) << "1: the forked copy slept through its own signal";
  EXPECT_TRUE(woken_before_the_limit(sel)) << "the forked copy took the maker's wake-up";
  EXPECT_EQ(1u << 1, handled);
}

// Lowers this process's descriptor limit and takes every number still free
// under it but `spare`; returns the numbers taken, none when that failed.
std::vector<int> take_free_descriptors_but(int spare) {
  std::vector<int> taken;
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest < 0) return taken;
  taken.push_back(lowest);
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {};
  rl.rlim_cur = static_cast<rlim_t>(lowest) + 8;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return {};
  for (int fd; (fd = ::dup(lowest)) >= 0;) taken.push_back(fd);
  if (errno != EMFILE || taken.size() <= static_cast<size_t>(spare)) return {};
  for (; spare > 0; --spare) {
    ::close(taken.back());
    taken.pop_back();
  }
  return taken;
}

// A forked copy's first change of its loop while too few descriptors are
// free for a wake-up pipe and an epoll set of its own (a pipe takes two).
enum class FirstChange { withdraws, waits, registers };

// Out of descriptors, a forked copy of a loop goes on: it asks nothing of
// the epoll set and wake-up pipe it shares with the loop's maker (whose
// registrations and wake-ups stay its own), refuses what needs a set of its
// own, and moves to one at its first wait or change once descriptors are
// free again. A withdrawn record stays out of reach meanwhile.
TEST(Selector2, ForkedCopyOutOfDescriptorsLeavesTheMakersSetAloneAndMovesLater) {
  const struct {
    FirstChange change;
    const char* name;
  } kFirstChanges[] = {{FirstChange::withdraws, "withdraws a registration"},
                       {FirstChange::waits, "waits"},
                       {FirstChange::registers, "registers"}};
  for (const auto& first : kFirstChanges) {
    for (int spare : {0, 1}) {
      SCOPED_TRACE(std::string(first.name) + ", free numbers: " + std::to_string(spare));
      Selector2 sel(false);
      unsigned handled = 0;
      sel.set_signal_handler(note_signal, &handled);
      Pipe a, b, c;
      Drained da, db, dc;
      ASSERT_EQ(0, sel.add_read_notify(a.r, count_and_drain, &da));
      ASSERT_EQ(0, sel.add_read_notify(b.r, count_and_drain, &db));
      ASSERT_EQ(0, sel.dispatch(0, nullptr));
      sel.raise_signal(1);  // its wake-up waits for the maker's next wait
      const int forked = in_forked_process([&] {
        // Nothing below a PANIC is logged out of descriptors: the undefined-
        // behaviour sanitizer's check of the logger's virtual calls needs a
        // descriptor of its own (see descriptor_limit.h).
        vorn::Logger::log_level(vorn::VORN_LOG_PANIC);
        const std::vector<int> taken = take_free_descriptors_but(spare);
        if (taken.empty()) return 10;
        const auto withdraw = [&] {
          sel.remove_read_notify(a.r);
          return sel.is_read_notify_set(a.r) ? 11 : 0;
        };
        const auto wait = [&] { return sel.dispatch(0, nullptr) == EMFILE ? 0 : 12; };
        const auto register_c = [&] {
          const int rc = sel.add_read_notify(c.r, count_and_drain, &dc);
          return rc == EMFILE && !sel.is_read_notify_set(c.r) ? 0 : 13;
        };
        int failed = first.change == FirstChange::withdraws ? withdraw()
                     : first.change == FirstChange::waits   ? wait()
                                                            : register_c();
        if (failed != 0) return failed;
        // Then all of them; the withdrawn descriptor, ready, is still in the
        // shared set, naming a record that a cycle's end may free.
        if ((failed = withdraw()) != 0 || (failed = register_c()) != 0) return failed;
        if (::write(a.w, "a", 1) != 1) return 14;
        if ((failed = wait()) != 0 || (failed = wait()) != 0) return failed;
        for (int fd : taken) ::close(fd);
        if (sel.add_read_notify(c.r, count_and_drain, &dc) != 0) return 15;
        // Both ready before the next wait, which therefore reports both.
        if (::write(b.w, "b", 1) != 1 || ::write(c.w, "c", 1) != 1) return 16;
        if (!qrvqd_test::run_until(sel, [&] { return db.bytes == 1 && dc.bytes == 1; })) return 17;
        if (da.calls != 0) return 18;
        char byte;
        return ::read(a.r, &byte, 1) == 1 ? 0 : 19;  // the maker's loop must not hear it
      });
      EXPECT_EQ(0, forked) << "1: the forked copy ended itself; -1: it crashed; 12, 13: it used "
                              "the shared set; 17: its own loop does not run; 18: the withdrawn "
                              "callback ran";
      EXPECT_TRUE(woken_before_the_limit(sel)) << "the forked copy took the maker's wake-up";
      EXPECT_EQ(1u << 1, handled);
      // c is ready as well, and never was the maker's to hear.
      ASSERT_EQ(1, ::write(a.w, "a", 1));
      ASSERT_EQ(1, ::write(b.w, "b", 1));
      ASSERT_EQ(1, ::write(c.w, "c", 1));
      EXPECT_TRUE(qrvqd_test::run_until(sel, [&] { return da.bytes == 1 && db.bytes == 1; }))
          << "the forked copy withdrew the maker's registration";
      EXPECT_EQ(0, dc.calls);
      sel.remove_read_notify(a.r);
      sel.remove_read_notify(b.r);
    }
  }
}

// ---- a fork in the middle of a loop's cycle ---------------------------------

// The callback of a loop's cycle that forks.
enum class ForkFrom { timer, socket, deferred_call };

// A loop on a thread of its own that other threads keep queueing deferred
// calls on, one of whose callbacks forks now and then. Each forked process
// returns into its copy of the loop, which runs a call and a timer of its
// own and ends the process.
struct ForkingLoop {
  explicit ForkingLoop(ForkFrom f) : from(f) {}
  Selector2 sel{false};
  const ForkFrom from;
  Pipe cue;  // the socket row's cue to fork
  std::atomic<int> ran{0};
  std::atomic<int> forks{0};
  std::vector<pid_t> pids;  // the loop thread's until it is joined
  // In a forked process only.
  bool in_forked = false;
  bool own_call_ran = false;
};

void forking_loop_count(Selector2*, void* c) {
  static_cast<ForkingLoop*>(c)->ran.fetch_add(1, std::memory_order_relaxed);
}
void forking_loop_exit(Selector2* sel, void*) { sel->exit(0); }

void forked_copy_ends(unsigned, void* c, sys_time_t, int) {
  ::_exit(static_cast<ForkingLoop*>(c)->own_call_ran ? 0 : 3);
}
void forked_copy_goes_on(Selector2* sel, void* c) {
  ForkingLoop* f = static_cast<ForkingLoop*>(c);
  f->own_call_ran = true;
  // The cues are the parent's.
  if (f->from == ForkFrom::socket) sel->remove_read_notify(f->cue.r);
  unsigned id = 0;
  if (sel->add_timer(1, forked_copy_ends, f, &id) != 0) ::_exit(4);
}

// Forks; the forked process goes on in the loop once the callback returns.
void forking_loop_fork(ForkingLoop* f) {
  // A forked process runs its copy of the parent's queue too.
  if (f->in_forked) return;
  const pid_t pid = ::fork();
  if (pid < 0) return;  // shows as a fork missing
  if (pid == 0) {
    f->in_forked = true;
    f->sel.add_deferred_call(forked_copy_goes_on, f);
    return;
  }
  f->pids.push_back(pid);
  f->forks.fetch_add(1, std::memory_order_relaxed);
}

void fork_on_expiry(unsigned tid, void* c, sys_time_t, int) {
  ForkingLoop* f = static_cast<ForkingLoop*>(c);
  f->sel.remove_timer(tid);
  forking_loop_fork(f);
}
void arm_fork_timer(Selector2* sel, void* c) {
  unsigned id = 0;
  sel->add_timer(1, fork_on_expiry, c, &id);
}
void fork_on_cue(sys_socket_t fd, sys_time_t, void* c) {
  char byte;
  if (::read(fd, &byte, 1) == 1) forking_loop_fork(static_cast<ForkingLoop*>(c));
}
void fork_in_a_batch(Selector2*, void* c) { forking_loop_fork(static_cast<ForkingLoop*>(c)); }

bool wait_until(std::chrono::steady_clock::time_point by, const std::function<bool()>& done) {
  while (!done()) {
    if (!qrvqd_test::before(by)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A process forked from a callback in the middle of a cycle, which returns
// into its copy of the loop, takes nothing from the descriptors that copy
// still shares with the parent's loop: the parent's loop, woken by the
// threads' calls, runs every call queued on it, and each forked process
// runs its own loop to its end.
TEST(Selector2, ForkFromACallbackMidCycleLeavesTheParentsLoopEveryCall) {
  const struct {
    ForkFrom from;
    const char* name;
  } kRows[] = {{ForkFrom::timer, "a timer callback"},
               {ForkFrom::socket, "a descriptor's callback"},
               {ForkFrom::deferred_call, "a deferred call amid the threads' calls"}};
  constexpr int kForks = 40;
  constexpr int kProducers = 3;
  for (const auto& row : kRows) {
    SCOPED_TRACE(std::string("forked from ") + row.name);
    ForkingLoop f(row.from);
    if (row.from == ForkFrom::socket) {
      ASSERT_EQ(0, f.sel.add_read_notify(f.cue.r, fork_on_cue, &f));
    }
    std::atomic<bool> loop_ended{false};
    std::thread loop([&] {
      int code = 0;
      f.sel.main_loop(&code);
      // A forked process ends only through its own timer.
      if (f.in_forked) ::_exit(5);
      loop_ended.store(true);
    });
    // Each queues a call, then lets the loop fall asleep before the next.
    std::atomic<bool> stop{false};
    std::atomic<int> queued{0};
    std::vector<std::thread> producers;
    for (int i = 0; i < kProducers; ++i) {
      producers.emplace_back([&] {
        while (!stop.load()) {
          f.sel.add_deferred_call(forking_loop_count, &f);
          queued.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      });
    }
    for (int i = 0; i < kForks; ++i) {
      if (row.from == ForkFrom::timer) f.sel.add_deferred_call(arm_fork_timer, &f);
      if (row.from == ForkFrom::socket) {
        EXPECT_EQ(1, ::write(f.cue.w, "f", 1));
      }
      if (row.from == ForkFrom::deferred_call) f.sel.add_deferred_call(fork_in_a_batch, &f);
      std::this_thread::sleep_for(std::chrono::milliseconds(15));  // pacing, not a wait
    }
    stop.store(true);
    for (std::thread& t : producers) t.join();
    const bool all_ran = wait_until(qrvqd_test::deadline(), [&] {
      return f.forks.load() == kForks && f.ran.load() == queued.load();
    });
    EXPECT_TRUE(all_ran) << "the parent's loop made " << f.forks.load() << " of " << kForks
                         << " forks and ran " << f.ran.load() << " of " << queued.load()
                         << " calls";
    f.sel.add_deferred_call(forking_loop_exit, nullptr);
    if (!wait_until(qrvqd_test::deadline(all_ran ? 20 : 1), [&] { return loop_ended.load(); })) {
      EXPECT_TRUE(all_ran) << "the parent's loop ended neither its calls nor its exit";
      // Asleep with calls queued: a signal's wake-up byte is written always.
      const bool woken = wait_until(qrvqd_test::deadline(), [&] {
        f.sel.raise_signal(1);
        return loop_ended.load();
      });
      if (!woken) {
        std::fputs("the parent's loop does not wake\n", stderr);
        std::abort();  // rather than join a thread that never ends
      }
    }
    loop.join();
    int ended_well = 0;
    const auto by = qrvqd_test::deadline();
    for (pid_t pid : f.pids) {
      const int status = qrvqd_test::wait_or_kill_by(pid, by);
      if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) ++ended_well;
    }
    EXPECT_EQ(static_cast<int>(f.pids.size()), ended_well)
        << "forked processes that did not run their own loop to its end";
    if (row.from == ForkFrom::socket) f.sel.remove_read_notify(f.cue.r);
  }
}

// The descriptor callbacks one loop has run, and the number when the first
// of its callbacks that fork did so.
// What the forked process does next, inside the callback that forked: a
// change of its registrations moves it to a set of its own there and then.
enum class ThenInForked { nothing, registers, withdraws_the_forking_descriptor };

struct MidCycleFork {
  Selector2* sel = nullptr;
  ThenInForked then = ThenInForked::nothing;
  int own_fd = -1;  // registered by the forked process
  int calls = 0;
  int calls_at_fork = -1;
  pid_t forked = 0;  // in the parent
  bool in_forked = false;
};
void mid_cycle_ignore(sys_socket_t, sys_time_t, void*) {}
// `fd` is the descriptor whose callback forks, or -1.
void mid_cycle_fork_once(MidCycleFork* m, sys_socket_t fd) {
  if (m->calls_at_fork >= 0) return;
  m->calls_at_fork = m->calls;
  const pid_t pid = ::fork();
  if (pid > 0) m->forked = pid;
  if (pid != 0) return;
  m->in_forked = true;
  if (m->then == ThenInForked::registers &&
      m->sel->add_read_notify(m->own_fd, mid_cycle_ignore, nullptr) != 0)
    ::_exit(2);
  if (m->then == ThenInForked::withdraws_the_forking_descriptor) m->sel->remove(fd);
}
// Neither drains: its descriptor stays ready, cycle after cycle.
void mid_cycle_count(sys_socket_t, sys_time_t, void* c) { ++static_cast<MidCycleFork*>(c)->calls; }
void mid_cycle_count_or_fork(sys_socket_t fd, sys_time_t, void* c) {
  MidCycleFork* m = static_cast<MidCycleFork*>(c);
  if (m->calls_at_fork < 0) {
    mid_cycle_fork_once(m, fd);
  } else {
    ++m->calls;
  }
}
void mid_cycle_fork_on_expiry(unsigned, void* c, sys_time_t, int) {
  mid_cycle_fork_once(static_cast<MidCycleFork*>(c), -1);
}

// A process forked by one of a cycle's callbacks runs none of that cycle's
// descriptor callbacks still to come (they answer the set it shares with
// its parent, and would take the parent's bytes), while the parent runs
// them all.
TEST(Selector2, ProcessForkedMidCycleRunsNoneOfTheCyclesDescriptorCallbacksLeft) {
  enum class From { timer, other_descriptor, write_side };
  const struct {
    From from;
    ThenInForked then;
    const char* name;
  } kRows[] = {
      {From::timer, ThenInForked::nothing, "a timer callback, a descriptor ready"},
      {From::other_descriptor, ThenInForked::nothing, "one of two ready descriptors' callbacks"},
      {From::write_side, ThenInForked::nothing,
       "a descriptor's write callback, its read side ready"},
      {From::timer, ThenInForked::registers,
       "a timer callback that then registers a descriptor, a descriptor ready"},
      {From::other_descriptor, ThenInForked::withdraws_the_forking_descriptor,
       "one of two ready descriptors' callbacks, which then withdraws its descriptor"},
      {From::other_descriptor, ThenInForked::registers,
       "one of two ready descriptors' callbacks, which then registers a descriptor"},
      {From::write_side, ThenInForked::registers,
       "a descriptor's write callback that then registers a descriptor, its read side ready"}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(std::string("forked from ") + row.name);
    Selector2 sel(false);
    Pipe a, b, own;
    MidCycleFork m;
    m.sel = &sel;
    m.then = row.then;
    m.own_fd = own.r;
    int sp[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sp));
    ASSERT_EQ(1, ::write(a.w, "a", 1));
    ASSERT_EQ(1, ::write(b.w, "b", 1));
    ASSERT_EQ(1, ::write(sp[1], "s", 1));
    unsigned id = 0;
    switch (row.from) {
      case From::timer:
        ASSERT_EQ(0, sel.add_read_notify(a.r, mid_cycle_count, &m));
        ASSERT_EQ(0, sel.add_timer(1, mid_cycle_fork_on_expiry, &m, &id));
        break;
      case From::other_descriptor:
        ASSERT_EQ(0, sel.add_read_notify(a.r, mid_cycle_count_or_fork, &m));
        ASSERT_EQ(0, sel.add_read_notify(b.r, mid_cycle_count_or_fork, &m));
        break;
      case From::write_side:
        ASSERT_EQ(0, sel.add_read_notify(sp[0], mid_cycle_count, &m));
        ASSERT_EQ(0, sel.add_write_notify(sp[0], mid_cycle_count_or_fork, &m));
        break;
    }
    const bool forked = qrvqd_test::run_until(sel, [&] { return m.calls_at_fork >= 0; });
    if (m.in_forked) ::_exit(m.calls == m.calls_at_fork ? 0 : 1);
    ASSERT_TRUE(forked);
    ASSERT_GT(m.forked, 0);
    EXPECT_GT(m.calls, m.calls_at_fork) << "the parent's cycle stopped at the fork";
    const int status = qrvqd_test::wait_or_kill(m.forked, 20);
    ASSERT_TRUE(status >= 0 && WIFEXITED(status)) << "the forked process crashed or hung";
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the forked process ran a callback of its parent's set";
    if (row.from == From::timer) sel.remove_timer(id);
    sel.remove(a.r);
    sel.remove(b.r);
    sel.remove(sp[0]);
    ::close(sp[0]);
    ::close(sp[1]);
  }
}

using SelectorDeathTest = ::testing::Test;

TEST(SelectorDeathTest, DispatchFromASecondThreadAborts) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  for (bool locking : {false, true}) {
    EXPECT_DEATH(
        {
          Selector2 sel(locking);
          sel.dispatch(0, nullptr);
          std::thread t([&] { sel.dispatch(0, nullptr); });
          t.join();
        },
        "Don't call Selector::dispatch\\(\\) from multiple threads!");
  }
}

TEST(SelectorDeathTest, NonLockingLoopAbortsOnForeignTimer) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        Selector2 sel(false);
        TimerHits h;
        unsigned id;
        std::thread before([&] { sel.add_timer(1000, timer_hit, &h, &id); });  // no owner yet
        before.join();
        sel.dispatch(0, nullptr);
        std::thread t([&] { sel.add_timer(1000, timer_hit, &h, &id); });
        t.join();
      },
      "Selector::add_timer\\(\\) must be called from thread owner!");
}

// ---- adapters -------------------------------------------------------------------

struct Owner {
  int reads = 0, reads2 = 0, expiries = 0;
  void* last_closure = nullptr;
  void on_read(sys_time_t, void* c) {
    ++reads;
    last_closure = c;
  }
  void on_read2(sys_time_t, void* c) {
    ++reads2;
    last_closure = c;
  }
  void on_timer(sys_time_t, int, void* c) {
    ++expiries;
    last_closure = c;
  }
};

TEST(SelectorAdapters, SocketBindsReplacesAndRefuses) {
  Selector2 sel(false);
  Owner o;
  Selector2::Socket<Owner> none(&o, -1, &sel);
  EXPECT_EQ(22, none.set_read(&Owner::on_read, nullptr));
  Pipe p;
  Selector2::Socket<Owner> s(&o, p.r, &sel);
  p.r = -1;  // owned by the adapter now
  int tag1 = 1, tag2 = 2;
  EXPECT_EQ(0, s.set_read(&Owner::on_read, &tag1));
  EXPECT_EQ(0, s.set_read(&Owner::on_read2, &tag2));
  ASSERT_EQ(1, ::write(p.w, "x", 1));
  sel.dispatch(1000, nullptr);
  EXPECT_EQ(0, o.reads);
  EXPECT_EQ(1, o.reads2);
  EXPECT_EQ(&tag2, o.last_closure);
  // A second registration of the same direction by someone else is refused.
  Selector2::Socket<Owner> dup(&o, s, &sel);
  EXPECT_EQ(17, dup.set_read(&Owner::on_read, &tag1));
  EXPECT_FALSE(dup.is_read_set());
  EXPECT_EQ(nullptr, dup.get_read_closure());
  dup.release();
  void* back = &tag1;
  Selector2::Socket<Owner> empty(&o, -1, &sel);
  empty.clear_read(&back);
  EXPECT_EQ(nullptr, back);
  const int fd = s.release();
  EXPECT_TRUE(sel.is_empty());
  EXPECT_EQ(0, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC);  // still open
  ::close(fd);
}

TEST(SelectorAdapters, TimerRearmsToOneTimerAndNullCancels) {
  Selector2 sel(false);
  Owner o;
  Selector2::Timer<Owner> t(&o, &sel);
  EXPECT_EQ(0, t.set(1000, &Owner::on_timer, nullptr));
  EXPECT_EQ(0, t.set(1, &Owner::on_timer, &o));
  std::ostringstream os;
  sel.print_stats(os);
  const std::string stats = os.str();
  EXPECT_EQ(1, std::count(stats.begin(), stats.end(), '|')) << stats;
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (o.expiries == 0 && std::chrono::steady_clock::now() < by) sel.dispatch(50, nullptr);
  EXPECT_GE(o.expiries, 1);
  EXPECT_EQ(&o, o.last_closure);
  EXPECT_EQ(-59, t.set(1, nullptr, nullptr));
  EXPECT_FALSE(t.is_set());
  EXPECT_TRUE(sel.is_empty());
}

struct Victim {
  static int deleted;
  ~Victim() { ++deleted; }
};
int Victim::deleted = 0;

TEST(SelectorAdapters, DeferredDeleteRunsOnTheLoopAfterThePass) {
  Selector2 sel(false);
  Victim::deleted = 0;
  std::thread t([&] { sel.deferred_delete(new Victim, nullptr, __FILE__, __LINE__); });
  t.join();
  sel.deferred_delete(static_cast<Victim*>(nullptr), "none", __FILE__, __LINE__);
  EXPECT_EQ(0, Victim::deleted);
  sel.dispatch(0, nullptr);
  EXPECT_EQ(1, Victim::deleted);
}

}  // namespace
