// The logger's default sink: formatted lines into the log file (or standard
// error), the file rolled over by size, and the time texts of both.
//
// The sink runs once per batch on the writer thread; it formats the batch
// into one buffer under the logger's lock and writes it, a piece of up to
// 64 KiB at a time, under the output lock alone; it breaks the time down
// once per second of a batch rather than once per line.
#include <vorn/Logger.h>

#include <vorn/utils/string_utils.h>

#include "log/vorn_LoggerInternal.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace vorn {
namespace logger_detail {

namespace {

// A roll-over's failure, to be written to standard error once the writer has
// let go of the logger's lock (standard error may be a pipe nobody reads).
// Guarded by the output lock.
char s_stderr_note[256];
size_t s_stderr_note_len = 0;

// Whether the name still names the file the descriptor writes: another
// process that writes the same file may have rolled it over (or the name
// was removed).
bool names_file(const char* name, int fd) {
  struct stat own, named;
  if (::fstat(fd, &own) != 0) return true;
  return ::stat(name, &named) == 0 && named.st_dev == own.st_dev && named.st_ino == own.st_ino;
}

// How long a process waits for another that rolls the same file over: a
// rename and an open, unless that process was stopped in between.
const int kRollWaitMs = 1000;

// The stream whose wait for another process's roll-over ran out: until it
// finds that process done, each batch goes on into it without waiting.
FILE* s_roll_waited_out = nullptr;

// The file's own lock, which the processes that write it take to roll it
// over one at a time. A process's lock, not a descriptor's: a process forked
// without exec that writes the parent's descriptor takes turns with it too.
// The holder lets go of it once the name names the new file; the system
// does, when the holder ends. A stopped holder is waited for `wait_ms` at
// most.
class RollLock {
 public:
  RollLock(int fd, int wait_ms) : m_fd(fd) {
    timespec until;
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += wait_ms / 1000;
    until.tv_nsec += (wait_ms % 1000) * 1000000L;
    for (;;) {
      struct flock lk = {};
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;
      if (::fcntl(fd, F_SETLK, &lk) == 0) {
        m_held = true;
        return;
      }
      // Where the system keeps no such locks, the name's check alone.
      if (errno != EAGAIN && errno != EACCES) return;
      timespec now;
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec * 1000000000L + now.tv_nsec >= until.tv_sec * 1000000000L + until.tv_nsec) {
        m_busy = true;
        return;
      }
      const timespec pause = {0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
  }
  ~RollLock() {
    if (!m_held) return;
    struct flock lk = {};
    lk.l_type = F_UNLCK;
    lk.l_whence = SEEK_SET;
    ::fcntl(m_fd, F_SETLK, &lk);
  }
  RollLock(const RollLock&) = delete;
  RollLock& operator=(const RollLock&) = delete;
  // Another process is still rolling the file over.
  bool busy() const { return m_busy; }

 private:
  int m_fd;
  bool m_held = false;
  bool m_busy = false;
};

// Rolls the log file over; called with the output lock and the logger's lock
// held. Other processes may write the same file: only one sets it aside,
// and the others go on in the file the name then names.
void check_limit() {
  LoggerState& st = g_state;
  const int pid = static_cast<int>(getpid());
  char line[256];
  int n = 0;
  bool rolled_elsewhere = false;
  bool renamed = false;
  OutputKind kind;
  FILE* f = nullptr;
  int e = 0;
  {
    // Held until the name names the new file. Let go of before the old
    // stream is closed, whose descriptor it is taken through.
    const RollLock lock(fileno(st.stream), st.stream == s_roll_waited_out ? 0 : kRollWaitMs);
    if (lock.busy()) {
      // The batch goes into the file being set aside, whose lines are kept.
      s_roll_waited_out = st.stream;
      return;
    }
    s_roll_waited_out = nullptr;
    // Set aside again, the file would take with it what the other process
    // set aside.
    rolled_elsewhere = !names_file(st.file_name, fileno(st.stream));
    if (!rolled_elsewhere) {
      n = snprintf(line, sizeof(line), LogText::ROLLING, current_time_r(st.time_buff),
                   kLoggerSource, __LINE__, pid);
      if (n > 0) write_all(fileno(st.stream), line, std::min(sizeof(line) - 1, size_t(n)));
      remove(st.file_name_old);
      renamed = rename(st.file_name, st.file_name_old) == 0;
      if (!renamed) st.disable_roll = true;
    }
    // Never truncated: the name was just set aside, so what it names now is
    // a file another process made meanwhile, or none.
    f = open_log_file(st.file_name, true, &kind);
    e = errno;
  }
  close_file_stream();
  if (f != nullptr) {
    st.stream = f;
    st.stream_kind = kind;
    if (rolled_elsewhere) return;
    n = snprintf(line, sizeof(line), renamed ? LogText::ROLLED : LogText::ROLL_DISABLED,
                 current_time_r(st.time_buff), kLoggerSource, __LINE__, pid);
    if (n > 0) write_all(fileno(f), line, std::min(sizeof(line) - 1, size_t(n)));
  } else {
    n = snprintf(s_stderr_note, sizeof(s_stderr_note), LogText::REOPEN_FAILED,
                 current_time_r(st.time_buff), kLoggerSource, __LINE__,
                 static_cast<unsigned long>(self_tid()), e);
    s_stderr_note_len = n > 0 ? std::min(sizeof(s_stderr_note) - 1, size_t(n)) : 0;
    forget_file_names();
  }
}

// Writes the note a roll-over left; the caller holds the output lock only.
void write_stderr_note() {
  if (s_stderr_note_len == 0) return;
  const size_t n = s_stderr_note_len;
  s_stderr_note_len = 0;
  const OutputTarget target = output_target(STDERR_FILENO);
  if (!write_output(target, s_stderr_note, n)) count_output_drops(target, 1);
}

// The "MM/DD hh:mm:ss" part of a record's time, kept for the second it was
// made for while one batch is formatted. Not kept across batches: the zone
// may change between two (TZ and tzset), and every record made after the
// change is in a batch formatted after it.
struct SecondText {
  time_t secs = -1;
  unsigned int utc = ~0u;
  char text[32];
  size_t len = 0;
};

char* put(char* p, const char* text, size_t n) {
  memcpy(p, text, n);
  return p + n;
}

char* put_digits(char* p, unsigned int v, int width) {
  char buf[16];
  const char* end = std::to_chars(buf, buf + sizeof(buf), v).ptr;
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) *p++ = '0';
  return put(p, buf, static_cast<size_t>(end - buf));
}

// The most a record's time text takes, brackets and blank included.
const size_t kTimeRoom = sizeof(SecondText::text) + 32;

// Writes the time text of one record, as format_time writes it.
char* put_time(char* p, SecondText& cache, time_t secs, uint32_t usecs, unsigned int flags) {
  const unsigned int utc = flags & VORN_LOG_TIME_UTC;
  if (cache.secs != secs || cache.utc != utc) {
    struct tm tm;
    break_down(secs, flags, &tm);
    const int n = snprintf(cache.text, sizeof(cache.text), "%02d/%02d %02d:%02d:%02d",
                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.len = n > 0 ? std::min(static_cast<size_t>(n), sizeof(cache.text) - 1) : 0;
    cache.secs = secs;
    cache.utc = utc;
  }
  p = put(p, cache.text, cache.len);
  // The fraction is printed as a signed int, as format_time does.
  if (flags & (VORN_LOG_TIME_USECS | VORN_LOG_TIME_MSECS)) {
    const bool us = (flags & VORN_LOG_TIME_USECS) != 0;
    const int v = us ? static_cast<int>(usecs) : static_cast<int>(usecs / 1000);
    *p++ = '.';
    if (v >= 0) {
      p = put_digits(p, static_cast<unsigned int>(v), us ? 6 : 3);
    } else {
      char buf[24];
      const int n = snprintf(buf, sizeof(buf), us ? "%06d" : "%03d", v);
      p = put(p, buf, static_cast<size_t>(n));
    }
  }
  return p;
}

// The text of a batch, built in place: each record reserves what its line
// can take and writes it without growing anything piece by piece.
class BatchText {
 public:
  const char* data() const { return m_buf.get(); }
  size_t size() const { return m_len; }
  void clear() { m_len = 0; }
  // Room for n more bytes; end() after writing tells how many were used.
  // A real buffer even for no bytes: a copy into it must not be handed a
  // null pointer.
  char* room(size_t n) {
    if (m_buf == nullptr || m_cap - m_len < n) grow(m_len + n);
    return m_buf.get() + m_len;
  }
  void end(const char* p) { m_len = static_cast<size_t>(p - m_buf.get()); }
  // Gives back the memory of one huge batch, which must not stay pinned
  // for the rest of the process.
  void trim(size_t keep) {
    if (m_cap <= keep) return;
    m_buf.reset();
    m_cap = 0;
    m_len = 0;
  }

 private:
  void grow(size_t need) {
    size_t cap = std::max<size_t>(m_cap * 2, 4096);
    while (cap < need) cap *= 2;
    std::unique_ptr<char[]> buf(new char[cap]);
    if (m_len != 0) memcpy(buf.get(), m_buf.get(), m_len);
    m_buf = std::move(buf);
    m_cap = cap;
  }

  std::unique_ptr<char[]> m_buf;
  size_t m_cap = 0;
  size_t m_len = 0;
};

// Bytes gathered before they are handed to the stream.
const size_t kFlushAt = 1 << 16;

// The records a record's line stands for when it is not written: a report of
// records dropped earlier (a full queue's, a close's) stands for those it
// counts, which would otherwise be lost with it.
size_t records_of(const Logger::Message& m) {
  const size_t tag = strlen(LogText::DROPPED);
  if (m.m_level != VORN_LOG_ERROR || m.m_file != kLoggerSource ||
      m.m_msg.compare(0, tag, LogText::DROPPED) != 0)
    return 1;
  const unsigned long long n = strtoull(m.m_msg.c_str() + tag, nullptr, 10);
  return n != 0 && n <= SIZE_MAX ? static_cast<size_t>(n) : 1;
}

}  // namespace

const char* source_basename(const char* path) { return path != nullptr ? get_basename(path) : ""; }

int format_time(char* buff, size_t size, time_t secs, uint32_t usecs, unsigned int flags) {
  struct tm tm;
  break_down(secs, flags, &tm);
  if (flags & VORN_LOG_TIME_USECS)
    return snprintf(buff, size, "%02d/%02d %02d:%02d:%02d.%06d", tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(usecs));
  if (flags & VORN_LOG_TIME_MSECS)
    return snprintf(buff, size, "%02d/%02d %02d:%02d:%02d.%03d", tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(usecs / 1000));
  return snprintf(buff, size, "%02d/%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
}

const char* current_time_r(char* buff) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  format_time(buff, sizeof(g_state.time_buff), tv.tv_sec, static_cast<uint32_t>(tv.tv_usec),
              g_state.time_flags.load(std::memory_order_relaxed));
  return buff;
}

void forget_file_names() {
  free(g_state.file_name);
  free(g_state.file_name_old);
  g_state.file_name = nullptr;
  g_state.file_name_old = nullptr;
}

void close_file_stream() {
  FILE* f = g_state.stream;
  g_state.stream = stderr;
  g_state.stream_kind = OutputKind();
  if (f == nullptr || is_std_stream(f)) return;
  if (f == g_state.writing)
    g_state.retired = f;
  else
    fclose(f);
}

FILE* open_log_file(const char* name, bool append, OutputKind* kind) {
  // Log lines can carry what other users of the host must not read; the mode
  // of a file that already exists is left as its owner set it. A fresh file
  // is written at its end too: another process (one forked from this one,
  // say) may append to it, and no line may overwrite another's.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND | (append ? 0 : O_TRUNC);
  const int fd = ::open(name, flags, 0640);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, append ? "a" : "w");
  if (f == nullptr) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  // The position starts at the end, as fopen's does.
  if (append) fseek(f, 0, SEEK_END);
  // Once per open: the descriptor is the logger's own and stays what it is.
  *kind = output_kind(fd);
  return f;
}

namespace {

// The stream, rolled over first when it has grown past the limit.
FILE* checked_stream() {
  LoggerState& st = g_state;
  if (st.stream == nullptr) {
    st.stream = stderr;
    return st.stream;
  }
  if (!st.disable_roll && st.opening == 0 && !is_std_stream(st.stream) && st.file_name != nullptr) {
    // What the file holds, whoever wrote it: other processes (one forked
    // from this one that opened the file again, another program) may write
    // it too. Asked of the descriptor: the sink's writes pass the stream by.
    // A file left with no name was removed by a roll-over of a process whose
    // limit is smaller than this one's (or from outside): what is written to
    // it now is lost, so it is left for the file the name names. (The name is
    // asked too: a file system that counts no links must not have a file
    // rolled over before its limit.)
    struct stat sb;
    if (fflush(st.stream) == 0 && ::fstat(fileno(st.stream), &sb) == 0 &&
        ((sb.st_size > 0 && static_cast<uint64_t>(sb.st_size) > st.max_size) ||
         (sb.st_nlink == 0 && !names_file(st.file_name, fileno(st.stream)))))
      check_limit();
  }
  return st.stream;
}

}  // namespace

namespace {

// The caller holds the logger's lock.
void finish_write(FILE* f) {
  LoggerState& st = g_state;
  st.writing = nullptr;
  if (st.retired == f && f != nullptr) {
    st.retired = nullptr;
    fclose(f);
  }
}

// Writes one record's line into the text.
void put_record(BatchText& text, SecondText& cache, const Logger::Message& m, unsigned int tflags,
                bool line_num, bool thread_id) {
  if (m.m_level == VORN_LOG_RAW) {
    text.end(put(text.room(m.m_msg.size()), m.m_msg.data(), m.m_msg.size()));
    return;
  }
  // Level, time, file and line, thread: all but the file name and the text
  // are bounded.
  char* p = text.room(kTimeRoom + 64 + m.m_file.size() + m.m_msg.size());
  const unsigned int lvl = static_cast<unsigned int>(m.m_level);
  const char* level = lvl <= 5 ? LogText::LEVELS[lvl] : LogText::UNKNOWN_LEVEL;
  p = put(p, level, strlen(level));
  if (lvl > VORN_LOG_INFO || (tflags & VORN_LOG_TIME_ANY)) {
    *p++ = '[';
    p = put_time(p, cache, m.m_time, m.m_time_us, tflags);
    *p++ = ']';
  }
  *p++ = ' ';
  if (line_num) {
    p = put(p, m.m_file.data(), m.m_file.size());
    *p++ = ':';
    p = std::to_chars(p, p + 16, m.m_line).ptr;
    *p++ = ' ';
  }
  if (thread_id) {
    p = put(p, "t:0x", 4);
    p = std::to_chars(p, p + 24, static_cast<unsigned long long>(m.m_tid), 16).ptr;
    *p++ = ' ';
  }
  p = put(p, m.m_msg.data(), m.m_msg.size());
  *p++ = '\n';
  text.end(p);
}

}  // namespace

FILE* stream_for_write(OutputKind* kind) {
  FILE* out = checked_stream();
  g_state.writing = out;
  *kind = g_state.stream_kind;
  return out;
}

void end_write(FILE* f) {
  LoggerLock lock;
  finish_write(f);
}

// Lines are formatted under the logger's lock and written under the output
// lock alone, a piece of at most kFlushAt bytes at a time: a fork, which
// holds the logger's lock, never waits for the output.
void log_write_default(const Logger::Message* batch, size_t count) {
  OutputLock output;
  // The output lock is held, so one buffer serves every thread that comes here.
  static BatchText& text = *new BatchText();
  // Where each record's line ends in the text: a write given up part way
  // drops only the records it did not write whole.
  static std::vector<size_t>& ends = *new std::vector<size_t>();
  SecondText cache;
  size_t i = 0;
  do {
    const size_t first = i;
    FILE* out = nullptr;
    OutputKind kind;
    unsigned int tflags = 0;
    bool line_num = false;
    bool thread_id = false;
    text.clear();
    ends.clear();
    {
      LoggerLock lock;
      out = checked_stream();
      g_state.writing = out;
      kind = g_state.stream_kind;
      tflags = g_state.time_flags.load(std::memory_order_relaxed);
      line_num = g_state.line_num;
      thread_id = g_state.thread_id;
      while (i < count && text.size() < kFlushAt) {
        put_record(text, cache, batch[i++], tflags, line_num, thread_id);
        ends.push_back(text.size());
      }
    }
    write_stderr_note();
    // What the family dropped on this output (nothing in a process that
    // never forked) is reported there, after the lines of the batch, in a
    // line of its own (its text ends without a line end, so no empty line
    // follows it): the count stays on the output until that line is written.
    const OutputTarget target = output_target(fileno(out), kind);
    OutputDrops unreported = output_drops(target);
    unreported.at = text.size();
    const bool report = unreported.own != 0 || unreported.family != 0;
    if (report && Logger::pass_minimum_log_setting_p(VORN_LOG_ERROR)) {
      const size_t n = unreported.own > SIZE_MAX - unreported.family
                           ? SIZE_MAX
                           : unreported.own + unreported.family;
      const Logger::Message m(LogText::DROPPED + std::to_string(n), VORN_LOG_ERROR, kLoggerSource,
                              __LINE__);
      LoggerLock lock;
      put_record(text, cache, m, tflags, line_num, thread_id);
    }
    size_t taken = 0;
    const bool complete = text.size() == 0 || write_output(target, text.data(), text.size(), &taken,
                                                           report ? &unreported : nullptr);
    if (!complete) {
      const size_t whole =
          static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), taken) - ends.begin());
      size_t lost = 0;
      for (size_t r = first + whole; r < i; ++r) {
        const size_t n = records_of(batch[r]);
        lost = lost > SIZE_MAX - n ? SIZE_MAX : lost + n;
      }
      count_output_drops(target, lost);
    }
    {
      LoggerLock lock;
      finish_write(out);
    }
  } while (i < count);
  text.trim(4 * kFlushAt);
}

}  // namespace logger_detail
}  // namespace vorn
