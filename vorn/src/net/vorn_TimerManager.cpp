#include <vorn/TimerManager.h>

#include <time.h>

#include <algorithm>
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

TimerManager::TimerManager()
    : m_now_ms(0), m_next_order(0), m_dispatching(false), m_mono_ms(monotonic_ms()) {
  read_clock(&m_curr_time, &m_curr_time_ms);
}

TimerManager::~TimerManager() = default;

bool TimerManager::runs_before(unsigned a, unsigned b) const {
  const Slot& x = m_slots[a];
  const Slot& y = m_slots[b];
  return x.expiry < y.expiry || (x.expiry == y.expiry && x.order > y.order);
}

void TimerManager::heap_place(unsigned pos, unsigned tid) {
  m_heap[pos] = tid;
  m_slots[tid].heap_pos = pos;
}

void TimerManager::sift_up(unsigned pos) {
  const unsigned tid = m_heap[pos];
  while (pos > 0) {
    const unsigned parent = (pos - 1) / 2;
    if (!runs_before(tid, m_heap[parent])) break;
    heap_place(pos, m_heap[parent]);
    pos = parent;
  }
  heap_place(pos, tid);
}

void TimerManager::sift_down(unsigned pos) {
  const unsigned tid = m_heap[pos];
  const unsigned n = static_cast<unsigned>(m_heap.size());
  for (;;) {
    unsigned child = 2 * pos + 1;
    if (child >= n) break;
    if (child + 1 < n && runs_before(m_heap[child + 1], m_heap[child])) ++child;
    if (!runs_before(m_heap[child], tid)) break;
    heap_place(pos, m_heap[child]);
    pos = child;
  }
  heap_place(pos, tid);
}

void TimerManager::heap_push(unsigned tid) {
  m_slots[tid].where = Where::HEAP;
  m_heap.push_back(tid);
  sift_up(static_cast<unsigned>(m_heap.size() - 1));
}

void TimerManager::heap_remove(unsigned tid) {
  const unsigned pos = m_slots[tid].heap_pos;
  const unsigned last = m_heap.back();
  m_heap.pop_back();
  if (last != tid) {
    heap_place(pos, last);
    sift_up(pos);
    sift_down(m_slots[last].heap_pos);
  }
}

int TimerManager::add_timer(unsigned time_in_msecs, TimerCB cb, void* closure, unsigned* timer_id) {
  unsigned tid;
  if (!m_free_timer_ids.empty()) {
    tid = static_cast<unsigned>(m_free_timer_ids.back());
    m_free_timer_ids.pop_back();
  } else {
    tid = static_cast<unsigned>(m_slots.size());
    m_slots.emplace_back();
  }
  Slot& slot = m_slots[tid];
  slot.expiry = m_now_ms + time_in_msecs;
  slot.order = ++m_next_order;
  slot.cb = cb;
  slot.closure = closure;
  slot.period = time_in_msecs;
  ++slot.generation;
  if (time_in_msecs == 0 && m_dispatching) {
    // Added from a callback and due at once: it runs next in this dispatch.
    slot.where = Where::DUE;
    m_due.push_back(DueRef{tid, slot.generation});
  } else {
    heap_push(tid);
  }
  *timer_id = tid;
  return 0;
}

int TimerManager::remove_timer(unsigned timer_id) {
  if (timer_id >= m_slots.size() || m_slots[timer_id].where == Where::FREE) {
    return SYS_ERROR_EINVAL;
  }
  Slot& slot = m_slots[timer_id];
  if (slot.where == Where::HEAP) {
    heap_remove(timer_id);
  } else if (slot.where == Where::PARKED) {
    for (auto it = m_parked.begin(); it != m_parked.end(); ++it) {
      if (*it == timer_id) {
        m_parked.erase(it);
        break;
      }
    }
  }
  // A DUE entry stays in m_due and is passed over: its slot no longer says DUE.
  slot.where = Where::FREE;
  m_free_timer_ids.push_back(static_cast<int>(timer_id));
  return 0;
}

unsigned TimerManager::get_next_dispatch_time_ms() const {
  if (!m_due.empty() || !m_parked.empty() || m_heap.empty()) return 0;
  const unsigned long long expiry = m_slots[m_heap.front()].expiry;
  if (expiry <= m_now_ms) return 0;
  const unsigned long long wait = expiry - m_now_ms;
  return wait > UINT_MAX ? UINT_MAX : static_cast<unsigned>(wait);
}

void TimerManager::dispatch(int time_elapsed_ms) {
  if (time_elapsed_ms < 0) {
    VORN_LOG(VORN_LOG_WARN, NetText::TIME_WENT_BACK << -static_cast<long long>(time_elapsed_ms)
                                                    << NetText::TIME_WENT_BACK_UNIT);
    time_elapsed_ms = 0;
  }
  m_now_ms += static_cast<unsigned>(time_elapsed_ms);
  if (m_heap.empty() || m_slots[m_heap.front()].expiry > m_now_ms) {
    return;
  }
  // Take every due timer out in running order, the first one last.
  const size_t first = m_due.size();
  while (!m_heap.empty() && m_slots[m_heap.front()].expiry <= m_now_ms) {
    const unsigned tid = m_heap.front();
    heap_remove(tid);
    m_slots[tid].where = Where::DUE;
    m_due.push_back(DueRef{tid, m_slots[tid].generation});
  }
  std::reverse(m_due.begin() + static_cast<std::ptrdiff_t>(first), m_due.end());
  m_dispatching = true;
  const unsigned long long orders_before = m_next_order;

  // Reinstall before calling back: a callback may add or remove any timer,
  // its own included. A timer runs at most once per dispatch: a 0 ms one
  // waits in m_parked until the dispatch ends.
  while (!m_due.empty()) {
    const DueRef ref = m_due.back();
    m_due.pop_back();
    Slot& slot = m_slots[ref.tid];
    if (slot.where != Where::DUE || slot.generation != ref.generation) continue;
    const TimerCB cb = slot.cb;
    void* const closure = slot.closure;
    if (slot.period == 0) {
      slot.where = Where::PARKED;
      m_parked.push_back(ref.tid);
    } else {
      slot.expiry = m_now_ms + slot.period;
      slot.order = ++m_next_order;
      heap_push(ref.tid);
    }
    cb(ref.tid, closure, m_curr_time, static_cast<int>(m_curr_time_ms));
  }

  // The 0 ms timers are due again at once and keep their places: those
  // added during this dispatch went to the head as they came (the last one
  // first), the others stay in the order they ran. A timer added later
  // goes before them all.
  const auto added_here = std::stable_partition(
      m_parked.begin(), m_parked.end(),
      [this, orders_before](unsigned tid) { return m_slots[tid].order > orders_before; });
  std::sort(m_parked.begin(), added_here,
            [this](unsigned a, unsigned b) { return m_slots[a].order > m_slots[b].order; });
  const unsigned long long count = m_parked.size();
  for (size_t i = 0; i < m_parked.size(); ++i) {
    Slot& slot = m_slots[m_parked[i]];
    slot.expiry = m_now_ms;
    slot.order = m_next_order + (count - i);
    heap_push(m_parked[i]);
  }
  m_next_order += count;
  m_parked.clear();
  m_dispatching = false;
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
  std::vector<unsigned> order;
  order.reserve(m_due.size() + m_parked.size() + m_heap.size());
  for (auto it = m_due.rbegin(); it != m_due.rend(); ++it) {
    const Slot& slot = m_slots[it->tid];
    if (slot.where == Where::DUE && slot.generation == it->generation) order.push_back(it->tid);
  }
  order.insert(order.end(), m_parked.begin(), m_parked.end());
  const size_t queued = order.size();
  order.insert(order.end(), m_heap.begin(), m_heap.end());
  std::sort(order.begin() + static_cast<std::ptrdiff_t>(queued), order.end(),
            [this](unsigned a, unsigned b) { return runs_before(a, b); });
  unsigned long long at = m_now_ms;
  for (unsigned tid : order) {
    const Slot& slot = m_slots[tid];
    const unsigned long long expiry = slot.expiry > at ? slot.expiry : at;
    os << tid << "/" << (expiry - at) << "/" << slot.period << "|";
    at = expiry;
  }
  return os;
}

}  // namespace vorn
