// Periodic millisecond timers kept in expiry order, run by their holder.
//
// Every event loop holds one manager: it bounds its readiness wait by
// get_next_dispatch_time_ms() and calls dispatch() after each wait; the
// callbacks then run on the loop's thread. The manager has no thread or lock
// of its own; a timer runs again every period until it is removed, at most
// once per dispatch (a 0 ms timer is due again at the next one).
#pragma once

#include <iosfwd>
#include <list>
#include <vector>

#include <vorn/Export.h>
#include <vorn/sys/clock.h>

namespace vorn {

class QRVQD_API TimerManager {
 public:
  // (timer id, closure, dispatch time in seconds, millisecond part 0..999)
  typedef void (*TimerCB)(unsigned tid, void* closure, sys_time_t now, int now_ms);

  struct TimerEntry {
    unsigned tid;
    unsigned actual_expiry;    // the period
    unsigned relative_expiry;  // from the previous entry's expiry (the first: from now)
    TimerCB func_cb;
    void* closure;
  };
  typedef std::list<TimerEntry> timer_list;

  TimerManager();
  ~TimerManager();
  TimerManager(const TimerManager&) = delete;
  TimerManager& operator=(const TimerManager&) = delete;

  int add_timer(unsigned time_in_msecs, TimerCB cb, void* closure, unsigned* timer_id);
  int remove_timer(unsigned timer_id);

  void dispatch();
  void dispatch(int time_elapsed_ms);

  bool empty() const { return m_timers.empty(); }
  unsigned get_next_dispatch_time_ms() const { return m_timers.front().relative_expiry; }

  sys_time_t get_time() const { return m_curr_time; }
  unsigned get_time_ms() const { return m_curr_time_ms; }
  int set_time(sys_time_t curr, unsigned curr_ms);

  static int difftime_ms(sys_time_t curr, unsigned curr_ms, sys_time_t prev, unsigned prev_ms);

  std::ostream& print_state(std::ostream& os);

 private:
  // Walks from `from` with the greater-or-equal rule and places `entry`
  // (already unlinked into `spare`) so that it expires `period` ms from now.
  timer_list::iterator insert_at(timer_list::iterator from, unsigned period, timer_list& spare);
  void reinstall_timer(timer_list::iterator it);

  timer_list m_timers;
  std::vector<timer_list::iterator> m_timers_by_id;
  std::vector<int> m_free_timer_ids;
  sys_time_t m_curr_time;
  unsigned m_curr_time_ms;
  // Monotonic milliseconds at the last dispatch(): elapsed time is measured
  // on it, so a wall clock set back or forward neither stalls nor fires timers.
  long long m_mono_ms;
  // Dispatches so far, and per timer id the dispatch that last ran it: a
  // timer runs at most once per dispatch, a 0 ms one included.
  unsigned long long m_dispatch_seq;
  std::vector<unsigned long long> m_run_seq;
};

}  // namespace vorn
