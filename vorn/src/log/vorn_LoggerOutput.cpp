// The log's output: the lock that serialises its writes within the process,
// the records held back while a thread holds the logger's lock, and the
// writes themselves, which in a family of processes made by fork without
// exec take turns on each output the family shares.
//
// A process that never forked writes as it always did: one write call per
// piece, no other system call. Once it has forked, it and every process
// forked from it know which output the descriptor is (its device and inode,
// so that a pipe, socket or terminal is the same output in every process
// that writes it; asked once per open of a log file, and for each batch
// written to a standard stream) and take that output's turn, kept in a page
// they all share: a pipe or socket takes at most PIPE_BUF bytes in one piece,
// so a line longer than what the system takes at once, or a batch of lines,
// would otherwise have another process's line cut into it. Outputs that no
// other process writes cost each other nothing. A regular file takes no
// turn: the system makes each write to it whole against another process's.
// The turns are robust: a process that dies holding one leaves it to the
// next, which starts on a line of its own if the dead one's text may have
// ended mid-line.
//
// Every process of the family waits a bounded time for a turn (a stopped
// process may hold it for good) and drops what it would have written; until
// it finds that turn free again it drops each later write at once rather
// than waiting again. A process forked without exec has no writer thread
// until it opens the log again: its statements write on the logging thread,
// so it also waits a bounded time for the output to have room, before it
// takes the turn, and to take its text; until the output has room again,
// each later statement is dropped at once.
#include <vorn/Logger.h>

#include "log/vorn_LoggerInternal.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sys/sys_internal.h"

#ifdef VORN_THREAD_SANITIZER
#include <dlfcn.h>
#endif

namespace vorn {

namespace {

using logger_detail::OutputTarget;
using logger_detail::write_all;

pthread_mutex_t s_output_lock = PTHREAD_MUTEX_INITIALIZER;

// One output's turn in the page a family of processes shares. `key` names
// the output (0: the slot is free); a slot once claimed stays with its
// output. `cut` is set while a text is being written and cleared when the
// whole text was taken (a process forked without exec, which may give up
// inside a text, sets it by each piece's last byte): found set, the output
// may end inside a line of a process that gave up or died. `dropped`
// counts what processes dropped on this output and no process has reported
// yet: one that ends first leaves its count to the next process of the
// family whose line goes through here.
struct alignas(64) Turn {
  pthread_mutex_t lock;
  std::atomic<uint64_t> key;
  std::atomic<size_t> dropped;
  int cut;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");
static_assert(std::atomic<size_t>::is_always_lock_free, "shared between processes");

// Slots are claimed without a lock over the table (a stopped process must
// not be able to hold it): each claim takes the first free slot, so the
// claimed ones always form the table's head and an output never has two.
// Outputs that find the table full share the last slot.
const int kTurns = 64;
struct FamilyPage {
  Turn turns[kTurns];
  // A write of the parent's that began before the family was made, and so
  // takes no turn, may still be under way on the output named `bare_key`
  // (set at the first fork, cleared with a wake-up when that write ends):
  // the forked processes wait for it as for a held turn.
  alignas(64) std::atomic<uint32_t> bare;
  std::atomic<uint64_t> bare_key;
  pid_t bare_pid;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "a futex word");

// Made before the process's first fork, and used once it has forked.
FamilyPage* s_family_page = nullptr;
std::atomic<FamilyPage*> s_family{nullptr};
// This process was forked without exec (set on its only thread).
bool s_forked = false;
// The descriptor a write found before the family was made goes to while it
// is under way (-1: none), for the first fork to find.
std::atomic<int> s_bare_fd{-1};

// What this process knows of each turn, guarded by the output lock.
struct LocalTurn {
  // Held past the wait: until it is found free, each write is dropped at
  // once rather than waiting again.
  bool turn_stalled;
  // In a forked process: the output took nothing within the wait; until it
  // has room again, each write is dropped at once.
  bool output_stalled;
};
LocalTurn s_local[kTurns];
// The slot found last, which keeps its output: no look-up for a process
// that writes one output.
uint64_t s_last_key = 0;
int s_last_turn = -1;
// Records dropped where no turn keeps the count (a regular file, a family
// without a page), reported on this process's next batch that goes
// through. Guarded by the output lock.
size_t s_dropped = 0;

// How long a process of a family waits for a turn, and a process forked
// without exec for the output to take a piece too, unless it found either
// stalled before.
const int kWaitMs = 1000;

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

// Whether the output reports room for at least a piece by `until`, or at
// once.
bool has_room(int fd, const timespec& until, bool at_once) {
  for (;;) {
    pollfd p = {fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, at_once ? 0 : static_cast<int>(ms_until(until)));
    if (ready >= 0 || errno != EINTR) return ready == 1;
  }
}

// In a forked process: writes while the output takes text within the wait.
// A socket is written without waiting, any other descriptor once it reports
// room for at least a piece (a terminal reports room before it has room for
// a whole piece: a write there waits for its reader). `cut` says whether the
// output ends inside a line: set while a piece is being written, then by the
// piece's last byte, so that a text given up between pieces, which end at a
// line's end, or before its first, leaves no cut behind. `taken` gets the
// bytes the output took.
bool write_bounded(const OutputTarget& target, const char* data, size_t size, const timespec& until,
                   int& cut, size_t* taken) {
  const char* const start = data;
  auto gave_up = [&] {
    if (taken != nullptr) *taken = static_cast<size_t>(data - start);
    return false;
  };
  while (size > 0) {
    pollfd p = {target.fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(ms_until(until)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return gave_up();
    const size_t piece = piece_of(data, size);
    const int before = cut;
    cut = 1;
    const ssize_t n = target.socket ? ::send(target.fd, data, piece, MSG_DONTWAIT | MSG_NOSIGNAL)
                                    : ::write(target.fd, data, piece);
    if (n < 0) {
      cut = before;
      if (errno == EINTR || errno == EAGAIN) continue;
      return gave_up();
    }
    cut = n > 0 ? data[n - 1] != '\n' : before;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A 64-bit name for the output, never 0. The device is mixed in first, so
// two inodes of one device never share a name.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t output_key(const struct stat& st) {
  const uint64_t key =
      mix(mix(static_cast<uint64_t>(st.st_dev)) ^ static_cast<uint64_t>(st.st_ino));
  return key != 0 ? key : 1;
}

int find_turn(FamilyPage* family, uint64_t key) {
  if (key == s_last_key) return s_last_turn;
  int found = kTurns - 1;
  for (int i = 0; i < kTurns - 1; ++i) {
    uint64_t k = family->turns[i].key.load(std::memory_order_acquire);
    if (k == 0 && family->turns[i].key.compare_exchange_strong(k, key, std::memory_order_acq_rel))
      k = key;
    if (k == key) {
      found = i;
      break;
    }
  }
  s_last_key = key;
  s_last_turn = found;
  return found;
}

#ifdef VORN_THREAD_SANITIZER
// The turns are locks between processes, which the thread sanitizer cannot
// follow: it would have a forked process find a turn held by a thread of its
// parent at the fork. Within a process the output lock orders every write,
// so the turns' locks are taken and given back past the sanitizer's
// interceptors, in the C library itself (it does not see the timed wait
// either). Found as the library loads, before any fork.
struct TurnCalls {
  int (*trylock)(pthread_mutex_t*);
  int (*unlock)(pthread_mutex_t*);
};
template <class F>
F from_c_library(void* libc, const char* name, F fallback) {
  void* f = libc != nullptr ? ::dlsym(libc, name) : nullptr;
  return f != nullptr ? reinterpret_cast<F>(f) : fallback;
}
TurnCalls find_turn_calls() {
  void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  return {from_c_library(libc, "pthread_mutex_trylock", &::pthread_mutex_trylock),
          from_c_library(libc, "pthread_mutex_unlock", &::pthread_mutex_unlock)};
}
const TurnCalls s_turn_calls = find_turn_calls();
int try_turn(pthread_mutex_t* lock) { return s_turn_calls.trylock(lock); }
void give_turn(pthread_mutex_t* lock) { s_turn_calls.unlock(lock); }
#else
int try_turn(pthread_mutex_t* lock) { return ::pthread_mutex_trylock(lock); }
void give_turn(pthread_mutex_t* lock) { ::pthread_mutex_unlock(lock); }
#endif

// Waits for the lock until the monotonic time `until`: a step of the wall
// clock neither lengthens nor shortens the wait.
int lock_by(pthread_mutex_t* lock, const timespec& until) {
  return ::pthread_mutex_clocklock(lock, CLOCK_MONOTONIC, &until);
}

void clear_bare_write(FamilyPage& family);

// In a forked process: waits until `until` (unless the turn was found held
// before) for a write of the parent's that the family's first fork found
// under way on this output to end; false while it goes on. A parent that
// died in it leaves the output to the family, perhaps inside a line: *cut.
bool wait_for_bare_write(FamilyPage& family, uint64_t key, LocalTurn& local, const timespec& until,
                         bool* cut) {
  if (family.bare.load(std::memory_order_acquire) == 0 ||
      family.bare_key.load(std::memory_order_relaxed) != key)
    return true;
  auto writer_gone = [&] { return ::kill(family.bare_pid, 0) != 0 && errno == ESRCH; };
  while (!local.turn_stalled && family.bare.load(std::memory_order_acquire) != 0 &&
         !writer_gone()) {
    // An absolute time on the clock that does not step.
    const long rc = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&family.bare),
                              FUTEX_WAIT_BITSET, 1u, &until, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (rc != 0 && errno == ETIMEDOUT) break;
  }
  if (family.bare.load(std::memory_order_acquire) == 0) return true;
  if (writer_gone()) {
    clear_bare_write(family);
    *cut = true;
    return true;
  }
  local.turn_stalled = true;
  return false;
}

void clear_bare_write(FamilyPage& family) {
  if (family.bare.load(std::memory_order_acquire) == 0) return;
  family.bare.store(0, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&family.bare), FUTEX_WAKE, INT_MAX, nullptr,
            nullptr, 0);
}

// The end of a write found before the family was made: a fork that found it
// under way lets the forked processes go on.
void end_bare_write() {
  s_bare_fd.store(-1, std::memory_order_seq_cst);
  if (FamilyPage* family = s_family.load(std::memory_order_seq_cst)) clear_bare_write(*family);
}

// The output's turn: waited for until `until` unless it was found held
// past the wait before, then only taken when free.
bool take_turn(Turn& turn, LocalTurn& local, const timespec& until) {
  int rc = local.turn_stalled ? try_turn(&turn.lock) : lock_by(&turn.lock, until);
  if (rc == EOWNERDEAD) {
    // Its holder died, perhaps inside a write: `cut` says whether it
    // finished its piece.
    ::pthread_mutex_consistent(&turn.lock);
    rc = 0;
  }
  if (rc == EBUSY || rc == ETIMEDOUT) local.turn_stalled = true;
  if (rc != 0) return false;
  local.turn_stalled = false;
  return true;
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

bool write_all(int fd, const char* data, size_t size, size_t* taken) {
  const char* const start = data;
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // The descriptor may have been set non-blocking, by another process that
    // shares it say: it is waited for as a blocking one would be, rather
    // than the text lost.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p = {fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
        if (taken != nullptr) *taken = static_cast<size_t>(data - start);
        return false;
      }
      continue;
    }
    // Nothing taken of a piece is as good as an error: trying again would spin.
    if (n <= 0) {
      if (taken != nullptr) *taken = static_cast<size_t>(data - start);
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

OutputKind output_kind(int fd) {
  OutputKind kind;
  struct stat st;
  if (::fstat(fd, &st) != 0) return kind;
  kind.known = true;
  kind.regular = S_ISREG(st.st_mode);
  kind.socket = S_ISSOCK(st.st_mode);
  kind.key = output_key(st);
  return kind;
}

OutputTarget output_target(int fd, const OutputKind& known) {
  OutputTarget target;
  target.fd = fd;
  FamilyPage* family = s_family.load(std::memory_order_acquire);
  if (family == nullptr) {
    target.bare = true;
    return target;
  }
  const OutputKind kind = known.known ? known : output_kind(fd);
  // A descriptor that cannot be asked fails its write as well.
  if (!kind.known || kind.regular) return target;
  target.socket = kind.socket;
  target.key = kind.key;
  target.turn = find_turn(family, target.key);
  return target;
}

bool write_output(const OutputTarget& target, const char* data, size_t size, size_t* taken) {
  if (taken != nullptr) *taken = 0;
  if (target.bare) {
    // Marked before the family is looked at again, as the first fork
    // publishes the family before it looks at the mark: either this write
    // finds the family and takes turns, or the fork finds it under way.
    s_bare_fd.store(target.fd, std::memory_order_seq_cst);
    if (s_family.load(std::memory_order_seq_cst) != nullptr) {
      end_bare_write();
      return write_output(output_target(target.fd), data, size, taken);
    }
    const bool whole = write_all(target.fd, data, size, taken);
    end_bare_write();
    return whole;
  }
  if (target.turn < 0) return write_all(target.fd, data, size, taken);
  Turn& turn = s_family.load(std::memory_order_acquire)->turns[target.turn];
  LocalTurn& local = s_local[target.turn];
  timespec until = monotonic_now();
  until.tv_sec += kWaitMs / 1000;
  if (s_forked) {
    // Room first, then the turn: a forked process does not hold a turn
    // while it waits for a reader to make room, except inside a text longer
    // than the room it found. Until the output has room again, each line is
    // dropped at once.
    if (!has_room(target.fd, until, local.output_stalled)) {
      local.output_stalled = true;
      return false;
    }
    local.output_stalled = false;
  }
  bool bare_cut = false;
  if (s_forked && !wait_for_bare_write(*s_family.load(std::memory_order_acquire), target.key, local,
                                       until, &bare_cut))
    return false;
  if (!take_turn(turn, local, until)) return false;
  if (bare_cut) turn.cut = 1;
  // The parent waits for its own output as long as it takes, as it does
  // outside a family; a forked process gives up within the wait.
  bool whole = true;
  if (turn.cut != 0) {
    whole = s_forked ? write_bounded(target, "\n", 1, until, turn.cut, nullptr)
                     : write_all(target.fd, "\n", 1);
    if (whole) turn.cut = 0;
  }
  if (whole) {
    if (s_forked) {
      whole = write_bounded(target, data, size, until, turn.cut, taken);
    } else {
      turn.cut = 1;
      whole = write_all(target.fd, data, size, taken);
    }
    if (whole) turn.cut = 0;
  }
  give_turn(&turn.lock);
  if (s_forked) local.output_stalled = !whole;
  return whole;
}

void count_output_drops(const OutputTarget& target, size_t records) {
  FamilyPage* family = s_family.load(std::memory_order_acquire);
  // A process that never forked keeps no count, as before families.
  if (family == nullptr && !s_forked) return;
  if (target.turn >= 0)
    family->turns[target.turn].dropped.fetch_add(records, std::memory_order_relaxed);
  else
    s_dropped = s_dropped > SIZE_MAX - records ? SIZE_MAX : s_dropped + records;
}

size_t take_output_drops(const OutputTarget& target) {
  size_t n = s_dropped;
  s_dropped = 0;
  if (target.turn >= 0) {
    const size_t turn_dropped = s_family.load(std::memory_order_acquire)
                                    ->turns[target.turn]
                                    .dropped.exchange(0, std::memory_order_relaxed);
    n = n > SIZE_MAX - turn_dropped ? SIZE_MAX : n + turn_dropped;
  }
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
  int rc = 0;
  for (int i = 0; i < kTurns && rc == 0; ++i) {
    Turn& turn = family->turns[i];
    rc = ::pthread_mutex_init(&turn.lock, &attr);
    turn.key.store(0, std::memory_order_relaxed);
    turn.dropped.store(0, std::memory_order_relaxed);
    turn.cut = 0;
  }
  ::pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    ::munmap(page, sizeof(FamilyPage));
    return;
  }
  s_family_page = family;
  // A write found before the family was made may be under way on another
  // thread, and goes on through the fork: the forked processes must not cut
  // into it. Writes from here on take turns.
  family->bare.store(1, std::memory_order_relaxed);
  family->bare_key.store(0, std::memory_order_relaxed);
  family->bare_pid = ::getpid();
  s_family.store(family, std::memory_order_seq_cst);
  const int fd = s_bare_fd.load(std::memory_order_seq_cst);
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode))
    family->bare_key.store(output_key(st), std::memory_order_relaxed);
  else
    clear_bare_write(*family);
}

void output_after_fork() {
  if (s_family_page != nullptr) s_family.store(s_family_page, std::memory_order_release);
}

// The only thread here: a write the parent's writer was making goes on in
// the parent alone, so the lock is made anew, free, and the stream it
// wrote to is this process's to close if it was replaced meanwhile. What the
// parent found of the turns and dropped is the parent's.
void output_in_forked_process() {
  ::pthread_mutex_init(&s_output_lock, nullptr);
  s_forked = true;
  for (LocalTurn& local : s_local) local = LocalTurn();
  s_dropped = 0;
  output_after_fork();
  if (g_state.retired != nullptr) fclose(g_state.retired);
  g_state.retired = nullptr;
  g_state.writing = nullptr;
}

}  // namespace logger_detail
}  // namespace vorn
