#include <vorn/Logger.h>
#include <vorn/TimerManager.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <sstream>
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

}  // namespace
