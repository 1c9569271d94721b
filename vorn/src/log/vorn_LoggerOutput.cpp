// The log's output: the lock that serialises its writes within the process,
// the records held back while a thread holds the logger's lock, and the
// writes themselves, which in a family of processes made by fork without
// exec take turns through a lock the family shares.
//
// A process that never forked writes as it always did: one write call per
// piece, no other system call. Once it has forked, it and every process
// forked from it write each piece under one lock kept in a page they all
// share: a pipe or socket takes at most PIPE_BUF bytes in one piece, so a
// line longer than what the system takes at once, or a batch of lines, would
// otherwise have another process's line cut into it. The lock is robust: a
// process that dies holding it leaves it to the next one, which starts on a
// line of its own if the dead one's text may have ended mid-line.
//
// A process forked without exec has no writer thread: its statements write
// on the logging thread. It waits a bounded time for its turn and for the
// output to take its text, and drops what does not fit in that time, as the
// parent drops what its full queue refuses; until the output has room again,
// each later statement is dropped at once.
#include <vorn/Logger.h>

#include "log/vorn_LoggerInternal.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn {

namespace {

using logger_detail::write_all;

pthread_mutex_t s_output_lock = PTHREAD_MUTEX_INITIALIZER;

// The page a family of processes shares. `cut` is set while a piece is
// being written and cleared when the whole piece was taken: found set, the
// output may end inside a line of a process that gave up or died.
// `dropped` counts what forked processes dropped and no process has reported
// yet: one that ends while its output is stalled leaves its count to the
// next process of the family whose line goes through.
struct FamilyPage {
  pthread_mutex_t lock;
  int cut;
  std::atomic<size_t> dropped;
};
static_assert(std::atomic<size_t>::is_always_lock_free, "shared between processes");

// Made before the process's first fork, and used once it has forked.
FamilyPage* s_family_page = nullptr;
std::atomic<FamilyPage*> s_family{nullptr};
// This process was forked without exec (set on its only thread).
bool s_forked = false;
// In a forked process, guarded by the output lock: records its output did
// not take since the last report, and whether it was found stalled.
size_t s_dropped = 0;
bool s_stalled = false;

// How long a process forked without exec waits for its turn and for the
// output to take a piece, unless it found the output stalled before.
const int kForkedWaitMs = 1000;

thread_local int t_holds = 0;
thread_local std::vector<Logger::Message>* t_held_back = nullptr;
thread_local bool t_held_back_gone = false;

// Frees the thread's held-back records when the thread ends; records logged
// after that (from other thread-exit code) go to the sink at once.
struct HeldBackOwner {
  ~HeldBackOwner() {
    delete t_held_back;
    t_held_back = nullptr;
    t_held_back_gone = true;
  }
  void arm() {}
};
thread_local HeldBackOwner t_held_back_owner;

timespec monotonic_now() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

long ms_until(const timespec& until) {
  const timespec now = monotonic_now();
  const long ms = (until.tv_sec - now.tv_sec) * 1000 + (until.tv_nsec - now.tv_nsec) / 1000000;
  return ms > 0 ? ms : 0;
}

// The longest head of the text that the system takes in one piece and that
// ends at a line's end, where there is one: a pipe never mixes a piece of
// at most PIPE_BUF bytes with another's.
size_t piece_of(const char* data, size_t size) {
  if (size <= PIPE_BUF) return size;
  for (size_t n = PIPE_BUF; n > 0; --n)
    if (data[n - 1] == '\n') return n;
  return PIPE_BUF;
}

// In a forked process: writes while the output takes text within the wait;
// a regular file always takes it. A socket is written without waiting, any
// other descriptor once it reports room for at least a piece.
bool write_bounded(int fd, const char* data, size_t size, const timespec& until) {
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  if (known && S_ISREG(st.st_mode)) return write_all(fd, data, size);
  const bool socket = known && S_ISSOCK(st.st_mode);
  while (size > 0) {
    pollfd p = {fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(ms_until(until)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    const size_t piece = piece_of(data, size);
    const ssize_t n =
        socket ? ::send(fd, data, piece, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd, data, piece);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The family's turn. The forking parent and its threads wait for it as
// long as it takes (a running forked process holds it a bounded time, a dead
// one hands it on, a stopped one holds it until it goes on, as a stalled
// output would); a forked process waits a bounded time.
bool take_turn(FamilyPage* family, const timespec& until) {
  int rc;
  if (!s_forked) {
    rc = ::pthread_mutex_lock(&family->lock);
  } else {
    // The lock's wait reads the real-time clock; the deadline is monotonic.
    timespec real;
    ::clock_gettime(CLOCK_REALTIME, &real);
    const long ms = ms_until(until);
    real.tv_sec += ms / 1000;
    real.tv_nsec += (ms % 1000) * 1000000L;
    if (real.tv_nsec >= 1000000000L) {
      real.tv_nsec -= 1000000000L;
      ++real.tv_sec;
    }
    rc = ::pthread_mutex_timedlock(&family->lock, &real);
  }
  if (rc == EOWNERDEAD) {
    // Its holder died, perhaps inside a write: `cut` says whether it
    // finished its piece.
    ::pthread_mutex_consistent(&family->lock);
    rc = 0;
  }
  return rc == 0;
}

}  // namespace

OutputLock::OutputLock() { ::pthread_mutex_lock(&s_output_lock); }
OutputLock::~OutputLock() { ::pthread_mutex_unlock(&s_output_lock); }

namespace logger_detail {

void enter_logger_hold() { ++t_holds; }

void leave_logger_hold() {
  if (--t_holds != 0 || t_held_back == nullptr || t_held_back->empty()) return;
  std::vector<Logger::Message> records;
  records.swap(*t_held_back);
  call_sink(records.data(), records.size());
}

void call_sink(const Logger::Message* batch, size_t count) {
  if (t_holds > 0 && !t_held_back_gone) {
    if (t_held_back == nullptr) {
      t_held_back = new std::vector<Logger::Message>();
      t_held_back_owner.arm();
    }
    t_held_back->insert(t_held_back->end(), batch, batch + count);
    return;
  }
  Logger::LoggingFunction f = g_state.sink.load(std::memory_order_acquire);
  (f != nullptr ? f : log_write_default)(batch, count);
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // Nothing taken of a piece is as good as an error: trying again would spin.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool write_output(int fd, const char* data, size_t size) {
  FamilyPage* family = s_family.load(std::memory_order_acquire);
  if (family == nullptr) return write_all(fd, data, size);
  if (s_forked && s_stalled) {
    // Until the output has room again, each line is dropped at once.
    pollfd p = {fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    s_stalled = false;
  }
  timespec until = monotonic_now();
  if (s_forked) until.tv_sec += kForkedWaitMs / 1000;
  if (!take_turn(family, until)) {
    s_stalled = true;
    return false;
  }
  bool whole = true;
  if (family->cut != 0) {
    whole = s_forked ? write_bounded(fd, "\n", 1, until) : write_all(fd, "\n", 1);
  }
  if (whole) {
    family->cut = 1;
    whole = s_forked ? write_bounded(fd, data, size, until) : write_all(fd, data, size);
    if (whole) family->cut = 0;
  }
  ::pthread_mutex_unlock(&family->lock);
  if (s_forked) s_stalled = !whole;
  return whole;
}

void count_output_drops(size_t records) {
  if (!s_forked) return;
  if (FamilyPage* family = s_family.load(std::memory_order_acquire))
    family->dropped.fetch_add(records, std::memory_order_relaxed);
  else
    s_dropped = s_dropped > SIZE_MAX - records ? SIZE_MAX : s_dropped + records;
}

size_t take_output_drops() {
  size_t n = s_dropped;
  s_dropped = 0;
  if (FamilyPage* family = s_family.load(std::memory_order_acquire))
    n += family->dropped.exchange(0, std::memory_order_relaxed);
  return n;
}

void output_before_fork() {
  if (s_family_page != nullptr) return;
  void* page = ::mmap(nullptr, sizeof(FamilyPage), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  // Without the page the family writes as before: each piece at once.
  if (page == MAP_FAILED) return;
  FamilyPage* family = new (page) FamilyPage();
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  const int rc = ::pthread_mutex_init(&family->lock, &attr);
  ::pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    ::munmap(page, sizeof(FamilyPage));
    return;
  }
  family->cut = 0;
  family->dropped.store(0, std::memory_order_relaxed);
  s_family_page = family;
}

void output_after_fork() {
  if (s_family_page != nullptr) s_family.store(s_family_page, std::memory_order_release);
}

// The only thread here: a write the parent's writer was making goes on in
// the parent alone, so the lock is made anew, free, and the stream it
// wrote to is this process's to close if it was replaced meanwhile.
void output_in_forked_process() {
  ::pthread_mutex_init(&s_output_lock, nullptr);
  s_forked = true;
  s_stalled = false;
  s_dropped = 0;
  output_after_fork();
  if (g_state.retired != nullptr) fclose(g_state.retired);
  g_state.retired = nullptr;
  g_state.writing = nullptr;
}

}  // namespace logger_detail
}  // namespace vorn
