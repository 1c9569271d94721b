// Periodic millisecond timers kept in expiry order, run by their holder.
//
// Every event loop holds one manager: it bounds its readiness wait by
// get_next_dispatch_time_ms() and calls dispatch() after each wait; the
// callbacks then run on the loop's thread. The manager has no thread or lock
// of its own; a timer runs again every period until it is removed, at most
// once per dispatch (a 0 ms timer is due again at the next one).
#pragma once

#include <iosfwd>
#include <vector>

#include <vorn/Export.h>
#include <vorn/sys/clock.h>

namespace vorn {

class QRVQD_API TimerManager {
 public:
  // (timer id, closure, dispatch time in seconds, millisecond part 0..999)
  typedef void (*TimerCB)(unsigned tid, void* closure, sys_time_t now, int now_ms);

  TimerManager();
  ~TimerManager();
  TimerManager(const TimerManager&) = delete;
  TimerManager& operator=(const TimerManager&) = delete;

  // Adds a timer due `time_in_msecs` from now and every period after; among
  // timers due at the same time, the one added (or run) last runs first.
  int add_timer(unsigned time_in_msecs, TimerCB cb, void* closure, unsigned* timer_id);
  // SYS_ERROR_EINVAL for an id that is not active. Allowed from a callback,
  // for any timer, its own included.
  int remove_timer(unsigned timer_id);

  void dispatch();
  void dispatch(int time_elapsed_ms);

  bool empty() const {
    return m_heap.empty() && m_due.empty() && m_parked.empty() && m_pending.empty();
  }
  // Milliseconds until the next timer is due (0 when one is due now or none is set).
  unsigned get_next_dispatch_time_ms() const;

  sys_time_t get_time() const { return m_curr_time; }
  unsigned get_time_ms() const { return m_curr_time_ms; }
  int set_time(sys_time_t curr, unsigned curr_ms);

  static int difftime_ms(sys_time_t curr, unsigned curr_ms, sys_time_t prev, unsigned prev_ms);

  // "id/ms after the previous entry/period|" per timer, in the order they run.
  std::ostream& print_state(std::ostream& os);

 private:
  enum class Where : unsigned char { FREE, HEAP, DUE, PARKED, PENDING };
  struct Slot {
    unsigned long long expiry = 0;  // on the manager's own millisecond count
    unsigned long long order = 0;   // among equal expiries the greater runs first
    TimerCB cb = nullptr;
    void* closure = nullptr;
    unsigned period = 0;
    unsigned heap_pos = 0;
    unsigned generation = 0;  // tells a reused id from the timer it replaced
    Where where = Where::FREE;
  };
  struct DueRef {
    unsigned tid;
    unsigned generation;
  };

  // Not exported, so that calls inside the library may be inlined.
  QRVQD_LOCAL bool runs_before(unsigned a, unsigned b) const;
  QRVQD_LOCAL void heap_push(unsigned tid);
  QRVQD_LOCAL void heap_remove(unsigned tid);
  QRVQD_LOCAL void sift_up(unsigned pos);
  QRVQD_LOCAL void sift_down(unsigned pos);
  QRVQD_LOCAL void heap_place(unsigned pos, unsigned tid);
  QRVQD_LOCAL void heap_rebuild();
  QRVQD_LOCAL void take_due();
  QRVQD_LOCAL void flush_pending();
  QRVQD_LOCAL void end_dispatch(unsigned long long orders_before);

  // A binary heap of ids ordered by (expiry, order): logarithmic add and
  // remove, and a dispatch that touches only the timers it runs.
  std::vector<Slot> m_slots;
  std::vector<unsigned> m_heap;
  std::vector<int> m_free_timer_ids;
  // During a dispatch: the timers due and not yet run, the next one last
  // (one added with 0 ms from a callback runs next, as it would at the
  // head of an ordered list), and the 0 ms timers that already ran, in the
  // order they ran; those go back into the heap when the dispatch ends.
  std::vector<DueRef> m_due;
  std::vector<unsigned> m_parked;
  // Periodic timers that ran in this dispatch, their next expiry and order
  // already set: they enter the heap together when the dispatch ends (one
  // rebuild when they are many), which they cannot leave before, since none
  // is due again in the same dispatch.
  std::vector<DueRef> m_pending;
  std::vector<unsigned> m_work;  // scratch of take_due()
  unsigned long long m_now_ms;
  unsigned long long m_next_order;
  bool m_dispatching;
  sys_time_t m_curr_time;
  unsigned m_curr_time_ms;
  // Monotonic milliseconds at the last dispatch(): elapsed time is measured
  // on it, so a wall clock set back or forward neither stalls nor fires timers.
  long long m_mono_ms;
};

}  // namespace vorn
