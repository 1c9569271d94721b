// Pieces of the logger shared between its units (the logger itself and the
// post office, which carries the logger's "LOGGER." commands). Lock order
// wherever both are held: the post office's lock first, then the logger's.
#pragma once

#include <vorn/sys/mutex.h>

#include <pthread.h>

#include <string>
#include <vector>

namespace vorn {

// Guards the logger's stream, file names, switches, filters and counts.
extern pthread_mutex_t vorn_logger_lock;

class LoggerLock {
 public:
  LoggerLock() { pthread_mutex_lock(&vorn_logger_lock); }
  ~LoggerLock() { pthread_mutex_unlock(&vorn_logger_lock); }
  LoggerLock(const LoggerLock&) = delete;
  LoggerLock& operator=(const LoggerLock&) = delete;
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

namespace logger_detail {

// Byte-by-byte case changes (toupper/tolower), as bus subjects, names and
// debug filters are compared.
std::string to_upper(const std::string& s);
std::string to_lower(const std::string& s);
// Cuts text at every sep, trims white space around each piece and drops the
// pieces that are then empty.
std::vector<std::string> split_trimmed(const std::string& text, char sep);

const unsigned int kNoSubscription = 0xFFFFFFFF;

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
