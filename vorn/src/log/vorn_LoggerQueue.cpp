// The logger's queue and its writer thread, and the hand-off of a statement's
// record into it.
//
// Cost per accepted statement: the text is built in a stream the thread keeps
// (no stream construction, no string copy), the record is written into a slot
// the queue keeps from earlier batches (no allocation once the slots have
// grown), and the writer is signalled only when it sleeps - while it writes a
// batch, statements just append.
//
// The writer never polls: it sleeps on the condition variable whenever it
// finds the queue empty, takes everything queued in one swap, and writes the
// batch with the queue unlocked. Only the statement that finds it asleep pays
// for the wake-up. A record seldom comes alone, so a writer that finds only a
// few queued sleeps a little longer to gather more, and the statement that
// fills the queue to the gathering mark cuts that sleep short: under a steady
// stream the writer writes a batch per gathering time (not one per handful
// of records, which would cost it more processor time than the records), the
// statements make almost no system call, and most of the queue stays free for
// the moments the host keeps the writer off a processor.
#include <vorn/Logger.h>

#include <vorn/sys/threading.h>

#include "log/vorn_LoggerInternal.h"
#include "sys/fork_locks.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <locale>
#include <new>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <pthread.h>
#include <sys/time.h>

namespace vorn {
namespace logger_detail {

namespace {

const size_t kQueueCapacity = 1024;
// A gathering writer is woken when the queue holds this many records, which
// leaves it three quarters of the queue's time to get onto a processor...
const size_t kGatherMark = kQueueCapacity / 4;
// ...and otherwise takes what came within this time. Fewer, larger batches
// cost the writer less and need it on a processor less often: on a busy host
// each wake-up is a chance to wait there for milliseconds.
const std::chrono::microseconds kGatherTime(1000);
// A slot whose text grew past this gives its memory back once written.
const size_t kKeepTextCapacity = 4096;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Statements hold the queue's lock for a copy of one record, so one that
// finds it taken by another statement tries again a few times before it
// sleeps in the kernel; sleeping there would make every unlock a system call.
// A bounded number of tries: a statement on a real-time thread that shares a
// processor with the lock's holder must not keep the holder off it.
void lock_briefly(std::mutex& m) {
  for (int tries = 0; tries < 64; ++tries) {
    if (m.try_lock()) return;
    cpu_relax();
  }
  m.lock();
}

Logger::Message drop_report(size_t dropped) {
  return Logger::Message(LogText::DROPPED + std::to_string(dropped) + "\n", VORN_LOG_ERROR,
                         kLoggerSource, __LINE__);
}

// The bounded queue and its writer. Created by the first open() and never
// freed, so a statement that has read the pointer can always use it; close()
// stops the thread and the queue then refuses records. Each writer thread
// serves one generation: an open() right after a close() starts the next
// writer while the last one may still be writing its final batch.
//
// From the moment a close stops its writer until it has written its own last
// lines and closed the file, statements are counted as dropped rather than
// handed to the sink: the writer's last batch and those lines may wait for a
// stalled output, and a statement written at once would wait with them. The
// writer's last batch reports what was dropped before it was taken, the
// close what came after that, up to its own last lines; what was dropped
// while it wrote them is reported before the next record handed to the sink
// (or by the next writer, with its first batch). One close at a time stops
// a writer: another one waits until it has ended.
class LogThread {
 public:
  LogThread() { m_logs.reserve(kQueueCapacity); }

  // Starts a writer, which writes nothing until release_new(); returns the
  // thread creation's result, and the writer's generation in *gen.
  int start(uint64_t* gen);
  // Lets the writer of generation gen, which start() made, write.
  void release_new(uint64_t gen);
  // With the logger's lock held (which guards `writer_runs`): while another
  // close stops a writer, leaves in *ended what wait_close() waits past and
  // in *stopping the thread it stops, and returns `waited`; otherwise, when
  // a writer runs, ends its generation and begins this close, leaves the
  // thread to join in *thrd (after waking it) and returns `stopped`; else
  // `none`.
  WriterStop begin_close(bool writer_runs, sys_thread_t* thrd, uint64_t* ended,
                         sys_thread_t* stopping);
  void wake_all() { m_cond.notify_all(); }
  // Waits until the close under way when begin_close() left `ended` has ended.
  void wait_close(uint64_t ended);
  // The records dropped that no writer took (0 when a writer started since
  // takes them), for the close to report.
  size_t take_close_drops();
  // Ends the close begun by begin_close().
  void end_close();
  // Reports, on this thread, what was dropped since a close took its count
  // and that no writer or close under way will report.
  void report_left_drops();
  // False when no writer runs and none is being stopped: the caller hands
  // the record to the sink, after the report of what a close left (made
  // here).
  bool write(const Logger::Message& message);
  // Around a fork: no record is half copied into the queue meanwhile.
  void lock_for_fork() { m_lock.lock(); }
  void unlock_after_fork() { m_lock.unlock(); }
  // In the forked process, which has no writer.
  void forget_writer_after_fork();
  bool write(LogLevel level, const char* base, int line, const char* text, size_t size, time_t secs,
             uint32_t usecs);

 private:
  static unsigned run(void* start);
  // Waits until the open that started the writer of generation gen has
  // chosen the output, or the generation has ended.
  void wait_for_release(uint64_t gen);
  // Under the lock, with no writer taking records: counts the record as
  // dropped while a close is under way; false when none is.
  bool drop_while_closing() {
    if (m_closing == 0) return false;
    m_dropped.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }
  // Under the lock, with no writer and no close under way: what was dropped
  // since the last count was taken, for the caller to report.
  size_t take_left_drops() {
    return m_dropped.load(std::memory_order_relaxed) != 0
               ? m_dropped.exchange(0, std::memory_order_acq_rel)
               : 0;
  }
  // Waits for records; swaps them into batch. Returns whether the writer of
  // generation gen is still wanted.
  bool read(uint64_t gen, std::vector<Logger::Message>& batch, size_t& count, size_t& overflow);
  // The next free slot, or null when the queue is full (the drop is counted).
  Logger::Message* slot();
  // Whether the caller, which has just queued a record, must wake the
  // writer: only the first record after the writer went to sleep does, and
  // the one that brings a gathering writer's queue to the mark.
  bool take_wake() {
    const bool wake =
        m_sleeping || (m_gathering && m_count.load(std::memory_order_relaxed) >= kGatherMark);
    if (wake) {
      m_sleeping = false;
      m_gathering = false;
    }
    return wake;
  }

  // Counts a record dropped without taking the lock; true when the queue is
  // full. Statements that find it full never touch the lock, so a writer
  // that comes to swap is not kept waiting by a flood of refused records.
  bool drop_when_full() {
    if (m_count.load(std::memory_order_relaxed) < kQueueCapacity) return false;
    // The first drop since the writer took the count may find it asleep on
    // an empty queue: the flood may end here, and the drop must not wait for
    // a statement that never comes to be reported.
    if (m_dropped.fetch_add(1, std::memory_order_acq_rel) == 0) wake_if_sleeping();
    // A close may have taken the last batch, and its drop count, between the
    // test above and the count: no writer would ever report this one. The
    // writer's exchange publishes the close, so the count that came after it
    // sees the writer gone, and either leaves it to whoever takes the count
    // next or reports it itself.
    if (!m_active.load(std::memory_order_acquire)) report_late_drops();
    return true;
  }
  void wake_if_sleeping() {
    lock_briefly(m_lock);
    const bool wake = take_wake();
    m_lock.unlock();
    if (wake) m_cond.notify_one();
  }
  void report_late_drops() {
    size_t n = 0;
    lock_briefly(m_lock);
    {
      std::lock_guard<std::mutex> lk(m_lock, std::adopt_lock);
      // A close under way reports the count once its writer has ended (a
      // report written here could wait for the output the writer waits
      // for); a writer started since reports it with its next batch.
      if (m_active.load(std::memory_order_relaxed) || m_closing != 0) return;
      n = m_dropped.exchange(0, std::memory_order_acq_rel);
    }
    report(n);
  }
  static void report(size_t n) {
    if (n == 0 || !Logger::pass_minimum_log_setting_p(VORN_LOG_ERROR)) return;
    Logger::Message m = drop_report(n);
    call_sink(&m, 1);
  }

  // Guarded by m_lock (m_count is also read unlocked by drop_when_full).
  std::atomic<bool> m_active{false};  // a writer runs and takes records
  uint64_t m_gen = 0;                 // generation of the wanted writer
  uint64_t m_held = 0;                // generation whose writer waits for its open
  unsigned m_closing = 0;             // a close has stopped a writer and not ended
  uint64_t m_closes_ended = 0;        // closes that stopped a writer and ended
  sys_thread_t m_stopping{};          // the writer the close under way stops, until it ends
  bool m_sleeping = false;            // the writer waits, and nobody woke it yet
  bool m_gathering = false;           // the writer waits for the mark or its time
  size_t m_overflow = 0;
  std::atomic<size_t> m_count{0};    // records in m_logs; slots beyond keep their memory
  std::atomic<size_t> m_dropped{0};  // refused without the lock, since the last batch
  std::vector<Logger::Message> m_logs;
  std::mutex m_lock;
  std::condition_variable m_cond;
  // Closes waiting for the one under way to end (never the writer, which
  // m_cond wakes).
  std::condition_variable m_closed;
  sys_thread_t m_thrd{};
};

struct WriterStart {
  LogThread* queue;
  uint64_t gen;
};

std::atomic<LogThread*> s_logthrd{nullptr};

Logger::Message* LogThread::slot() {
  const size_t n = m_count.load(std::memory_order_relaxed);
  if (n >= kQueueCapacity) {
    if (m_overflow != SIZE_MAX) ++m_overflow;
    return nullptr;
  }
  if (n == m_logs.size()) m_logs.emplace_back(std::string(), VORN_LOG_INFO, nullptr, 0);
  m_count.store(n + 1, std::memory_order_relaxed);
  return &m_logs[n];
}

bool LogThread::write(const Logger::Message& message) {
  if (m_active.load(std::memory_order_relaxed) && drop_when_full()) return true;
  bool wake = false;
  bool queued = true;
  size_t left = 0;
  lock_briefly(m_lock);
  {
    std::lock_guard<std::mutex> lk(m_lock, std::adopt_lock);
    if (!m_active) {
      if (drop_while_closing()) return true;
      queued = false;
      left = take_left_drops();
    } else {
      if (Logger::Message* m = slot()) *m = message;
      wake = take_wake();
    }
  }
  if (!queued) {
    // Written at once by the caller, after the count it comes behind.
    report(left);
    return false;
  }
  if (wake) m_cond.notify_one();
  return true;
}

bool LogThread::write(LogLevel level, const char* base, int line, const char* text, size_t size,
                      time_t secs, uint32_t usecs) {
  if (m_active.load(std::memory_order_relaxed) && drop_when_full()) return true;
  bool wake = false;
  bool queued = true;
  size_t left = 0;
  lock_briefly(m_lock);
  {
    std::lock_guard<std::mutex> lk(m_lock, std::adopt_lock);
    if (!m_active) {
      if (drop_while_closing()) return true;
      queued = false;
      left = take_left_drops();
    } else if (Logger::Message* m = slot()) {
      m->m_file.assign(base);
      m->m_msg.assign(text, size);
      m->m_tid = self_tid();
      m->m_time = secs;
      m->m_level = level;
      m->m_line = line;
      m->m_time_us = usecs;
    }
    if (queued) wake = take_wake();
  }
  if (!queued) {
    // Written at once by the caller, after the count it comes behind.
    report(left);
    return false;
  }
  if (wake) m_cond.notify_one();
  return true;
}

bool LogThread::read(uint64_t gen, std::vector<Logger::Message>& batch, size_t& count,
                     size_t& overflow) {
  std::unique_lock<std::mutex> lk(m_lock);
  // One wait per turn: a wake-up with nothing queued yields an empty batch.
  // The sleeping mark is set and cleared under the lock the statements take
  // to queue, so a record queued after this test finds it set and wakes us;
  // so does the first drop counted after it.
  if (gen == m_gen && m_count.load(std::memory_order_relaxed) == 0 &&
      m_dropped.load(std::memory_order_relaxed) == 0) {
    m_sleeping = true;
    m_cond.wait(lk);
    m_sleeping = false;
  }
  // Gathering ends at the mark, at the time, and at a close (which wakes
  // every wait); a queue full enough is taken at once.
  const size_t queued = m_count.load(std::memory_order_relaxed);
  if (gen == m_gen && queued > 0 && queued < kGatherMark) {
    m_gathering = true;
    m_cond.wait_for(lk, kGatherTime);
    m_gathering = false;
  }
  const bool run = gen == m_gen;
  overflow = m_overflow;
  const size_t unlocked = m_dropped.exchange(0, std::memory_order_acq_rel);
  overflow = overflow > SIZE_MAX - unlocked ? SIZE_MAX : overflow + unlocked;
  m_overflow = 0;
  // The written batch's slots go back to the statements, records and all.
  batch.swap(m_logs);
  count = m_count.load(std::memory_order_relaxed);
  m_count.store(0, std::memory_order_relaxed);
  return run;
}

void LogThread::wait_for_release(uint64_t gen) {
  std::unique_lock<std::mutex> lk(m_lock);
  m_cond.wait(lk, [&] { return m_held != gen || m_gen != gen; });
}

unsigned LogThread::run(void* arg) {
  const WriterStart start = *static_cast<WriterStart*>(arg);
  delete static_cast<WriterStart*>(arg);
  LogThread* self = start.queue;
  // The first line goes into the output the open that started us chose.
  self->wait_for_release(start.gen);
  if (Logger::pass_minimum_log_setting_p(VORN_LOG_INFO)) {
    Logger::Message m(LogText::STARTING_THREAD, VORN_LOG_INFO, kLoggerSource, __LINE__);
    call_sink(&m, 1);
  }
  std::vector<Logger::Message> batch;
  batch.reserve(kQueueCapacity + 1);
  for (;;) {
    size_t count = 0;
    size_t overflow = 0;
    const bool run = self->read(start.gen, batch, count, overflow);
    if (overflow != 0 && Logger::pass_minimum_log_setting_p(VORN_LOG_ERROR)) {
      Logger::Message m = drop_report(overflow);
      if (count < batch.size())
        batch[count] = std::move(m);
      else
        batch.push_back(std::move(m));
      ++count;
    }
    call_sink(batch.data(), count);
    for (size_t i = 0; i < count; ++i) {
      if (batch[i].m_msg.capacity() > kKeepTextCapacity) std::string().swap(batch[i].m_msg);
    }
    if (!run) break;
  }
  if (Logger::pass_minimum_log_setting_p(VORN_LOG_INFO)) {
    Logger::Message m(LogText::EXITING_THREAD, VORN_LOG_INFO, kLoggerSource, __LINE__);
    call_sink(&m, 1);
  }
  // A thread started once this one has ended may be given its identity: a
  // close it makes must wait for the close under way, not be taken for us.
  {
    std::lock_guard<std::mutex> lk(self->m_lock);
    if (pthread_equal(self->m_stopping, pthread_self())) self->m_stopping = sys_thread_t{};
  }
  return 0;
}

int LogThread::start(uint64_t* gen) {
  WriterStart* arg = new WriterStart{this, 0};
  std::lock_guard<std::mutex> lk(m_lock);
  arg->gen = ++m_gen;
  const int rc = sys_thread_create(&m_thrd, &LogThread::run, arg);
  if (rc != 0) {
    delete arg;
    ++m_gen;
    return rc;
  }
  sys_thread_setname(m_thrd, "vorn_Logger");
  m_active = true;
  m_held = m_gen;
  *gen = m_gen;
  m_overflow = 0;
  // m_dropped is left alone: a statement that found the queue full just as
  // the previous writer took its last batch, or that came while a close
  // waited, counted its drop after that batch, and the new writer is the
  // one to report it.
  return 0;
}

void LogThread::release_new(uint64_t gen) {
  {
    std::lock_guard<std::mutex> lk(m_lock);
    // Another open's writer, started since a close ended this one's, waits
    // for that open.
    if (m_held != gen) return;
    m_held = 0;
  }
  m_cond.notify_all();
}

// The records queued at the fork are the parent's, whose writer writes them;
// written here as well, they would be written twice. Statements here reach
// the sink at once, on the logging thread, as before any writer ran; a later
// open() starts a writer of this process's own. The condition variable is
// made anew: it may count a wait of the parent's writer, which a wake-up
// here would wait on for good.
void LogThread::forget_writer_after_fork() {
  m_active = false;
  ++m_gen;
  m_held = 0;
  m_closing = 0;
  m_stopping = sys_thread_t{};
  m_sleeping = false;
  m_gathering = false;
  m_overflow = 0;
  m_count.store(0, std::memory_order_relaxed);
  m_dropped.store(0, std::memory_order_relaxed);
  new (&m_cond) std::condition_variable();
  new (&m_closed) std::condition_variable();
  m_lock.unlock();
}

WriterStop LogThread::begin_close(bool writer_runs, sys_thread_t* thrd, uint64_t* ended,
                                  sys_thread_t* stopping) {
  std::lock_guard<std::mutex> lk(m_lock);
  if (m_closing != 0) {
    *ended = m_closes_ended;
    *stopping = m_stopping;
    return WriterStop::waited;
  }
  if (!writer_runs) return WriterStop::none;
  m_active = false;
  ++m_gen;
  m_closing = 1;
  m_stopping = m_thrd;
  *thrd = m_thrd;
  return WriterStop::stopped;
}

void LogThread::wait_close(uint64_t ended) {
  std::unique_lock<std::mutex> lk(m_lock);
  m_closed.wait(lk, [&] { return m_closes_ended != ended; });
}

size_t LogThread::take_close_drops() {
  std::lock_guard<std::mutex> lk(m_lock);
  // m_dropped holds every drop no writer has taken: those counted under the
  // lock after the writer's last batch took the count, and any counted
  // without it (a full queue) after that batch, whose statement saw the
  // close and left the report here. A writer started since takes them with
  // its next batch.
  if (m_active) return 0;
  return m_dropped.exchange(0, std::memory_order_acq_rel);
}

void LogThread::end_close() {
  {
    std::lock_guard<std::mutex> lk(m_lock);
    m_closing = 0;
    m_stopping = sys_thread_t{};
    ++m_closes_ended;
  }
  m_closed.notify_all();
}

void LogThread::report_left_drops() {
  size_t n = 0;
  lock_briefly(m_lock);
  {
    std::lock_guard<std::mutex> lk(m_lock, std::adopt_lock);
    if (!m_active && m_closing == 0) n = take_left_drops();
  }
  report(n);
}

// Whether a writer runs; changed only under the logger lock.
bool s_writer_running = false;

// A close that stops no writer (none runs: LOGGER_ASYNC=no, a process forked
// without opening the log again, a log closed already) writes its closing
// line and closes the file all the same, and another close waits until it
// has ended, as it waits for one that stops the writer: else that one's
// closing line would go where the log goes once closed. Statements never
// look here; with no writer they go to the sink at once, as always. Never
// freed, as the queue is not: a late thread may still close the log.
class BareClose {
 public:
  // With the logger's lock held, under which a close begins: whether one
  // that stops no writer is under way, and then in *ended what wait() waits
  // past.
  bool under_way(uint64_t* ended) {
    std::lock_guard<std::mutex> lk(m_lock);
    *ended = m_ended;
    return m_under_way;
  }
  // With the logger's lock held, when under_way() found none.
  void begin() {
    std::lock_guard<std::mutex> lk(m_lock);
    m_under_way = true;
  }
  void wait(uint64_t ended) {
    std::unique_lock<std::mutex> lk(m_lock);
    m_ended_cond.wait(lk, [&] { return m_ended != ended; });
  }
  void end() {
    {
      std::lock_guard<std::mutex> lk(m_lock);
      m_under_way = false;
      ++m_ended;
    }
    m_ended_cond.notify_all();
  }
  void lock_for_fork() { m_lock.lock(); }
  void unlock_after_fork() { m_lock.unlock(); }
  // A close under way at the fork is the parent's; the condition variable
  // may count a wait of the parent's, which a wake-up here would wait on.
  void forget_after_fork() {
    m_under_way = false;
    new (&m_ended_cond) std::condition_variable();
    m_lock.unlock();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_ended_cond;
  bool m_under_way = false;
  uint64_t m_ended = 0;  // closes that stopped no writer and ended
};

// Made before any fork (the fork handlers ask for it first), so that a
// forked process finds it made.
BareClose& bare_close() {
  static BareClose& close = *new BareClose();
  return close;
}

void prepare_statements_for_fork();
void statements_in_forked_process();

// Around a fork (sys/fork_locks.h); the logger's lock is held throughout,
// so the writer neither starts nor stops meanwhile.
void lock_queue_for_fork() {
  prepare_statements_for_fork();
  if (LogThread* t = s_logthrd.load(std::memory_order_acquire)) t->lock_for_fork();
  bare_close().lock_for_fork();
}
void unlock_queue_after_fork() {
  bare_close().unlock_after_fork();
  if (LogThread* t = s_logthrd.load(std::memory_order_acquire)) t->unlock_after_fork();
}
void forget_writer_after_fork() {
  s_writer_running = false;
  statements_in_forked_process();
  bare_close().forget_after_fork();
  if (LogThread* t = s_logthrd.load(std::memory_order_acquire)) t->forget_writer_after_fork();
}

const sys_detail::ForkLockHandlers s_queue_fork_handlers = {
    &lock_queue_for_fork, &unlock_queue_after_fork, &forget_writer_after_fork};
[[maybe_unused]] const int s_queue_fork_registered =
    sys_detail::register_fork_locks(sys_detail::ForkLockRank::logger_queue, &s_queue_fork_handlers);

}  // namespace

int ensure_writer(uint64_t* started) {
  *started = 0;
  if (!g_state.async || s_writer_running) return 0;
  LogThread* t = s_logthrd.load(std::memory_order_acquire);
  if (t == nullptr) {
    t = new LogThread();
    s_logthrd.store(t, std::memory_order_release);
  }
  const int rc = t->start(started);
  if (rc == 0) s_writer_running = true;
  return rc;
}

bool writer_running() { return s_writer_running; }

void release_new_writer(uint64_t gen) {
  if (LogThread* t = s_logthrd.load(std::memory_order_acquire)) t->release_new(gen);
}

WriterStop stop_writer() {
  LogThread* t = s_logthrd.load(std::memory_order_acquire);
  BareClose& bare = bare_close();
  sys_thread_t thrd{};
  sys_thread_t stopping{};
  uint64_t ended = 0;
  WriterStop how = WriterStop::none;
  bool bare_waited = false;
  {
    LoggerLock lock;
    // One close at a time, whether it stops a writer or not.
    if (bare.under_way(&ended)) {
      how = WriterStop::waited;
      bare_waited = true;
    } else if (t != nullptr) {
      how = t->begin_close(s_writer_running, &thrd, &ended, &stopping);
      if (how == WriterStop::stopped) s_writer_running = false;
    }
    if (how == WriterStop::none) bare.begin();
  }
  if (how == WriterStop::none) return how;
  if (bare_waited) {
    bare.wait(ended);
    return how;
  }
  const sys_thread_t self = pthread_self();
  if (how == WriterStop::waited) {
    // The close under way waits for this very thread, the writer it stops,
    // calling from a sink: it goes on once this batch is written.
    if (pthread_equal(stopping, self)) return WriterStop::own;
    t->wait_close(ended);
    return how;
  }
  // The writer's sink takes the logger lock, so join without holding it. A
  // writer that closes the log from its sink ends once it has written its
  // batch and the last one, with nobody to join it.
  t->wake_all();
  if (pthread_equal(thrd, self))
    sys_thread_detach(thrd);
  else
    sys_thread_join(thrd, nullptr);
  return how;
}

size_t take_close_drops() {
  LogThread* t = s_logthrd.load(std::memory_order_acquire);
  return t != nullptr ? t->take_close_drops() : 0;
}

void end_close(WriterStop how) {
  if (how == WriterStop::none) {
    bare_close().end();
  } else if (how == WriterStop::stopped) {
    if (LogThread* t = s_logthrd.load(std::memory_order_acquire)) t->end_close();
  }
}

namespace {

// ---------------------------------------------------------------------------
// The statement's text buffer.
// ---------------------------------------------------------------------------

// A growable character buffer under an ostream; reset keeps its memory.
class LineBuf : public std::streambuf {
 public:
  LineBuf() { grow(256); }
  const char* data() const { return pbase(); }
  size_t size() const { return static_cast<size_t>(pptr() - pbase()); }
  void reset() { setp(m_buf.data(), m_buf.data() + m_buf.size()); }
  void trim() {
    if (m_buf.size() > kKeepTextCapacity) {
      std::vector<char>().swap(m_buf);
      grow(256);
    }
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    grow(m_buf.size() * 2);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const size_t room = static_cast<size_t>(epptr() - pptr());
    if (static_cast<size_t>(n) > room) grow(std::max(m_buf.size() * 2, size() + n));
    memcpy(pptr(), s, static_cast<size_t>(n));
    pbump_big(static_cast<size_t>(n));
    return n;
  }

 private:
  void grow(size_t cap) {
    const size_t used = m_buf.empty() ? 0 : size();
    m_buf.resize(cap);
    setp(m_buf.data(), m_buf.data() + m_buf.size());
    pbump_big(used);
  }
  // pbump takes an int; texts can be longer.
  void pbump_big(size_t n) {
    while (n > static_cast<size_t>(INT32_MAX)) {
      pbump(INT32_MAX);
      n -= INT32_MAX;
    }
    pbump(static_cast<int>(n));
  }

  std::vector<char> m_buf;
};

// The C++ library takes a lock of its own to hand out the global locale when
// the application has set one other than the classic one, and a new stream
// asks for it. Another thread of the parent may have held that lock at a
// fork without exec: held there for good, it would stop the forked process's
// first statement. So the forking thread's stream is made before the fork,
// and the forked process's statements take the global locale noted just
// before it rather than asking the library. Written on the forking thread
// under the logger's lock.
std::locale* s_fork_locale = nullptr;
bool s_statements_forked = false;

struct LineSlot {
  LineSlot() : os(&buf) {}
  // Every statement starts from a stream in its initial state.
  void reset() {
    buf.reset();
    // An exception mask or a locale a statement's own inserters left behind
    // must not reach the next statement: a failed insertion would throw out
    // of it, or its numbers would print in another form. The global locale
    // is the one of the moment, as a new stream would take it; in the usual
    // case (nothing imbued) this is a pointer comparison.
    if (os.exceptions() != std::ios_base::goodbit) os.exceptions(std::ios_base::goodbit);
    os.clear();
    if (s_statements_forked) {
      if (os.getloc() != *s_fork_locale) os.imbue(*s_fork_locale);
    } else {
      const std::locale global;
      if (os.getloc() != global) os.imbue(global);
    }
    os.flags(std::ios_base::skipws | std::ios_base::dec);
    os.precision(6);
    os.width(0);
    os.fill(' ');
  }
  LineBuf buf;
  std::ostream os;
  bool busy = false;
};

thread_local LineSlot* t_slot = nullptr;
thread_local bool t_slot_gone = false;

// Frees the thread's buffer when the thread ends; statements run after that
// (from other thread-exit code) build their text in a buffer of their own.
struct SlotOwner {
  ~SlotOwner() {
    delete t_slot;
    t_slot = nullptr;
    t_slot_gone = true;
  }
  void arm() {}
};
thread_local SlotOwner t_slot_owner;

// On the forking thread, before the fork.
void prepare_statements_for_fork() {
  if (s_statements_forked) return;
  if (s_fork_locale == nullptr)
    s_fork_locale = new std::locale();
  else
    *s_fork_locale = std::locale();
  if (t_slot == nullptr && !t_slot_gone) {
    t_slot = new LineSlot();
    t_slot_owner.arm();
  }
}

void statements_in_forked_process() { s_statements_forked = s_fork_locale != nullptr; }

}  // namespace
}  // namespace logger_detail

using logger_detail::LineSlot;

Detail::LogLine::LogLine() : m_os(nullptr), m_slot(nullptr), m_owned(false) {
  LineSlot* s = logger_detail::t_slot;
  if (s == nullptr && !logger_detail::t_slot_gone) {
    s = new LineSlot();
    logger_detail::t_slot = s;
    logger_detail::t_slot_owner.arm();
  }
  if (s == nullptr || s->busy) {
    s = new LineSlot();
    m_owned = true;
  }
  s->busy = true;
  s->reset();
  m_slot = s;
  m_os = &s->os;
}

Detail::LogLine::~LogLine() {
  LineSlot* s = static_cast<LineSlot*>(m_slot);
  if (m_owned) {
    delete s;
  } else {
    s->busy = false;
    s->buf.trim();
  }
}

void Detail::LogLine::submit(LogLevel level, const char* base_name, int line) {
  const LineSlot* s = static_cast<LineSlot*>(m_slot);
  const char* text = s->buf.data();
  const size_t size = s->buf.size();
  logger_detail::LogThread* t = logger_detail::s_logthrd.load(std::memory_order_acquire);
  if (t != nullptr) {
    if (level != VORN_LOG_PANIC) {
      struct timeval tv;
      gettimeofday(&tv, nullptr);
      if (t->write(level, base_name, line, text, size, tv.tv_sec,
                   static_cast<uint32_t>(tv.tv_usec)))
        return;
    } else {
      t->report_left_drops();
    }
  }
  Logger::Message m(std::string(text, size), level, nullptr, line);
  m.m_file = base_name;
  logger_detail::call_sink(&m, 1);
}

void Logger::log_async_p(const Message& message) {
  logger_detail::LogThread* t = logger_detail::s_logthrd.load(std::memory_order_acquire);
  if (t != nullptr && t->write(message)) return;
  log_now_p(message);
}

}  // namespace vorn
