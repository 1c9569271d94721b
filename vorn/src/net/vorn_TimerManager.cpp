#include <vorn/TimerManager.h>

#include <cstdlib>
#include <ostream>

#include <vorn/Logger.h>

namespace vorn {

namespace {
void read_clock(sys_time_t* secs, unsigned* ms)
{
    unsigned us = 0;
    sys_gettimeofday(secs, &us);  // on failure: -1 and 4294967295 us
    *ms = us / 1000;
}
}  // namespace

TimerManager::TimerManager()
{
    read_clock(&m_curr_time, &m_curr_time_ms);
}

TimerManager::~TimerManager() = default;

TimerManager::timer_list::iterator TimerManager::insert_at(timer_list::iterator from, unsigned period,
                                                           timer_list& spare)
{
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

int TimerManager::add_timer(unsigned time_in_msecs, TimerCB cb, void* closure, unsigned* timer_id)
{
    unsigned tid;
    if (!m_free_timer_ids.empty()) {
        tid = static_cast<unsigned>(m_free_timer_ids.back());
        m_free_timer_ids.pop_back();
    } else {
        tid = static_cast<unsigned>(m_timers_by_id.size());
        m_timers_by_id.push_back(m_timers.end());
    }
    timer_list spare;
    spare.push_back(TimerEntry{tid, time_in_msecs, 0, cb, closure});
    m_timers_by_id[tid] = insert_at(m_timers.begin(), time_in_msecs, spare);
    *timer_id = tid;
    return 0;
}

int TimerManager::remove_timer(unsigned timer_id)
{
    if (timer_id >= m_timers_by_id.size() || m_timers_by_id[timer_id] == m_timers.end()) {
        return 22;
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

void TimerManager::reinstall_timer(timer_list::iterator it)
{
    // The entry is expired (relative 0): detaching it moves nothing else.
    auto next = std::next(it);
    timer_list spare;
    spare.splice(spare.begin(), m_timers, it);
    m_timers_by_id[it->tid] = insert_at(next, it->actual_expiry, spare);
}

void TimerManager::dispatch(int time_elapsed_ms)
{
    if (time_elapsed_ms < 0) {
        VORN_LOG(VORN_LOG_WARN, "TimerManager: Time went back by " << -static_cast<long long>(time_elapsed_ms)
                                                                   << " ms");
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
    // Reinstall before calling back, and read the front afresh after every
    // callback: a callback may add or remove any timer, its own included.
    while (!m_timers.empty() && m_timers.front().relative_expiry == 0) {
        auto front = m_timers.begin();
        const TimerEntry entry = *front;
        reinstall_timer(front);
        entry.func_cb(entry.tid, entry.closure, m_curr_time, static_cast<int>(m_curr_time_ms));
    }
}

void TimerManager::dispatch()
{
    sys_time_t secs;
    unsigned ms;
    read_clock(&secs, &ms);
    dispatch(set_time(secs, ms));
}

int TimerManager::set_time(sys_time_t curr, unsigned curr_ms)
{
    const int elapsed = difftime_ms(curr, curr_ms, m_curr_time, m_curr_time_ms);
    m_curr_time = curr;
    m_curr_time_ms = curr_ms;
    return elapsed;
}

int TimerManager::difftime_ms(sys_time_t curr, unsigned curr_ms, sys_time_t prev, unsigned prev_ms)
{
    const long long diff = (static_cast<long long>(curr) - static_cast<long long>(prev)) * 1000 +
                           (static_cast<long long>(curr_ms) - static_cast<long long>(prev_ms));
    return static_cast<int>(diff);
}

std::ostream& TimerManager::print_state(std::ostream& os)
{
    for (const auto& e : m_timers) {
        os << e.tid << "/" << e.relative_expiry << "/" << e.actual_expiry << "|";
    }
    return os;
}

}  // namespace vorn
