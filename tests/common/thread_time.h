// What a thread of this process did with its time, from the system's own
// accounting: the time it ran, and the time it was ready to run but waited
// for a processor. On a loaded machine the second grows without bound and
// says nothing of the code under test; a check on what that code chose to do
// (work, sleep, wait for something) leaves it out, and a check for a thread
// that never rests counts it in, since such a thread is ready to run all
// along however little of a processor it gets.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace qrvqd_test {

struct ThreadTime {
  // False once the thread has gone.
  bool known = false;
  // False where the system keeps no scheduler figures: `ran` is then the
  // processor time alone, in clock ticks, and `waited` stays 0.
  bool waits_known = false;
  std::chrono::nanoseconds ran{0};
  std::chrono::nanoseconds waited{0};
  // Running or waiting for a processor.
  std::chrono::nanoseconds ready() const { return ran + waited; }
};

// Of thread `tid` of this process; 0 for the calling thread.
inline ThreadTime thread_time(pid_t tid = 0) {
  const std::string dir =
      tid == 0 ? std::string("/proc/thread-self/") : "/proc/self/task/" + std::to_string(tid) + "/";
  ThreadTime t;
  unsigned long long ran = 0, waited = 0;
  if (std::ifstream(dir + "schedstat") >> ran >> waited) {
    t.known = t.waits_known = true;
    t.ran = std::chrono::nanoseconds(ran);
    t.waited = std::chrono::nanoseconds(waited);
    return t;
  }
  // User and system time are fields 14 and 15; the fields from the third on
  // follow the name in parentheses, which may hold blanks.
  std::string line;
  if (!std::getline(std::ifstream(dir + "stat"), line)) return t;
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return t;
  std::istringstream fields(line.substr(name_end + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return t;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  t.known = true;
  t.ran = std::chrono::nanoseconds((user + system) * 1000000000ULL /
                                   static_cast<unsigned long long>(ticks > 0 ? ticks : 100));
  return t;
}

// Times a stretch of the calling thread, leaving out the time it waited for
// a processor: what remains is what the code it ran spent working or
// asleep (on a lock, a timer, another process), and what the machine took
// from the thread without a switch (interrupts, a host's other guests).
class OwnTime {
 public:
  OwnTime()
      : m_sleeps(sleeps()), m_start(thread_time()), m_wall(std::chrono::steady_clock::now()) {}
  // False where the system keeps no scheduler figures.
  bool known() const { return m_start.waits_known; }
  // Whether the thread went to sleep since construction (gave up its
  // processor to wait for something), as opposed to being only preempted.
  bool slept() const { return sleeps() != m_sleeps; }
  // Since construction. The clock is read inside the span the figures cover,
  // so a wait for a processor just outside it can only shorten the result.
  std::chrono::milliseconds elapsed() const {
    const auto wall = std::chrono::steady_clock::now() - m_wall;
    const ThreadTime now = thread_time();
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall -
                                                                 (now.waited - m_start.waited));
  }

 private:
  // The calling thread's voluntary context switches so far.
  static long sleeps() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
  }

  const long m_sleeps;
  const ThreadTime m_start;
  const std::chrono::steady_clock::time_point m_wall;
};

// The number of the system call thread `tid` of this process sleeps in; -1
// while it runs or waits for a processor, or once it has gone.
inline long blocked_in_call(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return f >> number ? number : -1;
}

// The ids of this process's threads, in order.
inline std::vector<pid_t> thread_ids() {
  std::vector<pid_t> ids;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return ids;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  ::closedir(d);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The threads in `after` that are not in `before` (both in order).
inline std::vector<pid_t> new_threads(const std::vector<pid_t>& before,
                                      const std::vector<pid_t>& after) {
  std::vector<pid_t> fresh;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(fresh));
  return fresh;
}

}  // namespace qrvqd_test
