// The process-wide framework logger. Every component logs through the four
// statements below (VORN_LOG, VORN_DEBUG, VORN_DEBUG_SUBJ, VORN_LOG_LIMITED);
// a statement whose level or debug category is off costs one relaxed integer
// read and never evaluates its text. Accepted records are queued for the
// writer thread "vorn_Logger", which hands them in batches to the current
// sink (by default: formatted lines into the log file, rolled over by size).
// The logger is also steered at run time by LOGGER_* environment variables and
// by "LOGGER." commands on the host-local post office bus.
#pragma once

#include <vorn/Export.h>
#include <vorn/utils/ostream.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <sstream>
#include <string>

namespace vorn {

// A record is written when its level is at or above the current setting.
enum LogLevel : int {
  VORN_LOG_ALL = 0,
  VORN_LOG_RAW = 0,  // bytes written unchanged; passes only at VORN_LOG_ALL
  VORN_LOG_DEBUG = 1,
  VORN_LOG_INFO = 2,
  VORN_LOG_WARN = 3,
  VORN_LOG_ERROR = 4,
  VORN_LOG_PANIC = 5,
  VORN_LOG_NONE = 6  // setting only: nothing passes
};

// Writes the five-character level text of levels 1..5 (nothing otherwise).
QRVQD_API std::ostream& operator<<(std::ostream& os, LogLevel level);

enum LogTimestampFlags : unsigned int {
  VORN_LOG_TIME_NONE = 0,
  VORN_LOG_TIME_SECS = 1,
  VORN_LOG_TIME_MSECS = 2,
  VORN_LOG_TIME_USECS = 4,
  VORN_LOG_TIME_UTC = 8,
  VORN_LOG_TIME_ANY = 7
};

enum DebugCategory : unsigned int {
  DEB_NONE = 0x0,
  DEB_INIT = 0x1,
  DEB_TRACE = 0x2,
  DEB_INPUT = 0x4,
  DEB_SOCKET_IN = 0x8,
  DEB_QUEUE_IN = 0x10,
  DEB_OUTPUT = 0x20,
  DEB_SOCKET_OUT = 0x40,
  DEB_QUEUE_OUT = 0x80,
  DEB_MAIN = 0x100,
  DEB_MSG_INQ = 0x200,
  DEB_MSG_RESP = 0x400,
  DEB_MSG_UPD = 0x800,
  DEB_MSG_IN = 0x1000,
  DEB_MSG_OUT = 0x2000,
  DEB_TIMER = 0x4000,
  DEB_TIMER_Q = 0x8000,
  DEB_DB_LOOKUP = 0x10000,
  DEB_DB_UPDATE = 0x20000,
  DEB_DB_DELETE = 0x40000,
  DEB_DB_INSERT = 0x80000,
  DEB_JOB1 = 0x100000,
  DEB_JOB2 = 0x200000,
  DEB_RESV0 = 0x400000,
  DEB_RESV1 = 0x800000,
  DEB_RESV2 = 0x1000000,
  DEB_RESV3 = 0x2000000,
  DEB_RESV4 = 0x4000000,
  DEB_RESV5 = 0x8000000,
  DEB_RESV6 = 0x10000000,
  DEB_RESV7 = 0x20000000,
  DEB_APP = 0x40000000,
  DEB_OPEN = 0x80000000,
  DEB_DB_ALL = 0xF0000,
  DEB_ALL = 0xFFFFFFFF
};

constexpr int MAX_DEBUG_CATEGORIES = 32;

// One row of the category name table (names without the "DEB_" prefix).
struct DebCat {
  const char* category;
  DebugCategory bit_number;
};

// Read without a lock by every statement; written under the logger lock.
extern QRVQD_API std::atomic<unsigned int> g_currloglevel;
extern QRVQD_API std::atomic<unsigned int> g_logDebugFlags;

class QRVQD_API Logger {
 public:
  // One log record; the queue holds copies.
  class QRVQD_API Message {
   public:
    // file is the statement's source path; its base name is kept.
    Message(const std::string& msg, LogLevel level, const char* file, int line);

    std::string m_file;
    std::string m_msg;
    uint64_t m_tid;
    time_t m_time;
    LogLevel m_level;
    int m_line;
    uint32_t m_time_us;
  };

  // A sink receives a contiguous batch of records in queue order. It runs on
  // the writer thread, and on the logging thread for PANIC records and while
  // no writer runs, so it must be callable from several threads.
  typedef void (*LoggingFunction)(const Message* batch, size_t count);

  Logger() = delete;

  // --- log file and writer -------------------------------------------------
  // With append false the file is set aside as "<name>.old" and started
  // anew. Either way each line is written at the file's end, so lines that
  // another process writes to the same file (one forked from this one that
  // opens it again, say) overwrite none of these, nor these theirs. The size
  // limit (set_max_size) counts what the file holds, whoever wrote it: each
  // process that writes the file looks at its size before each batch, and
  // the first to find it past its limit rolls it over (sets it aside as
  // "<name>.old", removing the one before, and starts it anew); the others
  // go on in the new file and set nothing aside again, so none removes lines
  // that another set aside. Each goes there at the batch that finds the file
  // it writes past its own limit, or removed: one whose limit is larger
  // writes into the file set aside until the next roll-over removes it, and
  // its lines there go with it. A process that finds another rolling the file
  // over waits for it to finish, one second at most, and then writes on into
  // the file being set aside until it has. An output set non-blocking (by
  // another process that shares it, say) is waited for as a blocking one.
  // Returns 0, or an errno value (-1 when errno was 0). Also fails when the
  // writer thread is wanted but cannot be started.
  static int open(const std::string& file_name, bool append);
  // Waits until the writer has written its last batch (with the count of
  // what was dropped before it), then writes the count of what was dropped
  // since and, for a log file, its closing line before it closes the file;
  // these writes wait as long as the output does. A close made while another
  // one does this, with a writer or with none, waits until that one has
  // ended. From the moment a close stops the writer until it has closed the
  // file, statements other than PANIC are counted as dropped rather than
  // waiting for the output; the count of those made while it writes its own
  // last lines is reported before the next statement made after it, or by
  // the writer of the next open(). Called from a sink on the writer thread,
  // close() cannot wait for that thread: while another close stops it, it
  // returns at once; otherwise the records the writer has yet to write go
  // where the log goes once closed. A close that a sink called by a close
  // makes returns at once. A sink that throws on the closing thread, handed
  // the count or the closing line, throws out of close(); that close has
  // ended all the same, as one that returns: the writer is stopped, a close
  // waiting for it goes on, and statements go to the sink at once, as with
  // no writer. The log file stays open until a later close or open, and its
  // debug categories until a later close.
  static void close();
  static std::string get_filename();

  // --- direct writers (written at once, on the calling thread) -------------
  static void log(LogLevel level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  static void log(const void* data, size_t size);
  static void log_activity_p(const void* data, size_t size);

  // --- settings -------------------------------------------------------------
  static LoggingFunction set_log_sink(LoggingFunction logger);
  static size_t get_max_size();
  static size_t set_max_size(size_t sz);
  static LogTimestampFlags timestamps(LogTimestampFlags flags);
  static bool log_timestamps(bool should_log_timestamps, bool milli_sec_prec = true);
  static bool log_utc_stamps(bool should_log_utc);
  static bool log_thread_id(bool should_log_thread_id);
  static bool log_lineno(bool should_log_line);
  static LogLevel log_level(LogLevel level);
  static bool pass_minimum_log_setting_p(LogLevel level) {
    return static_cast<unsigned int>(level) >= g_currloglevel.load(std::memory_order_relaxed);
  }

  // --- hand-off ---------------------------------------------------------------
  static void log_now_p(const Message& message);
  static void log_async_p(const Message& message);

  static std::string formatted_time();
  static void set_app_id(const std::string& app_id);
  static const char* get_app_id();

  // --- debug categories and subject filters -----------------------------------
  static void set_debug();
  static void set_debug(DebugCategory category);
  static void set_debug(DebugCategory category, const std::string& filter);
  static void clear_debug() { g_logDebugFlags.store(0, std::memory_order_relaxed); }
  static int is_debug() { return g_logDebugFlags.load(std::memory_order_relaxed) != 0; }
  static int is_debug(DebugCategory category) {
    return (g_logDebugFlags.load(std::memory_order_relaxed) & category) != 0;
  }
  static int is_debug(DebugCategory category, const std::string& log_filt);
  static void set_filt_info(DebugCategory category, const std::string& filt_info);
  static void clr_filt_info(DebugCategory category);
  static std::string to_string(DebugCategory cat, const std::string& flt);
  static DebugCategory category_to_enum(const std::string& cat);

  // --- rate-limited statements -----------------------------------------------
  static bool log_limited_check(unsigned int stmt_limit, const char* file, int line,
                                const std::string& stmt_key, unsigned int& stmt_count);
  static void log_limited_p(LogLevel level, const char* file, int line, const void* data,
                            size_t size, unsigned int stmt_limit, const std::string& stmt_key,
                            unsigned int stmt_count);
  static void log_limited_p(LogLevel lvl, const char* file, int line, const void* data, size_t size,
                            unsigned int stmt_limit, const std::string& stmt_key);

  // --- mail and shell-command capture -----------------------------------------
  // Sends on a detached thread of its own, at most once per limit_seconds.
  static void send_mail(const std::string& dest, const std::string& subj, const std::string& b,
                        size_t limit_seconds);
  // Runs cmd through the shell and copies its standard output raw into the
  // log. cmd is run exactly as given: never pass it text from outside.
  static void log_shell_cmd(const char* cmd);
  // The program that sends mail ("/bin/mailx" by default); returns the old one.
  static std::string set_mail_program(const std::string& path);
  static std::string get_mail_program();
};

// One notification mail: recipients separated by commas, subject and body.
class QRVQD_API Mail {
 public:
  Mail(const std::string& d, const std::string& s, const std::string& b);
  // Runs the mail program; 0 on success, else an error number (22 when
  // there is no recipient).
  int send();
  static std::string enquote(const std::string& s);

  std::string m_dest;
  std::string m_subj;
  std::string m_body;
};

namespace Detail {

// The base name of a statement's source path (as get_basename gives it),
// worked out when the statement is compiled rather than on every record.
constexpr const char* log_source_base(const char* path) {
  while (*path == '.') ++path;
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == ':' || *p == '\\') base = p + 1;
  }
  return base;
}

// The text of one statement, built in a stream that the thread reuses from
// statement to statement (a fresh one when building a text itself logs), and
// handed over without copying it into a string first.
class QRVQD_API LogLine {
 public:
  LogLine();
  ~LogLine();
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  std::ostream& stream() { return *m_os; }
  // PANIC goes to the sink at once, any other level to the writer's queue.
  void submit(LogLevel level, const char* base_name, int line);

 private:
  std::ostream* m_os;
  void* m_slot;
  bool m_owned;
};

}  // namespace Detail
}  // namespace vorn

#define VORN_LOG_STRINGIFY_2_(x) #x
#define VORN_LOG_STRINGIFY_(x) VORN_LOG_STRINGIFY_2_(x)

// Builds the record text: context prefix, then the statement's text.
#define VORN_LOG_BUILD_TEXT_(os_, ...)                                  \
  do {                                                                  \
    using namespace ::vorn::Detail::VornOStream;                        \
    ::vorn::Detail::VornOStream::_vorn_log_context(os_) << __VA_ARGS__; \
  } while (0)

#define VORN_LOG(level, ...)                                                        \
  do {                                                                              \
    const ::vorn::LogLevel vorn_lvl_ = static_cast<::vorn::LogLevel>(level);        \
    if (::vorn::Logger::pass_minimum_log_setting_p(vorn_lvl_)) {                    \
      constexpr const char* vorn_base_ = ::vorn::Detail::log_source_base(__FILE__); \
      ::vorn::Detail::LogLine vorn_line_;                                           \
      VORN_LOG_BUILD_TEXT_(vorn_line_.stream(), __VA_ARGS__);                       \
      vorn_line_.submit(vorn_lvl_, vorn_base_, __LINE__);                           \
    }                                                                               \
  } while (0)

#define VORN_DEBUG_EMIT_(prefix, ...)                                             \
  do {                                                                            \
    constexpr const char* vorn_base_ = ::vorn::Detail::log_source_base(__FILE__); \
    ::vorn::Detail::LogLine vorn_line_;                                           \
    VORN_LOG_BUILD_TEXT_(vorn_line_.stream(), prefix << __VA_ARGS__);             \
    vorn_line_.submit(::vorn::VORN_LOG_DEBUG, vorn_base_, __LINE__);              \
  } while (0)

#define VORN_DEBUG(category, ...)                                                             \
  do {                                                                                        \
    const unsigned int vorn_flags_ = ::vorn::g_logDebugFlags.load(std::memory_order_relaxed); \
    const ::vorn::DebugCategory vorn_cat_ = static_cast<::vorn::DebugCategory>(category);     \
    if (vorn_flags_ != 0 && (vorn_flags_ & vorn_cat_) != 0 &&                                 \
        ::vorn::Logger::pass_minimum_log_setting_p(::vorn::VORN_LOG_DEBUG)) {                 \
      VORN_DEBUG_EMIT_(::vorn::Logger::to_string(vorn_cat_, std::string()), __VA_ARGS__);     \
    }                                                                                         \
  } while (0)

#define VORN_DEBUG_SUBJ(category, subject, ...)                                             \
  do {                                                                                      \
    if (::vorn::g_logDebugFlags.load(std::memory_order_relaxed) != 0) {                     \
      const ::vorn::DebugCategory vorn_cat_ = static_cast<::vorn::DebugCategory>(category); \
      const std::string vorn_subj_(subject);                                                \
      if (::vorn::Logger::is_debug(vorn_cat_, vorn_subj_) &&                                \
          ::vorn::Logger::pass_minimum_log_setting_p(::vorn::VORN_LOG_DEBUG)) {             \
        VORN_DEBUG_EMIT_(::vorn::Logger::to_string(vorn_cat_, vorn_subj_), __VA_ARGS__);    \
      }                                                                                     \
    }                                                                                       \
  } while (0)

// Writes at most `limit` times over the life of the process; the last line
// written is followed by a suppression notice.
#define VORN_LOG_LIMITED(level, limit, ...)                                                  \
  do {                                                                                       \
    const ::vorn::LogLevel vorn_lvl_ = static_cast<::vorn::LogLevel>(level);                 \
    const unsigned int vorn_limit_ = static_cast<unsigned int>(limit);                       \
    const std::string vorn_key_(__FILE__ ":" VORN_LOG_STRINGIFY_(__LINE__));                 \
    unsigned int vorn_count_ = 0;                                                            \
    if (::vorn::Logger::log_limited_check(vorn_limit_, __FILE__, __LINE__, vorn_key_,        \
                                          vorn_count_) &&                                    \
        ::vorn::Logger::pass_minimum_log_setting_p(vorn_lvl_)) {                             \
      std::ostringstream vorn_os_;                                                           \
      VORN_LOG_BUILD_TEXT_(vorn_os_, __VA_ARGS__);                                           \
      const std::string vorn_text_ = vorn_os_.str();                                         \
      ::vorn::Logger::log_limited_p(vorn_lvl_, __FILE__, __LINE__, vorn_text_.data(),        \
                                    vorn_text_.size(), vorn_limit_, vorn_key_, vorn_count_); \
    }                                                                                        \
  } while (0)
