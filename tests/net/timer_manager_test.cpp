#include <vorn/Logger.h>
#include <vorn/TimerManager.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vorn::TimerManager;

struct Recorder {
  std::vector<unsigned> fired;
  TimerManager* tm = nullptr;
  std::vector<unsigned> remove_on_fire;  // ids to remove when this callback runs
};

void record(unsigned tid, void* closure, vorn::sys_time_t, int) {
  auto* r = static_cast<Recorder*>(closure);
  r->fired.push_back(tid);
  for (unsigned id : r->remove_on_fire) {
    r->tm->remove_timer(id);
  }
}

std::string state(TimerManager& tm) {
  std::ostringstream os;
  tm.print_state(os);
  return os.str();
}

TEST(TimerManager, KeepsTimersInExpiryOrderAsDeltas) {
  TimerManager tm;
  Recorder r;
  unsigned a, b, c;
  tm.add_timer(300, record, &r, &a);
  tm.add_timer(100, record, &r, &b);
  tm.add_timer(200, record, &r, &c);
  EXPECT_EQ("1/100/100|2/100/200|0/100/300|", state(tm));
  EXPECT_EQ(100u, tm.get_next_dispatch_time_ms());

  tm.dispatch(250);
  EXPECT_EQ((std::vector<unsigned>{1, 2}), r.fired);
  // 1 is due again 100 ms after now, before 0 (50 ms left) ... 0 first.
  EXPECT_EQ("0/50/300|1/50/100|2/100/200|", state(tm));
}

TEST(TimerManager, EqualExpiriesAlternate) {
  TimerManager tm;
  Recorder r;
  unsigned first, second;
  tm.add_timer(100, record, &r, &first);
  tm.add_timer(100, record, &r, &second);
  tm.dispatch(100);
  EXPECT_EQ((std::vector<unsigned>{second, first}), r.fired);
  r.fired.clear();
  tm.dispatch(100);
  EXPECT_EQ((std::vector<unsigned>{first, second}), r.fired);
}

TEST(TimerManager, MissedPeriodsAreNotMadeUp) {
  TimerManager tm;
  Recorder r;
  unsigned id;
  tm.add_timer(1, record, &r, &id);
  tm.dispatch(10000);
  EXPECT_EQ(1u, r.fired.size());
  EXPECT_EQ(1u, tm.get_next_dispatch_time_ms());
}

std::vector<std::string> g_lines;
void capture(const vorn::Logger::Message* batch, size_t count) {
  for (size_t i = 0; i < count; ++i) g_lines.push_back(batch[i].m_msg);
}

TEST(TimerManager, TimeGoingBackRunsNothing) {
  g_lines.clear();
  auto old_sink = vorn::Logger::set_log_sink(capture);
  TimerManager tm;
  Recorder r;
  unsigned id;
  tm.add_timer(0, record, &r, &id);  // would run at any dispatch that gets past the guard
  tm.remove_timer(id);
  tm.add_timer(5, record, &r, &id);
  tm.dispatch(-5);
  vorn::Logger::set_log_sink(old_sink);
  EXPECT_TRUE(r.fired.empty());
  ASSERT_EQ(1u, g_lines.size());
  EXPECT_EQ("TimerManager: Time went back by 5 ms", g_lines[0]);
  EXPECT_EQ(5u, tm.get_next_dispatch_time_ms());
}

TEST(TimerManager, IdsAreDenseAndLastReleasedIsReusedFirst) {
  TimerManager tm;
  Recorder r;
  unsigned id0, id1, id2, x, y;
  tm.add_timer(10, record, &r, &id0);
  tm.add_timer(10, record, &r, &id1);
  tm.add_timer(10, record, &r, &id2);
  EXPECT_EQ((std::vector<unsigned>{0, 1, 2}), (std::vector<unsigned>{id0, id1, id2}));
  EXPECT_EQ(0, tm.remove_timer(1));
  EXPECT_EQ(0, tm.remove_timer(2));
  tm.add_timer(10, record, &r, &x);
  tm.add_timer(10, record, &r, &y);
  EXPECT_EQ(2u, x);
  EXPECT_EQ(1u, y);
}

TEST(TimerManager, RemovingUnknownOrRemovedIdsFails) {
  TimerManager tm;
  Recorder r;
  unsigned id;
  for (int i = 0; i < 3; ++i) tm.add_timer(10, record, &r, &id);
  EXPECT_EQ(22, tm.remove_timer(7));
  EXPECT_EQ(0, tm.remove_timer(1));
  EXPECT_EQ(22, tm.remove_timer(1));
}

TEST(TimerManager, RemovalKeepsLaterExpiries) {
  TimerManager tm;
  Recorder r;
  unsigned a, b, c;
  tm.add_timer(100, record, &r, &a);
  tm.add_timer(250, record, &r, &b);
  tm.add_timer(400, record, &r, &c);
  tm.remove_timer(b);
  EXPECT_EQ("0/100/100|2/300/400|", state(tm));
  tm.dispatch(399);
  EXPECT_EQ((std::vector<unsigned>{a}), r.fired);
  tm.dispatch(1);
  EXPECT_EQ((std::vector<unsigned>{a, c}), r.fired);
}

TEST(TimerManager, CallbackRemovingItsOwnTimerEndsIt) {
  TimerManager tm;
  Recorder r;
  r.tm = &tm;
  unsigned id;
  tm.add_timer(50, record, &r, &id);
  r.remove_on_fire = {id};
  tm.dispatch(50);
  tm.dispatch(50);
  tm.dispatch(500);
  EXPECT_EQ(1u, r.fired.size());
  EXPECT_TRUE(tm.empty());
}

TEST(TimerManager, ZeroPeriodOneShotRunsOnceEvenWithNoElapsedTime) {
  TimerManager tm;
  Recorder r;
  r.tm = &tm;
  unsigned id;
  tm.add_timer(0, record, &r, &id);
  r.remove_on_fire = {id};
  tm.dispatch(0);
  EXPECT_EQ(1u, r.fired.size());
  EXPECT_TRUE(tm.empty());
}

TEST(TimerManager, NothingRunsWithoutDispatch) {
  Recorder r;
  {
    TimerManager tm;
    unsigned id;
    tm.add_timer(0, record, &r, &id);
  }
  EXPECT_TRUE(r.fired.empty());
}

TEST(TimerManager, PrintStateFormat) {
  TimerManager tm;
  Recorder r;
  unsigned id;
  // ids 0..3 issued, 1 and 2 removed: timers 0 (1000 ms) and 3 (500 ms).
  tm.add_timer(1000, record, &r, &id);
  tm.add_timer(5000, record, &r, &id);
  tm.add_timer(5000, record, &r, &id);
  tm.add_timer(1100, record, &r, &id);
  tm.remove_timer(1);
  tm.remove_timer(2);
  tm.dispatch(750);
  // timer 3 has period 1100 here; check the layout on the remaining entries
  EXPECT_EQ("0/250/1000|3/100/1100|", state(tm));
}

TEST(TimerManager, DifftimeAndSetTime) {
  EXPECT_EQ(1500, TimerManager::difftime_ms(11, 700, 10, 200));
  EXPECT_EQ(-1500, TimerManager::difftime_ms(10, 200, 11, 700));
  TimerManager tm;
  tm.set_time(100, 0);
  EXPECT_EQ(2250, tm.set_time(102, 250));
  EXPECT_EQ(102, tm.get_time());
  EXPECT_EQ(250u, tm.get_time_ms());
}

// Counts its runs; removes its own timer after `limit` of them, so a manager
// that would spin on it stops and shows how often it ran.
struct Counter {
  TimerManager* tm = nullptr;
  int runs = 0;
  int limit = 1000;
};

void count_run(unsigned tid, void* closure, vorn::sys_time_t, int) {
  auto* c = static_cast<Counter*>(closure);
  if (++c->runs == c->limit) c->tm->remove_timer(tid);
}

TEST(TimerManager, ZeroPeriodTimerRunsAtMostOncePerDispatch) {
  TimerManager tm;
  Counter zero;
  zero.tm = &tm;
  Recorder r;
  unsigned zid, other;
  tm.add_timer(0, count_run, &zero, &zid);
  tm.add_timer(5, record, &r, &other);
  tm.dispatch(0);
  EXPECT_EQ(1, zero.runs);
  EXPECT_EQ(0u, tm.get_next_dispatch_time_ms());  // due again at once
  tm.dispatch(0);
  EXPECT_EQ(2, zero.runs);
  EXPECT_TRUE(r.fired.empty());
  tm.dispatch(5);  // the due 5 ms timer behind it still runs
  EXPECT_EQ(3, zero.runs);
  EXPECT_EQ((std::vector<unsigned>{other}), r.fired);
}

TEST(TimerManager, ElapsedTimeComesFromAMonotonicClock) {
  TimerManager tm;
  Counter slow;
  slow.tm = &tm;
  unsigned id;
  tm.add_timer(10000, count_run, &slow, &id);
  // The wall clock as last seen an hour earlier than now: a jump of the wall
  // clock between two dispatches must not count as elapsed time.
  tm.set_time(tm.get_time() - 3600, tm.get_time_ms());
  tm.dispatch();
  EXPECT_EQ(0, slow.runs);
  EXPECT_GE(tm.get_next_dispatch_time_ms(), 9000u);
  EXPECT_GE(tm.get_time(), time(nullptr) - 5);  // callbacks still get the wall time

  // And set an hour ahead: no "time went back", timers keep their times.
  tm.set_time(tm.get_time() + 3600, tm.get_time_ms());
  tm.dispatch();
  EXPECT_EQ(0, slow.runs);
  EXPECT_GE(tm.get_next_dispatch_time_ms(), 9000u);

  // Time that really passes is seen.
  Counter quick;
  quick.tm = &tm;
  quick.limit = 1;
  unsigned qid;
  tm.add_timer(20, count_run, &quick, &qid);
  usleep(40 * 1000);
  tm.dispatch();
  EXPECT_EQ(1, quick.runs);
}

TEST(TimerManager, ZeroPeriodTimerAddedByTheLastCallbackRunsInTheSameDispatch) {
  TimerManager tm;
  struct Adder {
    TimerManager* tm;
    Recorder* r;
    unsigned added = 0;
  };
  Recorder r;
  Adder adder{&tm, &r};
  unsigned id;
  tm.add_timer(
      10,
      [](unsigned tid, void* closure, vorn::sys_time_t, int) {
        auto* a = static_cast<Adder*>(closure);
        a->tm->remove_timer(tid);
        a->tm->add_timer(0, record, a->r, &a->added);
      },
      &adder, &id);
  tm.dispatch(10);
  EXPECT_EQ((std::vector<unsigned>{adder.added}), r.fired);
}

TEST(TimerManager, ADueTimerRemovedAndItsIdReusedInOneDispatchRunsOnlyTheNewTimer) {
  TimerManager tm;
  Recorder victim_runs;
  Recorder reuse_runs;
  struct Remover {
    TimerManager* tm;
    unsigned victim;
    Recorder* reuse;
    unsigned reused = 99;
  };
  unsigned remover, victim;
  Remover rm{&tm, 0, &reuse_runs};
  tm.add_timer(10, record, &victim_runs, &victim);
  rm.victim = victim;
  // The later of two timers due together runs first: the remover.
  tm.add_timer(
      10,
      [](unsigned tid, void* closure, vorn::sys_time_t, int) {
        auto* x = static_cast<Remover*>(closure);
        x->tm->remove_timer(tid);
        x->tm->remove_timer(x->victim);
        x->tm->add_timer(100, record, x->reuse, &x->reused);  // takes the victim's id
      },
      &rm, &remover);
  tm.dispatch(10);
  EXPECT_EQ(victim, rm.reused);
  EXPECT_TRUE(victim_runs.fired.empty());
  EXPECT_TRUE(reuse_runs.fired.empty());
  tm.dispatch(100);
  EXPECT_EQ((std::vector<unsigned>{victim}), reuse_runs.fired);
}

// A callback that throws leaves the timers that already ran re-armed: they
// are listed, counted in the next wait and run at their next expiry.
TEST(TimerManager, TimersThatRanBeforeACallbackThrewStayArmed) {
  TimerManager tm;
  Recorder r;
  unsigned thrower, first;
  tm.add_timer(
      10, [](unsigned, void*, vorn::sys_time_t, int) { throw std::runtime_error("callback"); },
      nullptr, &thrower);
  tm.add_timer(10, record, &r, &first);  // added later: runs first
  EXPECT_THROW(tm.dispatch(10), std::runtime_error);
  EXPECT_EQ((std::vector<unsigned>{first}), r.fired);
  EXPECT_FALSE(tm.empty());
  EXPECT_EQ(10u, tm.get_next_dispatch_time_ms());
  EXPECT_EQ(std::to_string(thrower) + "/10/10|" + std::to_string(first) + "/0/10|", state(tm));
  EXPECT_EQ(0, tm.remove_timer(thrower));
  tm.dispatch(10);
  EXPECT_EQ((std::vector<unsigned>{first, first}), r.fired);
}

// The timers a throwing callback kept from running are still due: the next
// dispatch runs them even when no time has passed, and the holder is told
// not to wait; so does a 0 ms timer added after the throw.
TEST(TimerManager, TimersLeftDueByAThrowingCallbackRunAtTheNextDispatch) {
  TimerManager tm;
  Recorder r;
  unsigned left, thrower, parked, late;
  tm.add_timer(10, record, &r, &left);
  tm.add_timer(
      10, [](unsigned, void*, vorn::sys_time_t, int) { throw std::runtime_error("callback"); },
      nullptr, &thrower);
  tm.add_timer(0, record, &r, &parked);  // added last: runs first, then waits for the next dispatch
  EXPECT_THROW(tm.dispatch(10), std::runtime_error);
  EXPECT_EQ((std::vector<unsigned>{parked}), r.fired);
  EXPECT_EQ(0u, tm.get_next_dispatch_time_ms());
  tm.add_timer(0, record, &r, &late);
  r.fired.clear();
  tm.dispatch(0);
  EXPECT_EQ((std::vector<unsigned>{late, parked, left}), r.fired);
  EXPECT_EQ(0, tm.remove_timer(late));
  EXPECT_EQ(0, tm.remove_timer(parked));
  EXPECT_EQ(10u, tm.get_next_dispatch_time_ms());
}

// An ordered list of timers written as plainly as possible: the rules every
// manager must keep (expiry order, the later of equal timers first, periods
// counted from the dispatch that ran them, a 0 ms timer once per dispatch).
class ListModel {
 public:
  unsigned add(unsigned period) {
    unsigned tid;
    if (!m_free.empty()) {
      tid = m_free.back();
      m_free.pop_back();
    } else {
      tid = m_next_id++;
    }
    insert_from(0, Entry{tid, m_now + period, period, 0});
    return tid;
  }
  bool remove(unsigned tid) {
    for (size_t i = 0; i < m_list.size(); ++i) {
      if (m_list[i].tid == tid) {
        m_list.erase(m_list.begin() + static_cast<std::ptrdiff_t>(i));
        m_free.push_back(tid);
        return true;
      }
    }
    return false;
  }
  template <class Run>
  void dispatch(unsigned elapsed, Run run) {
    m_now += elapsed;
    ++m_seq;
    for (;;) {
      size_t i = 0;
      while (i < m_list.size() && due(m_list[i]) && m_list[i].ran == m_seq) ++i;
      if (i == m_list.size() || !due(m_list[i])) break;
      Entry e = m_list[i];
      m_list.erase(m_list.begin() + static_cast<std::ptrdiff_t>(i));
      e.expiry = m_now + e.period;
      e.ran = m_seq;
      insert_from(i, e);
      run(e.tid);
    }
  }
  unsigned next_wait() const {
    return m_list.empty() ? 0 : static_cast<unsigned>(effective(m_list.front()) - m_now);
  }
  std::vector<unsigned> order() const {
    std::vector<unsigned> out;
    for (const auto& e : m_list) out.push_back(e.tid);
    return out;
  }

 private:
  struct Entry {
    unsigned tid;
    unsigned long long expiry;
    unsigned period;
    unsigned long long ran;
  };
  bool due(const Entry& e) const { return e.expiry <= m_now; }
  unsigned long long effective(const Entry& e) const { return e.expiry < m_now ? m_now : e.expiry; }
  void insert_from(size_t from, const Entry& e) {
    size_t i = from;
    while (i < m_list.size() && effective(m_list[i]) < e.expiry) ++i;
    m_list.insert(m_list.begin() + static_cast<std::ptrdiff_t>(i), e);
  }
  std::vector<Entry> m_list;
  std::vector<unsigned> m_free;
  unsigned m_next_id = 0;
  unsigned long long m_now = 0;
  unsigned long long m_seq = 0;
};

// Callbacks that add and remove timers, driven by one seeded sequence per
// side: the manager and the list must run the same timers in the same order.
struct RandomActions {
  std::mt19937 rng;
  std::vector<unsigned> fired;
  std::vector<unsigned> live;
  // Hostile callbacks also throw, remove ids that are not live and note the
  // wait the holder would be told at that moment.
  bool hostile = false;
  std::vector<unsigned> waits;
  explicit RandomActions(unsigned seed) : rng(seed) {}
  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); }
  unsigned period() {
    static const unsigned periods[] = {0, 1, 2, 5, 5, 7, 10, 30};
    return periods[pick(8)];
  }
  // What a callback does: 0 nothing, 1 remove a timer, 2 add one, 3 remove
  // itself; hostile ones also 4 throw, 5 remove an id that is not live.
  unsigned action() {
    if (pick(8) < 5) return 0;
    return hostile ? pick(5) + 1 : pick(3) + 1;
  }
  // An id that names no live timer: free, never issued or just removed.
  unsigned dead_id() {
    for (;;) {
      const unsigned id = pick(static_cast<unsigned>(live.size()) + 4);
      if (std::find(live.begin(), live.end(), id) == live.end()) return id;
    }
  }
};

struct CallbackThrew {};

void forget(std::vector<unsigned>& live, unsigned tid) {
  live.erase(std::remove(live.begin(), live.end(), tid), live.end());
}

struct ManagerSide {
  TimerManager tm;
  RandomActions act;
  explicit ManagerSide(unsigned seed) : act(seed) {}
  static void run(unsigned tid, void* closure, vorn::sys_time_t, int) {
    static_cast<ManagerSide*>(closure)->ran(tid);
  }
  void add(unsigned period) {
    unsigned id;
    tm.add_timer(period, run, this, &id);
    act.live.push_back(id);
  }
  void ran(unsigned tid) {
    act.fired.push_back(tid);
    switch (act.action()) {
      case 1:
        if (!act.live.empty()) {
          const unsigned victim = act.live[act.pick(static_cast<unsigned>(act.live.size()))];
          EXPECT_EQ(0, tm.remove_timer(victim));
          forget(act.live, victim);
        }
        break;
      case 2:
        add(act.period());
        break;
      case 3:
        EXPECT_EQ(0, tm.remove_timer(tid));
        forget(act.live, tid);
        break;
      case 4:
        throw CallbackThrew();
      case 5:
        EXPECT_EQ(22, tm.remove_timer(act.dead_id()));
        break;
    }
    if (act.hostile) act.waits.push_back(tm.get_next_dispatch_time_ms());
  }
};

struct ModelSide {
  ListModel model;
  RandomActions act;
  explicit ModelSide(unsigned seed) : act(seed) {}
  void add(unsigned period) { act.live.push_back(model.add(period)); }
  void ran(unsigned tid) {
    act.fired.push_back(tid);
    switch (act.action()) {
      case 1:
        if (!act.live.empty()) {
          const unsigned victim = act.live[act.pick(static_cast<unsigned>(act.live.size()))];
          EXPECT_TRUE(model.remove(victim));
          forget(act.live, victim);
        }
        break;
      case 2:
        add(act.period());
        break;
      case 3:
        EXPECT_TRUE(model.remove(tid));
        forget(act.live, tid);
        break;
      case 4:
        throw CallbackThrew();
      case 5:
        EXPECT_FALSE(model.remove(act.dead_id()));
        break;
    }
    if (act.hostile) act.waits.push_back(model.next_wait());
  }
};

std::vector<unsigned> order_of(TimerManager& tm) {
  std::vector<unsigned> out;
  std::istringstream in(state(tm));
  std::string entry;
  while (std::getline(in, entry, '|')) out.push_back(static_cast<unsigned>(std::stoul(entry)));
  return out;
}

// `initial` timers to begin with, then `rounds` dispatches per seed.
void compare_with_list(unsigned initial, unsigned seeds, int rounds, bool hostile = false) {
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE(seed);
    ManagerSide ours(seed);
    ModelSide plain(seed);
    ours.act.hostile = plain.act.hostile = hostile;
    std::mt19937 steps(seed * 7919u);
    for (unsigned i = 0; i < initial; ++i) {
      const unsigned p = ours.act.period();
      plain.act.period();
      ours.add(p);
      plain.add(p);
    }
    for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
      const unsigned elapsed = std::uniform_int_distribution<unsigned>(0, 12)(steps);
      bool ours_threw = false, plain_threw = false;
      try {
        ours.tm.dispatch(static_cast<int>(elapsed));
      } catch (const CallbackThrew&) {
        ours_threw = true;
      }
      try {
        plain.model.dispatch(elapsed, [&](unsigned tid) { plain.ran(tid); });
      } catch (const CallbackThrew&) {
        plain_threw = true;
      }
      ASSERT_EQ(plain_threw, ours_threw) << "round " << round;
      ASSERT_EQ(plain.act.fired, ours.act.fired) << "round " << round;
      ASSERT_EQ(plain.model.order(), order_of(ours.tm)) << "round " << round;
      // Inside a callback a timer removed while due may still be counted,
      // which only wakes the holder early; it must never wait longer.
      ASSERT_EQ(plain.act.waits.size(), ours.act.waits.size()) << "round " << round;
      for (size_t k = 0; k < ours.act.waits.size(); ++k) {
        ASSERT_LE(ours.act.waits[k], plain.act.waits[k]) << "round " << round << " callback " << k;
      }
      ASSERT_EQ(plain.model.next_wait(), ours.tm.get_next_dispatch_time_ms()) << "round " << round;
      ASSERT_EQ(plain.act.live.empty(), ours.tm.empty()) << "round " << round;
      const bool remove_now = hostile && ours.act.pick(4) == 0;
      if (hostile) plain.act.pick(4);
      if (remove_now && !ours.act.live.empty()) {
        // Removed between dispatches, as a holder closing a connection does.
        const unsigned victim = ours.act.live[ours.act.pick(unsigned(ours.act.live.size()))];
        plain.act.pick(unsigned(plain.act.live.size()));
        ASSERT_EQ(0, ours.tm.remove_timer(victim));
        ASSERT_TRUE(plain.model.remove(victim));
        forget(ours.act.live, victim);
        forget(plain.act.live, victim);
      }
      if (ours.act.live.size() < 5) {
        const unsigned p = ours.act.period();
        plain.act.period();
        ours.add(p);
        plain.add(p);
      }
    }
  }
}

TEST(TimerManager, RunsTheSameTimersInTheSameOrderAsAPlainOrderedList) {
  compare_with_list(20, 200, 200);
}

// Enough timers that a dispatch finds many due at once: they are then taken
// out and put back in bulk, which must keep every rule of the list.
TEST(TimerManager, ManyDueTimersRunInTheSameOrderAsAPlainOrderedList) {
  compare_with_list(300, 20, 60);
}

// Callbacks that throw, remove ids that are not live, and ask for the next
// wait, with removals between dispatches: after a throw the timers still due
// run at the next dispatch, and the wait, the order and empty() stay true to
// the list inside callbacks as well as between dispatches.
TEST(TimerManager, HostileCallbacksKeepTheRulesOfAPlainOrderedList) {
  struct Case {
    unsigned initial, seeds;
    int rounds;
  };
  for (const Case& c : {Case{20, 200, 200}, Case{300, 20, 60}}) {
    SCOPED_TRACE(c.initial);
    compare_with_list(c.initial, c.seeds, c.rounds, true);
  }
}

}  // namespace
