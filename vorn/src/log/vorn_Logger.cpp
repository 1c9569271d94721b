// The process-wide logger: its state and texts, records, opening and closing
// the log, the direct writers and the settings. The queue and writer thread,
// the default sink with roll-over, the run-time control and the rate limits
// live in the other vorn_Logger*.cpp units.
#include <vorn/Logger.h>

#include <vorn/PostOffice.h>
#include <vorn/utils/string_utils.h>
#include <vorn/sys/networking.h>
#include <vorn/sys/process.h>

#include "log/vorn_LoggerInternal.h"
#include "sys/fork_locks.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <pthread.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

namespace vorn {

using namespace logger_detail;

// Build identification texts.
#ifndef QRVQD_BUILD_NUMBER_TEXT
#define QRVQD_BUILD_NUMBER_TEXT "1"
#endif
#ifndef QRVQD_BUILDER_TEXT
#define QRVQD_BUILDER_TEXT "qrvqd"
#endif
#define QRVQD_VERSION_TEXT "1.0.11"

namespace logger_detail {
LoggerState g_state;
const char* const kLoggerSource = "vorn_Logger.cpp";
}  // namespace logger_detail

// ---------------------------------------------------------------------------
// Statement-visible state. The rest lives in g_state.
// ---------------------------------------------------------------------------
std::atomic<unsigned int> g_currloglevel{VORN_LOG_ALL};
std::atomic<unsigned int> g_logDebugFlags{0};

pthread_mutex_t vorn_logger_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace {

// Held across a fork (sys/fork_locks.h), so that the forked process finds
// the stream, the file names and the counts whole and the lock free. It is
// never held across a write of the output or a call into a sink, so the
// fork waits only for steps that end by themselves.
void lock_logger_for_fork() {
  pthread_mutex_lock(&vorn_logger_lock);
  note_zone_before_fork();
  output_before_fork();
}
void unlock_logger_after_fork() {
  output_after_fork();
  pthread_mutex_unlock(&vorn_logger_lock);
}
void release_logger_after_fork() {
  // An open another thread was making goes on in the parent alone.
  g_state.opening = 0;
  zone_in_forked_process();
  output_in_forked_process();
  sys_detail::release_recursive_after_fork(&vorn_logger_lock);
}

const sys_detail::ForkLockHandlers s_logger_fork_handlers = {
    &lock_logger_for_fork, &unlock_logger_after_fork, &release_logger_after_fork};
[[maybe_unused]] const int s_logger_fork_registered =
    sys_detail::register_fork_locks(sys_detail::ForkLockRank::logger, &s_logger_fork_handlers);

}  // namespace

// ---------------------------------------------------------------------------
// Records and hand-off.
// ---------------------------------------------------------------------------
std::ostream& operator<<(std::ostream& os, LogLevel level) {
  const unsigned int lvl = static_cast<unsigned int>(level);
  if (lvl <= 5) os << LogText::LEVELS[lvl];
  return os;
}

Logger::Message::Message(const std::string& msg, LogLevel level, const char* file, int line)
    : m_file(source_basename(file)),
      m_msg(msg),
      m_tid(self_tid()),
      m_time(0),
      m_level(level),
      m_line(line),
      m_time_us(0) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  m_time = tv.tv_sec;
  m_time_us = static_cast<uint32_t>(tv.tv_usec);
}

void Logger::log_now_p(const Message& message) { call_sink(&message, 1); }

// ---------------------------------------------------------------------------
// Open and close.
// ---------------------------------------------------------------------------
namespace {

std::string build_label() {
  return std::string("@(#) release vorn library version ") + QRVQD_VERSION_TEXT + " Build " +
         QRVQD_BUILD_NUMBER_TEXT + " built " + __DATE__ + " @ " + __TIME__ + " by " +
         QRVQD_BUILDER_TEXT;
}

// A writer that open() starts writes its first line into the output the open
// chose, which the file steps below choose without the logger's lock: it
// waits until the open has ended, however it ends.
// Opens made so far, under the logger's lock: a close leaves alone what an
// open made while it wrote its last lines.
unsigned long s_opens = 0;

struct ReleaseNewWriter {
  ~ReleaseNewWriter() {
    if (gen != 0) release_new_writer(gen);
  }
  // The generation of the writer this open started, if it started one.
  uint64_t gen = 0;
};

}  // namespace

int Logger::open(const std::string& file_name, bool append) {
  char* name = nullptr;
  char* old_name = nullptr;
  ReleaseNewWriter new_writer;
  {
    BusLock bus;
    LoggerLock lock;
    logger_detail::subscribe_bus_commands();
    logger_detail::read_environment_variables();
    bus.unlock();

    g_state.append = append;

    const int rc = ensure_writer(&new_writer.gen);
    if (rc != 0) {
      VORN_LOG(VORN_LOG_ERROR, LogText::NO_THREAD << rc);
      // Records keep going to the sink at once; the caller learns that the
      // queued logger it asked for is not there.
      return rc;
    }
    ++s_opens;

    if (file_name == "stderr" || file_name == "stdout") {
      close_file_stream();
      g_state.stream = file_name == "stderr" ? stderr : stdout;
      forget_file_names();
      return 0;
    }

    name = strdup(file_name.c_str());
    old_name = name != nullptr ? static_cast<char*>(malloc(file_name.size() + 5)) : nullptr;
    if (name == nullptr || old_name == nullptr) {
      const int e = errno != 0 ? errno : -1;
      free(name);
      VORN_LOG(VORN_LOG_ERROR, LogText::OPEN_MALLOC << e);
      return e;
    }
    memcpy(old_name, file_name.c_str(), file_name.size());
    memcpy(old_name + file_name.size(), ".old", 5);
    ++g_state.opening;
  }

  // The file is set aside and opened with the logger's lock let go: an open
  // can wait for good (a FIFO nobody reads), and a fork takes that lock.
  // Until the new stream replaces it, lines go on into the one open before,
  // unless this open started the writer: that one holds them until then
  // (its queue full, statements are counted as dropped).
  errno = 0;
  FILE* f = nullptr;
  OutputKind kind;
  if (!append) {
    remove(old_name);
    rename(name, old_name);
    errno = 0;
  }
  f = open_log_file(name, append, &kind);
  const int e = f != nullptr ? 0 : (errno != 0 ? errno : -1);

  {
    LoggerLock lock;
    --g_state.opening;
    close_file_stream();
    forget_file_names();
    g_state.file_name = name;
    g_state.file_name_old = old_name;
    if (f != nullptr) {
      g_state.stream = f;
      g_state.stream_kind = kind;
      VORN_LOG(VORN_LOG_INFO, g_state.file_name << "[" << getpid() << LogText::OPENED_FRESH);
      VORN_LOG(VORN_LOG_INFO, build_label());
      return 0;
    }
    VORN_LOG(VORN_LOG_ERROR, LogText::OPEN_FAILED << g_state.file_name << " err:" << e);
    g_state.file_name = nullptr;
    g_state.file_name_old = nullptr;
  }
  if (!append) rename(old_name, name);
  free(name);
  free(old_name);
  return e;
}

namespace {

// Set while this thread closes the log: a close that a sink called by it
// makes returns at once, and this one does the closing.
thread_local bool t_closing = false;

struct ClosingOnThisThread {
  ClosingOnThisThread() { t_closing = true; }
  ~ClosingOnThisThread() { t_closing = false; }
};

// Ends the close that stop_writer() began, however the close is left: a sink
// that throws out of it, on this thread, must not leave the other closes
// waiting and the statements dropped for good.
struct EndsClose {
  explicit EndsClose(WriterStop how) : how(how) {}
  ~EndsClose() { end_close(how); }
  EndsClose(const EndsClose&) = delete;
  EndsClose& operator=(const EndsClose&) = delete;
  const WriterStop how;
};

}  // namespace

void Logger::close() {
  if (t_closing) return;
  ClosingOnThisThread closing_here;
  for (;;) {
    {
      // Before the writer is stopped: a close waits for another one only
      // with no lock of the logger's or the post office's to take, so a bus
      // callback run with the post office's lock held may close the log too.
      BusLock bus;
      LoggerLock lock;
      logger_detail::unsubscribe_bus_commands();
    }
    // The writer's last batch may wait for a stalled output: no lock that
    // a fork or the post office takes is held meanwhile.
    const WriterStop stop = stop_writer();
    if (stop == WriterStop::own) return;
    if (stop == WriterStop::waited) continue;
    const EndsClose ends(stop);
    const bool stopped = stop == WriterStop::stopped;
    size_t dropped = 0;
    std::string closing;
    unsigned long opens = 0;
    {
      LoggerLock lock;
      // An open() may have started another writer since: this close ends
      // (leaving the loop's turn) and begins again to stop that one.
      if (writer_running()) continue;
      opens = s_opens;
      if (stopped) dropped = take_close_drops();
      FILE* stream = g_state.stream;
      if (stream != nullptr && !is_std_stream(stream) && g_state.file_name != nullptr) {
        std::ostringstream line;
        line << g_state.file_name << "[" << getpid() << LogText::CLOSING;
        closing = line.str();
      }
    }
    // The count, then the closing line, into the output the log had, before
    // a file is closed; handed to the sink with the logger's lock let go, as
    // it may wait for the output.
    std::vector<Message> last;
    if (dropped != 0 && pass_minimum_log_setting_p(VORN_LOG_ERROR))
      last.emplace_back(LogText::DROPPED + std::to_string(dropped) + "\n", VORN_LOG_ERROR,
                        kLoggerSource, __LINE__);
    if (!closing.empty() && pass_minimum_log_setting_p(VORN_LOG_INFO)) {
      std::ostringstream text;
      VORN_LOG_BUILD_TEXT_(text, closing);
      last.emplace_back(text.str(), VORN_LOG_INFO, __FILE__, __LINE__);
    }
    if (!last.empty()) call_sink(last.data(), last.size());

    {
      LoggerLock lock;
      // An open() made meanwhile stands.
      if (s_opens == opens) {
        close_file_stream();
        forget_file_names();
        logger_detail::clear_filters();
        g_logDebugFlags.store(0, std::memory_order_relaxed);
      }
    }
    return;
  }
}

std::string Logger::get_filename() {
  LoggerLock lock;
  if (g_state.stream == nullptr || g_state.stream == stderr) return "stderr";
  if (g_state.stream == stdout) return "stdout";
  return g_state.file_name != nullptr ? g_state.file_name : "";
}

// ---------------------------------------------------------------------------
// Direct writers.
// ---------------------------------------------------------------------------
namespace {

// The text of a direct writer, guarded by the output lock.
std::string& direct_text() {
  static std::string& text = *new std::string();
  return text;
}

// Writes the text to the stream marked as being written, under the output
// lock alone, and ends the write.
void write_direct(FILE* out, const OutputKind& kind, const char* data, size_t size) {
  const OutputTarget target = output_target(fileno(out), kind);
  if (!write_output(target, data, size)) count_output_drops(target, 1);
  end_write(out);
  if (direct_text().capacity() > 65536) std::string().swap(direct_text());
}

void append_vformat(std::string& text, const char* fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  char small[512];
  const int n = vsnprintf(small, sizeof(small), fmt, ap);
  if (n > 0 && static_cast<size_t>(n) < sizeof(small)) {
    text.append(small, static_cast<size_t>(n));
  } else if (n > 0) {
    const size_t at = text.size();
    text.resize(at + static_cast<size_t>(n) + 1);
    vsnprintf(&text[at], static_cast<size_t>(n) + 1, fmt, again);
    text.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

}  // namespace

// The direct writers format under the logger's lock and write under the
// output lock alone, as the default sink does.
void Logger::log(LogLevel level, const char* fmt, ...) {
  if (!pass_minimum_log_setting_p(level)) return;
  OutputLock output;
  std::string& text = direct_text();
  text.clear();
  FILE* out = nullptr;
  OutputKind kind;
  {
    LoggerLock lock;
    out = stream_for_write(&kind);
    const unsigned int lvl = static_cast<unsigned int>(level);
    text += lvl <= 5 ? LogText::LEVELS[lvl] : LogText::UNKNOWN_LEVEL;
    if (lvl > VORN_LOG_INFO ||
        (g_state.time_flags.load(std::memory_order_relaxed) & VORN_LOG_TIME_ANY)) {
      text += '[';
      text += current_time_r(g_state.time_buff);
      text += ']';
    }
    text += ' ';
    va_list ap;
    va_start(ap, fmt);
    append_vformat(text, fmt, ap);
    va_end(ap);
    text += '\n';
  }
  write_direct(out, kind, text.data(), text.size());
}

void Logger::log(const void* data, size_t size) {
  if (g_currloglevel.load(std::memory_order_relaxed) != VORN_LOG_ALL) return;
  OutputLock output;
  FILE* out = nullptr;
  OutputKind kind;
  {
    LoggerLock lock;
    out = stream_for_write(&kind);
  }
  write_direct(out, kind, static_cast<const char*>(data), size);
}

void Logger::log_activity_p(const void* data, size_t size) {
  OutputLock output;
  std::string& text = direct_text();
  text.clear();
  FILE* out = nullptr;
  OutputKind kind;
  {
    LoggerLock lock;
    out = stream_for_write(&kind);
    if (g_state.time_flags.load(std::memory_order_relaxed) & VORN_LOG_TIME_ANY) {
      text += '[';
      text += current_time_r(g_state.time_buff);
      text += "] ";
    }
    if (g_state.thread_id) {
      char tid[32];
      snprintf(tid, sizeof(tid), "t:0x%lx ", static_cast<unsigned long>(self_tid()));
      text += tid;
    }
    text.append(static_cast<const char*>(data), size);
    text += '\n';
  }
  write_direct(out, kind, text.data(), text.size());
}

// ---------------------------------------------------------------------------
// Settings.
// ---------------------------------------------------------------------------
Logger::LoggingFunction Logger::set_log_sink(LoggingFunction logger) {
  LoggingFunction old = g_state.sink.exchange(logger, std::memory_order_acq_rel);
  return old != nullptr ? old : &log_write_default;
}

size_t Logger::get_max_size() {
  LoggerLock lock;
  return g_state.max_size;
}

size_t Logger::set_max_size(size_t sz) {
  LoggerLock lock;
  const size_t old = g_state.max_size;
  g_state.max_size = sz;
  return old;
}

LogTimestampFlags Logger::timestamps(LogTimestampFlags flags) {
  return static_cast<LogTimestampFlags>(g_state.time_flags.exchange(flags));
}

bool Logger::log_timestamps(bool should_log_timestamps, bool milli_sec_prec) {
  LoggerLock lock;
  const unsigned int old = g_state.time_flags.load();
  unsigned int now = old & VORN_LOG_TIME_UTC;
  if (should_log_timestamps) now |= milli_sec_prec ? VORN_LOG_TIME_MSECS : VORN_LOG_TIME_SECS;
  g_state.time_flags.store(now);
  return (old & VORN_LOG_TIME_ANY) != 0;
}

bool Logger::log_utc_stamps(bool should_log_utc) {
  LoggerLock lock;
  const unsigned int old = g_state.time_flags.load();
  g_state.time_flags.store(should_log_utc ? (old | VORN_LOG_TIME_UTC) : (old & ~VORN_LOG_TIME_UTC));
  return (old & VORN_LOG_TIME_UTC) != 0;
}

bool Logger::log_thread_id(bool should_log_thread_id) {
  LoggerLock lock;
  const bool old = g_state.thread_id;
  g_state.thread_id = should_log_thread_id;
  return old;
}

bool Logger::log_lineno(bool should_log_line) {
  LoggerLock lock;
  const bool old = g_state.line_num;
  g_state.line_num = should_log_line;
  return old;
}

LogLevel Logger::log_level(LogLevel level) {
  LoggerLock lock;
  const unsigned int old = g_currloglevel.load(std::memory_order_relaxed);
  if (static_cast<unsigned int>(level) <= VORN_LOG_NONE)
    g_currloglevel.store(static_cast<unsigned int>(level), std::memory_order_relaxed);
  return static_cast<LogLevel>(old);
}

std::string Logger::formatted_time() {
  LoggerLock lock;
  return current_time_r(g_state.time_buff);
}

void Logger::set_app_id(const std::string& app_id) {
  LoggerLock lock;
  const size_t n = std::min(app_id.size(), sizeof(g_state.app_id) - 1);
  memcpy(g_state.app_id, app_id.data(), n);
  g_state.app_id[n] = '\0';
}

const char* Logger::get_app_id() {
  LoggerLock lock;
  if (g_state.app_id[0] == '\0') {
    const std::string exe = sys_getexename();
    std::ostringstream id;
    id << get_basename(exe.c_str()) << ":" << getpid() << "[" << sys_getusername() << "@"
       << sys_gethostname() << "]";
    set_app_id(id.str());
  }
  return g_state.app_id;
}

}  // namespace vorn
