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

void TimerManager::heap_rebuild() {
  const unsigned n = static_cast<unsigned>(m_heap.size());
  for (unsigned i = 0; i < n; ++i) m_slots[m_heap[i]].heap_pos = i;
  for (unsigned i = n / 2; i-- > 0;) sift_down(i);
}

void TimerManager::take_due() {
  // Count the due timers (the heap's due part is a subtree at the root),
  // giving up once taking them out one by one would cost more than one pass
  // over the whole heap.
  const size_t n = m_heap.size();
  const size_t limit = std::max<size_t>(16, n / 8);
  size_t due = 0;
  m_work.clear();
  m_work.push_back(0);
  while (!m_work.empty() && due <= limit) {
    const unsigned pos = m_work.back();
    m_work.pop_back();
    if (m_slots[m_heap[pos]].expiry > m_now_ms) continue;
    ++due;
    const size_t child = 2 * size_t(pos) + 1;
    if (child < n) m_work.push_back(static_cast<unsigned>(child));
    if (child + 1 < n) m_work.push_back(static_cast<unsigned>(child + 1));
  }
  m_work.clear();
  const size_t first = m_due.size();
  if (due <= limit) {
    while (!m_heap.empty() && m_slots[m_heap.front()].expiry <= m_now_ms) {
      const unsigned tid = m_heap.front();
      heap_remove(tid);
      m_slots[tid].where = Where::DUE;
      m_due.push_back(DueRef{tid, m_slots[tid].generation});
    }
  } else {
    // Many are due: one pass splits them from the rest, the rest is rebuilt
    // into a heap and the due ones are sorted into running order.
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      const unsigned tid = m_heap[i];
      if (m_slots[tid].expiry <= m_now_ms) {
        m_work.push_back(tid);
      } else {
        m_heap[kept++] = tid;
      }
    }
    m_heap.resize(kept);
    heap_rebuild();
    std::sort(m_work.begin(), m_work.end(),
              [this](unsigned a, unsigned b) { return runs_before(a, b); });
    for (unsigned tid : m_work) {
      m_slots[tid].where = Where::DUE;
      m_due.push_back(DueRef{tid, m_slots[tid].generation});
    }
    m_work.clear();
  }
  std::reverse(m_due.begin() + static_cast<std::ptrdiff_t>(first), m_due.end());
}

void TimerManager::flush_pending() {
  const size_t before = m_heap.size();
  for (const DueRef& ref : m_pending) {
    Slot& slot = m_slots[ref.tid];
    if (slot.where != Where::PENDING || slot.generation != ref.generation) continue;
    slot.where = Where::HEAP;
    m_heap.push_back(ref.tid);
  }
  m_pending.clear();
  const size_t added = m_heap.size() - before;
  if (added > 16 && added * 4 >= before) {
    heap_rebuild();
  } else {
    for (size_t i = before; i < m_heap.size(); ++i) {
      m_slots[m_heap[i]].heap_pos = static_cast<unsigned>(i);
      sift_up(static_cast<unsigned>(i));
    }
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
  // A DUE or PENDING entry stays in its list and is passed over: its slot no
  // longer says so.
  slot.where = Where::FREE;
  m_free_timer_ids.push_back(static_cast<int>(timer_id));
  return 0;
}

unsigned TimerManager::get_next_dispatch_time_ms() const {
  if (!m_due.empty() || !m_parked.empty()) return 0;
  bool any = !m_heap.empty();
  unsigned long long expiry = any ? m_slots[m_heap.front()].expiry : 0;
  for (const DueRef& ref : m_pending) {  // asked from a callback during a dispatch
    const Slot& slot = m_slots[ref.tid];
    if (slot.where != Where::PENDING || slot.generation != ref.generation) continue;
    if (!any || slot.expiry < expiry) expiry = slot.expiry;
    any = true;
  }
  if (!any) return 0;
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
  take_due();
  m_dispatching = true;
  const unsigned long long orders_before = m_next_order;

  // Reinstall before calling back: a callback may add or remove any timer,
  // its own included. A timer runs at most once per dispatch: a 0 ms one
  // waits in m_parked until the dispatch ends.
  try {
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
        slot.where = Where::PENDING;
        m_pending.push_back(DueRef{ref.tid, slot.generation});
      }
      cb(ref.tid, closure, m_curr_time, static_cast<int>(m_curr_time_ms));
    }
  } catch (...) {
    // The timers not reached stay due, in their order, for the next
    // dispatch; everything else is put back as a finished dispatch would.
    for (const DueRef& ref : m_due) {
      Slot& slot = m_slots[ref.tid];
      if (slot.where != Where::DUE || slot.generation != ref.generation) continue;
      slot.expiry = m_now_ms;
      slot.order = ++m_next_order;
      heap_push(ref.tid);
    }
    m_due.clear();
    end_dispatch(orders_before);
    throw;
  }
  end_dispatch(orders_before);
}

void TimerManager::end_dispatch(unsigned long long orders_before) {
  flush_pending();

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
  for (const DueRef& ref : m_pending) {
    const Slot& slot = m_slots[ref.tid];
    if (slot.where == Where::PENDING && slot.generation == ref.generation) order.push_back(ref.tid);
  }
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
