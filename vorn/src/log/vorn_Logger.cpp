// The process-wide logger: records, the writer thread and its queue, the
// default sink with the log file and its roll-over, debug categories and
// subject filters, run-time control (environment and bus commands),
// rate-limited statements, and mail and shell-command capture.
#include <vorn/Logger.h>

#include <vorn/HashMap.h>
#include <vorn/PostOffice.h>
#include <vorn/utils/string_utils.h>
#include <vorn/sys/networking.h>
#include <vorn/sys/process.h>
#include <vorn/sys/threading.h>

#include "log/vorn_LoggerInternal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

namespace vorn {

// ---------------------------------------------------------------------------
// The logger's own texts, kept together.
// ---------------------------------------------------------------------------
#ifndef QRVQD_BUILD_NUMBER_TEXT
#define QRVQD_BUILD_NUMBER_TEXT "1"
#endif
#ifndef QRVQD_BUILDER_TEXT
#define QRVQD_BUILDER_TEXT "qrvqd"
#endif
#define QRVQD_VERSION_TEXT "1.0.11"

namespace texts {
const char* const kLevels[6] = {"", "DEBUG", "INFO ", "WARN ", "ERROR", "PANIC"};
const char* const kUnknownLevel = "?????";
const char* const kStartingThread = "Starting logging thread.\n";
const char* const kExitingThread = "Exiting logging thread.\n";
const char* const kDropped = "Log messages have been dropped. count=";
const char* const kRolling = "INFO [%s] %s:%i [pid:%i] Rolling Log\n";
const char* const kRolled = "INFO [%s] %s:%i [pid:%i] Log file rolled\n";
const char* const kRollDisabled = "INFO [%s] %s:%i [pid:%i] Unable to roll log, rolling disabled\n";
const char* const kReopenFailed = "ERROR[%s] %s:%i t:0x%lx Unable to re-open e:%i\n";
const char* const kNoThread = "Could not create logging thread. e=";
const char* const kOpenMalloc = "Logger::open malloc err:";
const char* const kOpenFailed = "Logger::open Unable to open ";
const char* const kOpenedFresh = "], Opened fresh";
const char* const kClosing = "] Closing Log";
const char* const kSupressing = "Supressing future occurances of this statement; key=[";
}  // namespace texts

// ---------------------------------------------------------------------------
// State. Everything below is guarded by vorn_logger_lock unless it is atomic.
// ---------------------------------------------------------------------------
std::atomic<unsigned int> g_currloglevel{VORN_LOG_ALL};
std::atomic<unsigned int> g_logDebugFlags{0};

pthread_mutex_t vorn_logger_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace {

// Log records may carry account names and connection ids: a log file the
// logger creates is readable by its owner and group only. An existing file
// keeps the mode it has.
FILE* open_log_file(const char* path, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = ::open(path, flags, 0640);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, append ? "a" : "w");
  if (f == nullptr) {
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  return f;
}

std::atomic<unsigned int> _log_time_flags{VORN_LOG_TIME_MSECS};
bool _log_line_num = true;
bool _log_thread_id = false;
bool _log_async = true;
size_t _log_max_size = 40000000;
bool _log_append = false;
bool _disable_roll = false;
FILE* _theLog = nullptr;
// Owned C strings (not std::string) so that nothing is destroyed at exit
// while a late thread still logs.
char* _logfile = nullptr;
char* _logfile_old = nullptr;
std::atomic<Logger::LoggingFunction> _loggingFunction{nullptr};  // null: log_write_default
char s_vorn_app_id[256];
char s_time_buff[64];

const size_t kQueueCapacity = 1024;

bool is_std_stream(FILE* f) { return f == stderr || f == stdout; }

uint64_t self_tid() { return static_cast<uint64_t>(pthread_self()); }

const char* source_basename(const char* path) { return path != nullptr ? get_basename(path) : ""; }

void break_down(time_t t, struct tm* out) {
  if (_log_time_flags.load(std::memory_order_relaxed) & VORN_LOG_TIME_UTC)
    gmtime_r(&t, out);
  else
    localtime_r(&t, out);
}

// Formats the time text (without brackets) for the given reading.
int format_time(char* buff, size_t size, time_t secs, uint32_t usecs, unsigned int flags) {
  struct tm tm;
  break_down(secs, &tm);
  if (flags & VORN_LOG_TIME_USECS)
    return snprintf(buff, size, "%02d/%02d %02d:%02d:%02d.%06d", tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(usecs));
  if (flags & VORN_LOG_TIME_MSECS)
    return snprintf(buff, size, "%02d/%02d %02d:%02d:%02d.%03d", tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(usecs / 1000));
  return snprintf(buff, size, "%02d/%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
}

// The current time text in the shared buffer; the caller holds the lock.
const char* current_time_r(char* buff) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  format_time(buff, sizeof(s_time_buff), tv.tv_sec, static_cast<uint32_t>(tv.tv_usec),
              _log_time_flags.load(std::memory_order_relaxed));
  return buff;
}

void forget_file_names() {
  free(_logfile);
  free(_logfile_old);
  _logfile = nullptr;
  _logfile_old = nullptr;
}

// Rolls the log file over; called with the lock held.
void check_limit() {
  const int pid = static_cast<int>(getpid());
  fprintf(_theLog, texts::kRolling, current_time_r(s_time_buff), source_basename(__FILE__),
          __LINE__, pid);
  fflush(_theLog);
  fclose(_theLog);
  _theLog = stderr;

  remove(_logfile_old);
  const bool renamed = rename(_logfile, _logfile_old) == 0;
  if (!renamed) _disable_roll = true;

  FILE* f = open_log_file(_logfile, _log_append || !renamed);
  if (f != nullptr) {
    _theLog = f;
    fprintf(f, renamed ? texts::kRolled : texts::kRollDisabled, current_time_r(s_time_buff),
            source_basename(__FILE__), __LINE__, pid);
    fflush(f);
  } else {
    const int e = errno;
    fprintf(stderr, texts::kReopenFailed, current_time_r(s_time_buff), source_basename(__FILE__),
            __LINE__, static_cast<unsigned long>(self_tid()), e);
    fflush(stderr);
    forget_file_names();
  }
}

// Picks the stream and runs the size check; the caller holds the lock.
FILE* stream_for_write() {
  if (_theLog == nullptr) {
    _theLog = stderr;
    return _theLog;
  }
  if (!_disable_roll && !is_std_stream(_theLog) && _logfile != nullptr) {
    const long pos = ftell(_theLog);
    if (pos > 0 && static_cast<size_t>(pos) > _log_max_size) check_limit();
  }
  return _theLog;
}

void log_write_default(const Logger::Message* batch, size_t count) {
  LoggerLock lock;
  FILE* out = stream_for_write();
  const unsigned int tflags = _log_time_flags.load(std::memory_order_relaxed);
  char tbuf[64];
  for (size_t i = 0; i < count; ++i) {
    const Logger::Message& m = batch[i];
    if (m.m_level == VORN_LOG_RAW) {
      fwrite(m.m_msg.data(), 1, m.m_msg.size(), out);
      continue;
    }
    const unsigned int lvl = static_cast<unsigned int>(m.m_level);
    fputs(lvl <= 5 ? texts::kLevels[lvl] : texts::kUnknownLevel, out);
    if (lvl > VORN_LOG_INFO || (tflags & VORN_LOG_TIME_ANY)) {
      format_time(tbuf, sizeof(tbuf), m.m_time, m.m_time_us, tflags);
      fprintf(out, "[%s] ", tbuf);
    } else {
      fputc(' ', out);
    }
    if (_log_line_num) fprintf(out, "%s:%i ", m.m_file.c_str(), m.m_line);
    if (_log_thread_id) fprintf(out, "t:0x%llx ", static_cast<unsigned long long>(m.m_tid));
    fwrite(m.m_msg.data(), 1, m.m_msg.size(), out);
    fputc('\n', out);
  }
  fflush(out);
}

void call_sink(const Logger::Message* batch, size_t count) {
  Logger::LoggingFunction f = _loggingFunction.load(std::memory_order_acquire);
  (f != nullptr ? f : log_write_default)(batch, count);
}

// ---------------------------------------------------------------------------
// The queue and its writer thread.
// ---------------------------------------------------------------------------
class LogThread {
 public:
  explicit LogThread(size_t max) : m_max(max) {}

  // Starts the writer; returns the thread creation's result.
  int start();
  void write(const Logger::Message& message);
  // Swaps the queue into batch; returns the run flag seen.
  bool read(std::vector<Logger::Message>& batch, size_t& overflow);
  void join_and_destroy();

 private:
  static unsigned run(void* self);

  bool m_run = true;
  size_t m_overflow = 0;
  const size_t m_max;
  std::vector<Logger::Message> m_logs;
  std::mutex m_lock;
  std::condition_variable m_cond;
  sys_thread_t m_thrd{};
};

// Guards the writer pointer: statements hold it shared while they append, so
// close() cannot free the writer under them.
pthread_rwlock_t s_writer_guard = PTHREAD_RWLOCK_INITIALIZER;
LogThread* s_logthrd = nullptr;

void LogThread::write(const Logger::Message& message) {
  {
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_logs.size() >= m_max) {
      if (m_overflow != SIZE_MAX) ++m_overflow;
    } else {
      m_logs.push_back(message);
    }
  }
  m_cond.notify_one();
}

bool LogThread::read(std::vector<Logger::Message>& batch, size_t& overflow) {
  std::unique_lock<std::mutex> lk(m_lock);
  if (m_run && m_logs.empty()) m_cond.wait(lk);
  const bool run = m_run;
  overflow = m_overflow;
  m_overflow = 0;
  batch.swap(m_logs);
  return run;
}

unsigned LogThread::run(void* arg) {
  LogThread* self = static_cast<LogThread*>(arg);
  if (Logger::pass_minimum_log_setting_p(VORN_LOG_INFO)) {
    Logger::Message m(texts::kStartingThread, VORN_LOG_INFO, __FILE__, __LINE__);
    call_sink(&m, 1);
  }
  std::vector<Logger::Message> batch;
  batch.reserve(self->m_max + 1);
  for (;;) {
    size_t overflow = 0;
    const bool run = self->read(batch, overflow);
    if (overflow != 0 && Logger::pass_minimum_log_setting_p(VORN_LOG_ERROR)) {
      batch.emplace_back(texts::kDropped + std::to_string(overflow) + "\n", VORN_LOG_ERROR,
                         __FILE__, __LINE__);
    }
    call_sink(batch.data(), batch.size());
    batch.clear();
    if (!run) break;
  }
  if (Logger::pass_minimum_log_setting_p(VORN_LOG_INFO)) {
    Logger::Message m(texts::kExitingThread, VORN_LOG_INFO, __FILE__, __LINE__);
    call_sink(&m, 1);
  }
  return 0;
}

int LogThread::start() {
  const int rc = sys_thread_create(&m_thrd, &LogThread::run, this);
  if (rc == 0) sys_thread_setname(m_thrd, "vorn_Logger");
  return rc;
}

void LogThread::join_and_destroy() {
  {
    std::lock_guard<std::mutex> lk(m_lock);
    m_run = false;
  }
  m_cond.notify_one();
  sys_thread_join(m_thrd, nullptr);
  delete this;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records and hand-off.
// ---------------------------------------------------------------------------
std::ostream& operator<<(std::ostream& os, LogLevel level) {
  const unsigned int lvl = static_cast<unsigned int>(level);
  if (lvl <= 5) os << texts::kLevels[lvl];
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

void Logger::log_async_p(const Message& message) {
  pthread_rwlock_rdlock(&s_writer_guard);
  if (s_logthrd != nullptr) {
    s_logthrd->write(message);
    pthread_rwlock_unlock(&s_writer_guard);
    return;
  }
  pthread_rwlock_unlock(&s_writer_guard);
  log_now_p(message);
}

// ---------------------------------------------------------------------------
// Open and close.
// ---------------------------------------------------------------------------
namespace {

std::string build_label() {
  return std::string("@(#) release vorn library version ") + QRVQD_VERSION_TEXT + " Build " +
         QRVQD_BUILD_NUMBER_TEXT + " built " + __DATE__ + " @ " + __TIME__ + " by " +
         QRVQD_BUILDER_TEXT;
}

void close_file_stream() {
  if (_theLog != nullptr && !is_std_stream(_theLog)) fclose(_theLog);
  _theLog = stderr;
}

// Starts the writer when the settings want one; returns the thread
// creation's result (0 also when no writer is wanted or one runs).
int ensure_writer() {
  if (!_log_async) return 0;
  pthread_rwlock_wrlock(&s_writer_guard);
  int rc = 0;
  if (s_logthrd == nullptr) {
    LogThread* t = new LogThread(kQueueCapacity);
    rc = t->start();
    if (rc == 0)
      s_logthrd = t;
    else
      delete t;
  }
  pthread_rwlock_unlock(&s_writer_guard);
  return rc;
}

}  // namespace

int Logger::open(const std::string& file_name, bool append) {
  BusLock bus;
  LoggerLock lock;
  logger_detail::subscribe_bus_commands();
  logger_detail::read_environment_variables();
  bus.unlock();

  _log_append = append;

  const int rc = ensure_writer();
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, texts::kNoThread << rc);
    // Records keep going to the sink at once; the caller learns that the
    // queued logger it asked for is not there.
    return rc;
  }

  if (file_name == "stderr" || file_name == "stdout") {
    close_file_stream();
    _theLog = file_name == "stderr" ? stderr : stdout;
    forget_file_names();
    return 0;
  }

  char* name = strdup(file_name.c_str());
  char* old_name = name != nullptr ? static_cast<char*>(malloc(file_name.size() + 5)) : nullptr;
  if (name == nullptr || old_name == nullptr) {
    const int e = errno != 0 ? errno : -1;
    free(name);
    VORN_LOG(VORN_LOG_ERROR, texts::kOpenMalloc << e);
    return e;
  }
  memcpy(old_name, file_name.c_str(), file_name.size());
  memcpy(old_name + file_name.size(), ".old", 5);

  close_file_stream();
  forget_file_names();
  _logfile = name;
  _logfile_old = old_name;

  errno = 0;
  FILE* f = nullptr;
  if (!append) {
    remove(_logfile_old);
    rename(_logfile, _logfile_old);
    errno = 0;
    f = open_log_file(_logfile, false);
  } else {
    f = open_log_file(_logfile, true);
  }
  if (f != nullptr) {
    _theLog = f;
    VORN_LOG(VORN_LOG_INFO, _logfile << "[" << getpid() << texts::kOpenedFresh);
    VORN_LOG(VORN_LOG_INFO, build_label());
    return 0;
  }
  const int e = errno != 0 ? errno : -1;
  VORN_LOG(VORN_LOG_ERROR, texts::kOpenFailed << _logfile << " err:" << e);
  if (!append) rename(_logfile_old, _logfile);
  forget_file_names();
  return e;
}

void Logger::close() {
  BusLock bus;
  LogThread* t = nullptr;
  {
    LoggerLock lock;
    pthread_rwlock_wrlock(&s_writer_guard);
    t = s_logthrd;
    s_logthrd = nullptr;
    pthread_rwlock_unlock(&s_writer_guard);
  }
  // The writer's sink takes the logger lock, so join without holding it.
  if (t != nullptr) t->join_and_destroy();

  LoggerLock lock;
  logger_detail::unsubscribe_bus_commands();
  bus.unlock();

  if (_theLog != nullptr && !is_std_stream(_theLog)) {
    VORN_LOG(VORN_LOG_INFO, _logfile << "[" << getpid() << texts::kClosing);
    fclose(_theLog);
  }
  _theLog = stderr;
  forget_file_names();
  logger_detail::clear_filters();
  g_logDebugFlags.store(0, std::memory_order_relaxed);
}

std::string Logger::get_filename() {
  LoggerLock lock;
  if (_theLog == nullptr || _theLog == stderr) return "stderr";
  if (_theLog == stdout) return "stdout";
  return _logfile != nullptr ? _logfile : "";
}

// ---------------------------------------------------------------------------
// Direct writers.
// ---------------------------------------------------------------------------
void Logger::log(LogLevel level, const char* fmt, ...) {
  if (!pass_minimum_log_setting_p(level)) return;
  LoggerLock lock;
  FILE* out = stream_for_write();
  const unsigned int lvl = static_cast<unsigned int>(level);
  const char* ltext = lvl <= 5 ? texts::kLevels[lvl] : texts::kUnknownLevel;
  if (lvl > VORN_LOG_INFO || (_log_time_flags.load(std::memory_order_relaxed) & VORN_LOG_TIME_ANY))
    fprintf(out, "%s[%s] ", ltext, current_time_r(s_time_buff));
  else
    fprintf(out, "%s ", ltext);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(out, fmt, ap);
  va_end(ap);
  fputc('\n', out);
  fflush(out);
}

void Logger::log(const void* data, size_t size) {
  if (g_currloglevel.load(std::memory_order_relaxed) != VORN_LOG_ALL) return;
  LoggerLock lock;
  FILE* out = stream_for_write();
  fwrite(data, 1, size, out);
  fflush(out);
}

void Logger::log_activity_p(const void* data, size_t size) {
  LoggerLock lock;
  FILE* out = _theLog == nullptr ? stderr : stream_for_write();
  if (_log_time_flags.load(std::memory_order_relaxed) & VORN_LOG_TIME_ANY)
    fprintf(out, "[%s] ", current_time_r(s_time_buff));
  if (_log_thread_id) fprintf(out, "t:0x%lx ", static_cast<unsigned long>(self_tid()));
  fwrite(data, 1, size, out);
  fputc('\n', out);
  fflush(out);
}

// ---------------------------------------------------------------------------
// Settings.
// ---------------------------------------------------------------------------
Logger::LoggingFunction Logger::set_log_sink(LoggingFunction logger) {
  LoggingFunction old = _loggingFunction.exchange(logger, std::memory_order_acq_rel);
  return old != nullptr ? old : &log_write_default;
}

size_t Logger::get_max_size() {
  LoggerLock lock;
  return _log_max_size;
}

size_t Logger::set_max_size(size_t sz) {
  LoggerLock lock;
  const size_t old = _log_max_size;
  _log_max_size = sz;
  return old;
}

LogTimestampFlags Logger::timestamps(LogTimestampFlags flags) {
  return static_cast<LogTimestampFlags>(_log_time_flags.exchange(flags));
}

bool Logger::log_timestamps(bool should_log_timestamps, bool milli_sec_prec) {
  LoggerLock lock;
  const unsigned int old = _log_time_flags.load();
  unsigned int now = old & VORN_LOG_TIME_UTC;
  if (should_log_timestamps) now |= milli_sec_prec ? VORN_LOG_TIME_MSECS : VORN_LOG_TIME_SECS;
  _log_time_flags.store(now);
  return (old & VORN_LOG_TIME_ANY) != 0;
}

bool Logger::log_utc_stamps(bool should_log_utc) {
  LoggerLock lock;
  const unsigned int old = _log_time_flags.load();
  _log_time_flags.store(should_log_utc ? (old | VORN_LOG_TIME_UTC) : (old & ~VORN_LOG_TIME_UTC));
  return (old & VORN_LOG_TIME_UTC) != 0;
}

bool Logger::log_thread_id(bool should_log_thread_id) {
  LoggerLock lock;
  const bool old = _log_thread_id;
  _log_thread_id = should_log_thread_id;
  return old;
}

bool Logger::log_lineno(bool should_log_line) {
  LoggerLock lock;
  const bool old = _log_line_num;
  _log_line_num = should_log_line;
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
  return current_time_r(s_time_buff);
}

void Logger::set_app_id(const std::string& app_id) {
  LoggerLock lock;
  const size_t n = std::min(app_id.size(), sizeof(s_vorn_app_id) - 1);
  memcpy(s_vorn_app_id, app_id.data(), n);
  s_vorn_app_id[n] = '\0';
}

const char* Logger::get_app_id() {
  LoggerLock lock;
  if (s_vorn_app_id[0] == '\0') {
    const std::string exe = sys_getexename();
    std::ostringstream id;
    id << get_basename(exe.c_str()) << ":" << getpid() << "[" << sys_getusername() << "@"
       << sys_gethostname() << "]";
    set_app_id(id.str());
  }
  return s_vorn_app_id;
}

// ---------------------------------------------------------------------------
// Rate-limited statements.
// ---------------------------------------------------------------------------
namespace {

// The caller holds the logger lock. Counts saturate, so a statement that has
// used up its lines stays silent for good. The table is never destroyed:
// threads nobody joins may still count while the process runs its exit
// handlers.
unsigned int get_stmt_count(const char* file, int line, const std::string& stmt_key) {
  static HashMap<std::string, unsigned int>& stmt_count_map =
      *new HashMap<std::string, unsigned int>();
  std::string key(source_basename(file));
  key += ':';
  key += std::to_string(line);
  key += ':';
  key += stmt_key;
  unsigned int& count = stmt_count_map[key];
  if (count != UINT_MAX) ++count;
  return count;
}

}  // namespace

bool Logger::log_limited_check(unsigned int stmt_limit, const char* file, int line,
                               const std::string& stmt_key, unsigned int& stmt_count) {
  LoggerLock lock;
  stmt_count = get_stmt_count(file, line, stmt_key);
  return stmt_limit >= stmt_count;
}

void Logger::log_limited_p(LogLevel level, const char* file, int line, const void* data,
                           size_t size, unsigned int stmt_limit, const std::string& stmt_key,
                           unsigned int stmt_count) {
  if (stmt_count == 0) {
    LoggerLock lock;
    stmt_count = get_stmt_count(file, line, stmt_key);
    if (stmt_count > stmt_limit) return;
  }
  if (!pass_minimum_log_setting_p(level)) return;
  log_async_p(Message(std::string(static_cast<const char*>(data), size), level, file, line));
  if (stmt_count == stmt_limit && stmt_limit > 1) {
    log_async_p(Message(texts::kSupressing + stmt_key + "] limit=[" + std::to_string(stmt_limit) +
                            "]",
                        level, file, line));
  }
}

void Logger::log_limited_p(LogLevel lvl, const char* file, int line, const void* data, size_t size,
                           unsigned int stmt_limit, const std::string& stmt_key) {
  log_limited_p(lvl, file, line, data, size, stmt_limit, stmt_key, 0);
}

// ---------------------------------------------------------------------------
// Debug categories and subject filters.
// ---------------------------------------------------------------------------
namespace {

const DebCat _deb_categories[36] = {
    {"NONE", DEB_NONE},         {"INIT", DEB_INIT},           {"TRACE", DEB_TRACE},
    {"INPUT", DEB_INPUT},       {"SOCKET_IN", DEB_SOCKET_IN}, {"QUEUE_IN", DEB_QUEUE_IN},
    {"OUTPUT", DEB_OUTPUT},     {"SOCKET_OUT", DEB_SOCKET_OUT}, {"QUEUE_OUT", DEB_QUEUE_OUT},
    {"MAIN", DEB_MAIN},         {"MSG_INQ", DEB_MSG_INQ},     {"MSG_RESP", DEB_MSG_RESP},
    {"MSG_UPD", DEB_MSG_UPD},   {"MSG_IN", DEB_MSG_IN},       {"MSG_OUT", DEB_MSG_OUT},
    {"TIMER", DEB_TIMER},       {"TIMER_Q", DEB_TIMER_Q},     {"DB_LOOKUP", DEB_DB_LOOKUP},
    {"DB_UPDATE", DEB_DB_UPDATE}, {"DB_DELETE", DEB_DB_DELETE}, {"DB_INSERT", DEB_DB_INSERT},
    {"JOB1", DEB_JOB1},         {"JOB2", DEB_JOB2},           {"RESV0", DEB_RESV0},
    {"RESV1", DEB_RESV1},       {"RESV2", DEB_RESV2},         {"RESV3", DEB_RESV3},
    {"RESV4", DEB_RESV4},       {"RESV5", DEB_RESV5},         {"RESV6", DEB_RESV6},
    {"RESV7", DEB_RESV7},       {"APP", DEB_APP},             {"OPEN", DEB_OPEN},
    {"DB_ALL", DEB_DB_ALL},     {"ALL", DEB_ALL},             {"", DEB_NONE}};

// Owned C strings, none initially; index is the category number minus one.
char* _logfilters[MAX_DEBUG_CATEGORIES];
char* _logfilterinfo[MAX_DEBUG_CATEGORIES];

int category_number(unsigned int value) { return vorn::ffs(static_cast<int>(value)); }

const char* category_name(unsigned int value) {
  return _deb_categories[category_number(value)].category;
}

using logger_detail::to_upper;

void set_owned(char*& slot, char* value) {
  free(slot);
  slot = value;
}

}  // namespace

void Logger::set_debug() { set_debug(DEB_APP); }

void Logger::set_debug(DebugCategory category) {
  LoggerLock lock;
  for (int n = 1; n <= MAX_DEBUG_CATEGORIES; ++n) {
    const unsigned int bit = 1u << (n - 1);
    if ((category & bit) == 0) continue;
    set_owned(_logfilters[n - 1], nullptr);
    VORN_LOG(VORN_LOG_INFO, "Debug set for category: " << _deb_categories[n].category);
  }
  g_logDebugFlags.fetch_or(category, std::memory_order_relaxed);
}

void Logger::set_debug(DebugCategory category, const std::string& filter) {
  LoggerLock lock;
  const std::string upper = to_upper(filter);
  unsigned int marked = 0;
  for (int n = 1; n <= MAX_DEBUG_CATEGORIES; ++n) {
    const unsigned int bit = 1u << (n - 1);
    if ((category & bit) == 0) continue;
    char* copy = strdup(upper.c_str());
    if (copy == nullptr) {
      VORN_LOG(VORN_LOG_ERROR, "Logger::set_debug malloc err:" << errno);
      break;
    }
    set_owned(_logfilters[n - 1], copy);
    marked |= bit;
    VORN_LOG(VORN_LOG_INFO,
             "Debug set for cat: " << _deb_categories[n].category << " filt: " << upper);
  }
  g_logDebugFlags.fetch_or(marked, std::memory_order_relaxed);
}

int Logger::is_debug(DebugCategory category, const std::string& log_filt) {
  LoggerLock lock;
  if ((g_logDebugFlags.load(std::memory_order_relaxed) & category) == 0) return 0;
  const int n = category_number(category);
  const char* filter = _logfilters[n - 1];
  if (filter == nullptr) return 0;
  return multisubjcmp(to_upper(log_filt).c_str(), filter) ? 1 : 0;
}

void Logger::set_filt_info(DebugCategory category, const std::string& filt_info) {
  if (category == DEB_NONE) return;
  LoggerLock lock;
  char* copy = strdup(filt_info.c_str());
  if (copy == nullptr) {
    VORN_LOG(VORN_LOG_ERROR, "Logger::set_filt_info malloc err:" << errno);
    return;
  }
  set_owned(_logfilterinfo[category_number(category) - 1], copy);
}

void Logger::clr_filt_info(DebugCategory category) {
  if (category == DEB_NONE) return;
  LoggerLock lock;
  set_owned(_logfilterinfo[category_number(category) - 1], nullptr);
}

std::string Logger::to_string(DebugCategory cat, const std::string& flt) {
  std::string r;
  if (cat != DEB_NONE) {
    r += "cat:";
    r += category_name(cat);
    r += ' ';
  }
  if (!flt.empty()) {
    r += "flt:";
    r += flt;
    r += ' ';
  }
  return r;
}

DebugCategory Logger::category_to_enum(const std::string& cat) {
  for (int i = 1; _deb_categories[i].category[0] != '\0'; ++i) {
    if (cat == _deb_categories[i].category) return _deb_categories[i].bit_number;
  }
  VORN_LOG(VORN_LOG_ERROR, "Invalid debug category: " << cat);
  return DEB_NONE;
}

// ---------------------------------------------------------------------------
// Run-time control: bus commands and environment variables.
// ---------------------------------------------------------------------------
namespace logger_detail {

const char* const kLoggerHelp =
    "LOGGER.DEBUG         [category] [filter]\n"
    "LOGGER.DEBUG_ALL     Turn on all the categories\n"
    "LOGGER.PRINT         Prints the current debugs\n"
    "LOGGER.CLEAR         Clear all the debugs\n"
    "LOGGER.SEVERITY      [ALL|DEBUG|INFO|WARN|ERROR|PANIC|NONE]\n"
    "LOGGER.LIMIT         {specify log limit in MB}\n"
    "LOGGER.OPEN          [filename] re-opens the Logger\n"
    "LOGGER.TSTAMP        {none|sec|msec|usec|gmt to turn on timestamps}\n"
    "LOGGER.THREAD_ID     {true|false to log thread id}\n"
    "LOGGER.LINE_NUM      {true|false to log file/line information}";

std::string to_upper(const std::string& s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return r;
}

std::string to_lower(const std::string& s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return r;
}

std::vector<std::string> split_trimmed(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    size_t b = start, e = end;
    while (b < e && isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    if (e > b) out.push_back(text.substr(b, e - b));
    start = end + 1;
  }
  return out;
}

void clear_filters() {
  LoggerLock lock;
  for (int i = 0; i < MAX_DEBUG_CATEGORIES; ++i) {
    set_owned(_logfilters[i], nullptr);
    set_owned(_logfilterinfo[i], nullptr);
  }
}

bool to_bool_helper(const char* c) {
  if (vorn::strcasecmp(c, "false") == 0 || vorn::strcasecmp(c, "no") == 0) return false;
  if (vorn::strcasecmp(c, "true") == 0 || vorn::strcasecmp(c, "yes") == 0) return true;
  return strtol(c, nullptr, 10) != 0;
}

namespace {

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

std::string print_report() {
  std::string r =
      "The following filter descriptions are defined\n"
      "---------------------------------------------\n";
  for (int n = 1; n <= MAX_DEBUG_CATEGORIES; ++n) {
    if (_logfilterinfo[n - 1] == nullptr) continue;
    r += "  Debug Cat: ";
    r += _deb_categories[n].category;
    r += "  Filt Info: [";
    r += _logfilterinfo[n - 1];
    r += "]\n";
  }
  r +=
      "\nThe following DEBUGS are set for this process\n"
      "---------------------------------------------\n";
  const unsigned int flags = g_logDebugFlags.load(std::memory_order_relaxed);
  for (int n = 1; n <= MAX_DEBUG_CATEGORIES; ++n) {
    if ((flags & (1u << (n - 1))) == 0) continue;
    r += "  Debug Cat: ";
    r += _deb_categories[n].category;
    r += "[" + std::to_string(n) + "] ";
    r += " Filt: [";
    r += _logfilters[n - 1] != nullptr ? _logfilters[n - 1] : "{None}";
    r += "]\n";
  }
  return r;
}

}  // namespace

std::string change_debug(const std::string& body) {
  if (body == "CLEAR") {
    g_logDebugFlags.store(0, std::memory_order_relaxed);
    return "Debug's cleared";
  }
  if (body == "PRINT") return print_report();

  size_t pos = 0;
  if (body.size() > 5 && body.compare(0, 5, "DEBUG") == 0) {
    while (pos < body.size() && !is_space(body[pos])) ++pos;
  }
  while (pos < body.size() && is_space(body[pos])) ++pos;
  if (pos == body.size()) {
    Logger::set_debug(DEB_APP);
    return "Debug set for non-category debug information";
  }
  size_t end = pos;
  while (end < body.size() && !is_space(body[end])) ++end;
  const std::string word = body.substr(pos, end - pos);
  while (end < body.size() && is_space(body[end])) ++end;
  const DebugCategory value = Logger::category_to_enum(word);
  if (value == DEB_NONE) return "Invalid debug category: DEB_" + word;
  if (end == body.size()) {
    Logger::set_debug(value);
    return "Debug set for DEB_" + word;
  }
  const std::string rest = body.substr(end);
  Logger::set_debug(value, rest);
  return "Debug set for DEB_" + word + " filter: " + rest;
}

namespace {

std::string apply_tstamp(const std::string& body) {
  bool utc = (_log_time_flags.load() & VORN_LOG_TIME_UTC) != 0;
  unsigned int prec = 0;
  for (const std::string& word : split_trimmed(body, '|')) {
    if (vorn::strcasecmp(word.c_str(), "sec") == 0)
      prec |= VORN_LOG_TIME_SECS;
    else if (vorn::strcasecmp(word.c_str(), "msec") == 0)
      prec |= VORN_LOG_TIME_MSECS;
    else if (vorn::strcasecmp(word.c_str(), "usec") == 0)
      prec |= VORN_LOG_TIME_USECS;
    else if (vorn::strcasecmp(word.c_str(), "utc") == 0)
      utc = true;
    else if (vorn::strcasecmp(word.c_str(), "local") == 0)
      utc = false;
  }
  _log_time_flags.store(prec | (utc ? VORN_LOG_TIME_UTC : 0u));
  return prec != 0 ? "Start logging timestamps" : "Stop logging timestamps";
}

std::string apply_command(const std::string& subj, const std::string& body) {
  if (subj == "LOGGER.DEBUG") return change_debug(to_upper(body));
  if (subj == "LOGGER.DEBUG_ALL") return change_debug("ALL");
  if (subj == "LOGGER.CLEAR") return change_debug("CLEAR");
  if (subj == "LOGGER.PRINT") return change_debug("PRINT");
  if (subj == "LOGGER.LIMIT") {
    // A sign is not a number of megabytes ("-1" would wrap to a huge one);
    // a number too large for the byte count keeps the largest count.
    const char* p = body.c_str();
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    const unsigned long mb = (*p == '-' || *p == '+') ? 0 : strtoul(p, nullptr, 10);
    const unsigned long bytes =
        mb > ULONG_MAX / 1000000UL ? ULONG_MAX : mb * 1000000UL;
    if (bytes < 10000) return "ERROR: Invalid logger limit: " + std::to_string(bytes);
    const size_t old = _log_max_size;
    _log_max_size = bytes;
    return "Changed limit from " + std::to_string(old) + " to " + std::to_string(bytes);
  }
  if (subj == "LOGGER.OPEN") {
    std::string name = body;
    if (name.empty()) {
      if (_logfile == nullptr) return "ERROR: Logfile is opened as stdout and or stderr";
      name = _logfile;
    }
    if (Logger::open(name, _log_append) != 0) return "ERROR: opening logfile: " + name;
    return "Opened logfile: " + name;
  }
  if (subj == "LOGGER.SEVERITY") {
    static const char* const kWords[] = {"ALL", "DEBUG", "INFO", "WARN", "ERROR", "PANIC", "NONE"};
    const std::string word = to_upper(body);
    for (int i = 0; i <= VORN_LOG_NONE; ++i) {
      if (word == kWords[i]) {
        Logger::log_level(static_cast<LogLevel>(i));
        return "Log Severity changed to VORN_LOG_" + word;
      }
    }
    return "ERROR: Invalid severity: " + word;
  }
  if (subj == "LOGGER.TSTAMP") return apply_tstamp(body);
  if (subj == "LOGGER.THREAD_ID") {
    _log_thread_id = to_bool_helper(body.c_str());
    return _log_thread_id ? "Start logging thread-id" : "Stop logging thread-id";
  }
  if (subj == "LOGGER.LINE_NUM") {
    _log_line_num = to_bool_helper(body.c_str());
    return _log_line_num ? "Start logging file/line information"
                         : "Stop logging file/line information";
  }
  return "Invalid Logger Subject: " + subj;
}

}  // namespace

std::string run_command(const std::string& subj, const std::string& body) {
  BusLock bus;
  LoggerLock lock;
  return apply_command(subj, body);
}

void handle_po_msg(unsigned int sub_id, const std::string& from, const std::string& subj,
                   const std::string& body, void* /*closure*/) {
  BusLock bus;
  LoggerLock lock;
  const std::string reply = apply_command(subj, body);
  VORN_LOG(VORN_LOG_INFO,
           subj << " " << body << " <" << from << ">" << " reply ==>\n" << reply);
  if (sub_id != kNoSubscription) reply_to_command(from, subj, reply);
}

void read_environment_variables() {
  const char* v = getenv("LOGGER_ASYNC");
  if (v != nullptr) _log_async = to_bool_helper(v);
  for (int i = 1; _deb_categories[i].category[0] != '\0'; ++i) {
    const std::string name = std::string("LOGGER_DEBUG_") + _deb_categories[i].category;
    v = getenv(name.c_str());
    if (v == nullptr) continue;
    const std::string value = to_upper(v);
    if (value.empty())
      Logger::set_debug(_deb_categories[i].bit_number);
    else
      Logger::set_debug(_deb_categories[i].bit_number, value);
  }
  static const char* const kKeys[] = {"DEBUG", "LIMIT", "SEVERITY", "TSTAMP", "THREAD_ID",
                                      "LINE_NUM"};
  for (const char* key : kKeys) {
    v = getenv((std::string("LOGGER_") + key).c_str());
    if (v == nullptr) continue;
    handle_po_msg(kNoSubscription, "ENVIRONMENT", std::string("LOGGER.") + key, to_upper(v),
                  nullptr);
  }
}

namespace {
// Id of the "LOGGER.*" subscription made by open(); guarded by the logger lock.
unsigned int post_office_sub_id = kNoSubscription;
}  // namespace

void subscribe_bus_commands() {
  if (post_office_sub_id != kNoSubscription) return;
  unsigned int id = kNoSubscription;
  // A failed subscription is tried again by the next open().
  if (PostOffice::subscribe("LOGGER.*", kLoggerHelp, &handle_po_msg, nullptr, &id, true, true) ==
      0)
    post_office_sub_id = id;
}

void unsubscribe_bus_commands() {
  if (post_office_sub_id == kNoSubscription) return;
  PostOffice::unsubscribe(post_office_sub_id);
  post_office_sub_id = kNoSubscription;
}

void reply_to_command(const std::string& from, const std::string& subj, const std::string& reply) {
  PostOffice::reply(from, subj, reply);
}

}  // namespace logger_detail

// Applies the LOGGER_* environment at library load.
class LogEnvironmentReader {
 public:
  LogEnvironmentReader() { logger_detail::read_environment_variables(); }
};

namespace {
LogEnvironmentReader g_vorn_environment_reader;
}  // namespace

}  // namespace vorn
