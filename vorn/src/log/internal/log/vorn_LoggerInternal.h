// Pieces of the logger shared between its units (the logger itself and the
// post office, which carries the logger's "LOGGER." commands). Lock order
// wherever both are held: the post office's lock first, then the logger's.
#pragma once

#include <vorn/Logger.h>
#include <vorn/sys/mutex.h>

#include "log/LogTexts.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vorn {

// Guards the logger's stream, file names, switches, filters and counts. A
// fork holds it (sys/fork_locks.h), so it is never held across a write of
// the log's output nor across a call into a sink: records logged while this
// thread holds it are held back and handed to the sink once the thread has
// let go of it.
extern pthread_mutex_t vorn_logger_lock;

namespace logger_detail {
// Counts this thread's holds of the logger's lock.
void enter_logger_hold();
// Hands the records held back to the sink when the last hold ends.
void leave_logger_hold();
}  // namespace logger_detail

class LoggerLock {
 public:
  LoggerLock() {
    pthread_mutex_lock(&vorn_logger_lock);
    logger_detail::enter_logger_hold();
  }
  ~LoggerLock() {
    pthread_mutex_unlock(&vorn_logger_lock);
    logger_detail::leave_logger_hold();
  }
  LoggerLock(const LoggerLock&) = delete;
  LoggerLock& operator=(const LoggerLock&) = delete;
};

// Holds back the records this thread logs for the life of the object, as
// while it holds the logger's lock: for a thread that holds another lock a
// fork takes, where a statement written at once could wait for the output.
class HoldBackRecords {
 public:
  HoldBackRecords() { logger_detail::enter_logger_hold(); }
  ~HoldBackRecords() { logger_detail::leave_logger_hold(); }
  HoldBackRecords(const HoldBackRecords&) = delete;
  HoldBackRecords& operator=(const HoldBackRecords&) = delete;
};

// The post office's lock (vorn_global_lock_r), releasable before scope end.
class BusLock {
 public:
  BusLock() { pthread_mutex_lock(&vorn_global_lock_r); }
  ~BusLock() { unlock(); }
  void unlock() {
    if (m_held) {
      m_held = false;
      pthread_mutex_unlock(&vorn_global_lock_r);
    }
  }
  BusLock(const BusLock&) = delete;
  BusLock& operator=(const BusLock&) = delete;

 private:
  bool m_held = true;
};

// Serialises the writes of the log's output within the process and guards
// the default sink's text buffers. Taken before the logger's lock wherever
// both are held (a writer formats under the logger's lock, then lets go of it
// and writes under this one alone), and never while this thread holds the
// logger's lock. A fork does not take it; the forked process makes it anew.
class OutputLock {
 public:
  OutputLock();
  ~OutputLock();
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;
};

namespace logger_detail {

const unsigned int kNoSubscription = 0xFFFFFFFF;

// What an output is, as a family's turns need to know it (a regular file
// takes none; a socket is written without a signal; the device and inode
// name a shared output). Not known until the system was asked.
struct OutputKind {
  bool known = false;
  bool regular = false;
  bool socket = false;
  uint64_t key = 0;
};

// Every file-level setting of the logger in one place, shared by the units it
// is split into (records and settings, queue and writer, file and roll-over,
// bus commands, rate limits). Guarded by vorn_logger_lock unless atomic.
// Constant-initialised: statements may run before any constructor of the
// library has.
struct LoggerState {
  std::atomic<unsigned int> time_flags{VORN_LOG_TIME_MSECS};
  bool line_num = true;
  bool thread_id = false;
  bool async = true;
  size_t max_size = 40000000;
  bool append = false;
  bool disable_roll = false;
  // Opens whose file steps run meanwhile, without the lock: a roll-over then
  // could set aside the very file the open is making. None in a process
  // forked without exec.
  int opening = 0;
  FILE* stream = nullptr;
  // The stream a writer of this process is writing to outside the lock, and
  // one that was replaced meanwhile: the writer closes it when done, so that
  // its descriptor cannot be closed (and its number taken) under a write.
  FILE* writing = nullptr;
  FILE* retired = nullptr;
  // What the stream is when it is a log file the logger opened, asked once
  // per open (the descriptor is the logger's own); not known for a standard
  // stream, onto whose descriptor the application may move another output
  // at any time (dup2).
  OutputKind stream_kind;
  // Owned C strings (not std::string) so that nothing is destroyed at exit
  // while a late thread still logs.
  char* file_name = nullptr;
  char* file_name_old = nullptr;
  std::atomic<Logger::LoggingFunction> sink{nullptr};  // null: the default sink
  unsigned int bus_sub_id = kNoSubscription;
  char app_id[256] = {};
  char time_buff[64] = {};
  // Owned C strings, none initially; index is the category number minus one.
  char* filters[MAX_DEBUG_CATEGORIES] = {};
  char* filter_info[MAX_DEBUG_CATEGORIES] = {};
};

extern LoggerState g_state;

// The source file named by the logger's own records and roll-over lines: the
// logger's main unit, whichever of its units writes them, as it always was.
extern const char* const kLoggerSource;

inline bool is_std_stream(FILE* f) { return f == stderr || f == stdout; }
inline uint64_t self_tid() { return static_cast<uint64_t>(pthread_self()); }
const char* source_basename(const char* path);

// --- file and roll-over ---------------------------------------------------
// Formats the time text (without brackets) for the given reading.
int format_time(char* buff, size_t size, time_t secs, uint32_t usecs, unsigned int flags);
// The current time text in the shared buffer; the caller holds the lock.
const char* current_time_r(char* buff);
// Breaks the time down in UTC or local time (flags), as localtime_r and
// gmtime_r do; the caller holds the lock. A process forked without exec does
// not ask the C library, whose lock another thread may have held at the fork:
// it reads the zone that TZ names itself, again whenever TZ changes.
void break_down(time_t t, unsigned int flags, struct tm* out);
// Called around a fork with the lock held: the prepare step does nothing,
// so that a fork waits for no lock of the C library's; the forked process's
// step makes break_down read the zone itself from then on.
void note_zone_before_fork();
void zone_in_forked_process();
// Picks the stream and runs the size check, and marks it as being written;
// the caller holds the output lock and the logger's lock, and ends the write
// with end_write (which takes the logger's lock). *kind: what the stream is,
// when known.
FILE* stream_for_write(OutputKind* kind);
void end_write(FILE* f);
void forget_file_names();
// Closes the log file, or leaves it to the writer that is writing to it.
void close_file_stream();
// Opens a log file as fopen would with "w" or "a", except that a file it
// creates is readable by its owner and group only and every write goes to
// the file's end (another process may append to a fresh file too); *kind
// gets what the file is. Touches no state of the logger's: open() calls it
// without the logger's lock.
FILE* open_log_file(const char* name, bool append, OutputKind* kind);
void log_write_default(const Logger::Message* batch, size_t count);
// Hands records to the sink; while this thread holds the logger's lock,
// holds them back until it has let go.
void call_sink(const Logger::Message* batch, size_t count);

// --- the output ----------------------------------------------------------------
// Writes every byte, waiting as the descriptor makes it wait (and for room,
// as a blocking one would, on a descriptor set non-blocking); false when a
// write fails or takes nothing, with the bytes taken before in *taken. A
// roll-over's lines into the log file (which never waits for a reader) and
// writes outside a family use it.
bool write_all(int fd, const char* data, size_t size, size_t* taken = nullptr);
// The log's descriptor and the turn its writes take among the processes of
// a family: none in a process that never forked (found without a system
// call), nor for a regular file, which the system writes whole. Found once
// per batch; the caller holds the output lock. The system is asked what the
// output is only when `kind` does not say.
struct OutputTarget {
  int fd = -1;
  int turn = -1;
  bool socket = false;
  // Found before the process first forked: a fork may come while it writes.
  bool bare = false;
  uint64_t key = 0;
};
OutputTarget output_target(int fd, const OutputKind& kind = OutputKind());
// Asks the system what the descriptor is (not known when it cannot say).
OutputKind output_kind(int fd);
// What is left to report on an output, for a text that ends with the line
// reporting it (from `at` on): what this process dropped where no turn
// keeps a count (`own`), and what the family dropped on that output and no
// process reported yet (`family`). Found before the write; both stay counted
// until a text that carries them is written whole, so a process that ends
// or dies first leaves them to the next.
struct OutputDrops {
  size_t own = 0;
  size_t family = 0;
  size_t at = 0;
};
// Writes text to the log's descriptor; the caller holds the output lock and
// not the logger's. In a process that has forked, the processes of the family
// take turns on each output they share (no line of one cuts a line of
// another), each waits a bounded time for its turn, and a process forked
// without exec gives up on an output that takes nothing for a while: false
// then, with the bytes the output took in *taken, and what was not written
// is dropped. With `report`, the text ends with the line that reports those
// counts: once it is written they are off the counts; a count that another
// process reported meanwhile is not reported again (the text is written
// without that line).
bool write_output(const OutputTarget& target, const char* data, size_t size,
                  size_t* taken = nullptr, const OutputDrops* report = nullptr);
// In a process that has forked: counts records the output did not take, on
// that output (or, where no turn keeps a count, on this process); what is
// left to report on the output, with what this process dropped where no
// turn keeps a count. The caller holds the output lock.
void count_output_drops(const OutputTarget& target, size_t records);
OutputDrops output_drops(const OutputTarget& target);
// Around a fork, on the forking thread with the logger's lock held.
void output_before_fork();
void output_after_fork();
void output_in_forked_process();

// --- queue and writer -------------------------------------------------------
// Starts the writer when the settings want one and none runs; returns the
// thread creation's result (0 also when no writer is wanted or one runs).
// A writer it starts writes nothing until release_new_writer() is called
// with the generation it left in *started (0 when it started none).
int ensure_writer(uint64_t* started);
void release_new_writer(uint64_t gen);
// What stop_writer() did.
enum class WriterStop {
  none,     // no writer ran, and no other close was under way: this close is
            // under way, and ends with end_close()
  stopped,  // stopped the writer, which has written its last batch (unless
            // this is the writer itself); the close ends with end_close()
  waited,   // another close was under way, and has ended since
  own,      // this is the writer that another close is stopping
};
// Stops the writer, if one runs, after it has written what was queued; while
// another close is under way (one that stops a writer or one that stops
// none), waits until that close has ended instead. From `stopped` until
// end_close(), statements are counted as dropped.
WriterStop stop_writer();
// The records dropped that the writer's last batch did not report, for the
// close that stopped it (0 when a writer started since reports them).
size_t take_close_drops();
// Ends the close that stop_writer() began (`none` or `stopped`; nothing for
// the others), on every way out of it, an exception's too: the closes
// waiting for it go on; after `stopped`, statements go to the sink again, and
// what was dropped since take_close_drops() is reported before the next
// record that does (or by the next writer).
void end_close(WriterStop how);
// Whether a writer runs; the caller holds the logger's lock.
bool writer_running();

// Byte-by-byte case changes (toupper/tolower), as bus subjects, names and
// debug filters are compared.
std::string to_upper(const std::string& s);
std::string to_lower(const std::string& s);
// Cuts text at every sep, trims white space around each piece and drops the
// pieces that are then empty.
std::vector<std::string> split_trimmed(const std::string& text, char sep);

// The bus command handler; also run by the environment reader with sub_id
// kNoSubscription and from "ENVIRONMENT".
void handle_po_msg(unsigned int sub_id, const std::string& from, const std::string& subj,
                   const std::string& body, void* closure);

// Applies one "LOGGER." command under both locks; returns the reply text.
std::string run_command(const std::string& subj, const std::string& body);
void read_environment_variables();
// Frees every subject filter and filter description.
void clear_filters();
// The debug sub-command parser; returns the reply text.
std::string change_debug(const std::string& body);
bool to_bool_helper(const char* c);
// Forgets how often every rate-limited statement has written, as if the
// process had just started (for tests that run again in one process).
void reset_statement_counts();

// The "LOGGER.*" subscription on the post office, and the reply to a command.
void subscribe_bus_commands();
void unsubscribe_bus_commands();
void reply_to_command(const std::string& from, const std::string& subj, const std::string& reply);

// Help text registered with the "LOGGER.*" subscription.
extern const char* const kLoggerHelp;

}  // namespace logger_detail
}  // namespace vorn
