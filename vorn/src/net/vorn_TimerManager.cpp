#include <vorn/TimerManager.h>

#include <time.h>

#include <climits>
#include <cstdlib>
#include <ostream>

#include <vorn/Logger.h>
#include <vorn/sys/networking.h>

#include "net/NetTexts.h"

namespace vorn {

namespace {
void read_clock(sys_time_t* secs, unsigned* ms) {
  unsigned us = 0;
  sys_gettimeofday(secs, &us);  // on failure: -1 and 4294967295 us
  *ms = us / 1000;
}

long long monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

TimerManager::TimerManager() : m_mono_ms(monotonic_ms()), m_dispatch_seq(0) {
  read_clock(&m_curr_time, &m_curr_time_ms);
}

TimerManager::~TimerManager() = default;

TimerManager::timer_list::iterator TimerManager::insert_at(timer_list::iterator from,
                                                           unsigned period, timer_list& spare) {
  unsigned rest = period;
  auto it = from;
  for (; it != m_timers.end(); ++it) {
    if (it->relative_expiry >= rest) {
      it->relative_expiry -= rest;
      break;
    }
    rest -= it->relative_expiry;
  }
  spare.front().relative_expiry = rest;
  auto pos = spare.begin();
  m_timers.splice(it, spare, pos);
  return pos;
}

int TimerManager::add_timer(unsigned time_in_msecs, TimerCB cb, void* closure, unsigned* timer_id) {
  unsigned tid;
  if (!m_free_timer_ids.empty()) {
    tid = static_cast<unsigned>(m_free_timer_ids.back());
    m_free_timer_ids.pop_back();
  } else {
    tid = static_cast<unsigned>(m_timers_by_id.size());
    m_timers_by_id.push_back(m_timers.end());
    m_run_seq.push_back(0);
  }
  m_run_seq[tid] = 0;
  timer_list spare;
  spare.push_back(TimerEntry{tid, time_in_msecs, 0, cb, closure});
  m_timers_by_id[tid] = insert_at(m_timers.begin(), time_in_msecs, spare);
  *timer_id = tid;
  return 0;
}

int TimerManager::remove_timer(unsigned timer_id) {
  if (timer_id >= m_timers_by_id.size() || m_timers_by_id[timer_id] == m_timers.end()) {
    return SYS_ERROR_EINVAL;
  }
  auto it = m_timers_by_id[timer_id];
  auto next = std::next(it);
  if (next != m_timers.end()) {
    next->relative_expiry += it->relative_expiry;
  }
  m_timers.erase(it);
  m_timers_by_id[timer_id] = m_timers.end();
  m_free_timer_ids.push_back(static_cast<int>(timer_id));
  return 0;
}

void TimerManager::reinstall_timer(timer_list::iterator it) {
  // The entry is expired (relative 0): detaching it moves nothing else.
  auto next = std::next(it);
  timer_list spare;
  spare.splice(spare.begin(), m_timers, it);
  m_timers_by_id[it->tid] = insert_at(next, it->actual_expiry, spare);
}

void TimerManager::dispatch(int time_elapsed_ms) {
  if (time_elapsed_ms < 0) {
    VORN_LOG(VORN_LOG_WARN, NetText::TIME_WENT_BACK << -static_cast<long long>(time_elapsed_ms)
                                                    << NetText::TIME_WENT_BACK_UNIT);
    time_elapsed_ms = 0;
  }
  if (m_timers.empty()) {
    return;
  }
  unsigned rest = static_cast<unsigned>(time_elapsed_ms);
  for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
    if (rest >= it->relative_expiry) {
      rest -= it->relative_expiry;
      it->relative_expiry = 0;
    } else {
      it->relative_expiry -= rest;
      break;
    }
  }
  // Reinstall before calling back, and read the list afresh after every
  // callback: a callback may add or remove any timer, its own included.
  // Due timers stand at the front with relative expiry 0; one that already
  // ran in this dispatch (a 0 ms timer comes straight back there) is passed
  // over, so a dispatch always ends.
  const unsigned long long seq = ++m_dispatch_seq;
  for (;;) {
    auto it = m_timers.begin();
    while (it != m_timers.end() && it->relative_expiry == 0 && m_run_seq[it->tid] == seq) ++it;
    if (it == m_timers.end() || it->relative_expiry != 0) break;
    const TimerEntry entry = *it;
    m_run_seq[entry.tid] = seq;
    reinstall_timer(it);
    entry.func_cb(entry.tid, entry.closure, m_curr_time, static_cast<int>(m_curr_time_ms));
  }
}

void TimerManager::dispatch() {
  sys_time_t secs;
  unsigned ms;
  read_clock(&secs, &ms);
  set_time(secs, ms);  // the wall time handed to callbacks
  const long long now = monotonic_ms();
  const long long elapsed = now - m_mono_ms;
  m_mono_ms = now;
  dispatch(static_cast<int>(elapsed < 0 ? 0 : (elapsed > INT_MAX ? INT_MAX : elapsed)));
}

int TimerManager::set_time(sys_time_t curr, unsigned curr_ms) {
  const int elapsed = difftime_ms(curr, curr_ms, m_curr_time, m_curr_time_ms);
  m_curr_time = curr;
  m_curr_time_ms = curr_ms;
  return elapsed;
}

int TimerManager::difftime_ms(sys_time_t curr, unsigned curr_ms, sys_time_t prev,
                              unsigned prev_ms) {
  const long long diff = (static_cast<long long>(curr) - static_cast<long long>(prev)) * 1000 +
                         (static_cast<long long>(curr_ms) - static_cast<long long>(prev_ms));
  return static_cast<int>(diff);
}

std::ostream& TimerManager::print_state(std::ostream& os) {
  for (const auto& e : m_timers) {
    os << e.tid << "/" << e.relative_expiry << "/" << e.actual_expiry << "|";
  }
  return os;
}

}  // namespace vorn
