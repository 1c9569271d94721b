// Rate-limited statements: a statement that writes at most a given number of
// times over the life of the process, then says once that it goes quiet.
#include <vorn/Logger.h>

#include <vorn/HashMap.h>

#include "log/vorn_LoggerInternal.h"

#include <climits>
#include <string>

namespace vorn {

using logger_detail::source_basename;

// ---------------------------------------------------------------------------
// Rate-limited statements.
// ---------------------------------------------------------------------------
namespace {

// The caller holds the logger lock. Counts saturate, so a statement that has
// used up its lines stays silent for good. The table is never destroyed:
// threads nobody joins may still count while the process runs its exit
// handlers.
HashMap<std::string, unsigned int>& stmt_count_map() {
  static HashMap<std::string, unsigned int>& counts = *new HashMap<std::string, unsigned int>();
  return counts;
}

unsigned int get_stmt_count(const char* file, int line, const std::string& stmt_key) {
  HashMap<std::string, unsigned int>& counts = stmt_count_map();
  std::string key(source_basename(file));
  key += ':';
  key += std::to_string(line);
  key += ':';
  key += stmt_key;
  unsigned int& count = counts[key];
  if (count != UINT_MAX) ++count;
  return count;
}

}  // namespace

namespace logger_detail {
void reset_statement_counts() {
  LoggerLock lock;
  stmt_count_map().clear();
}
}  // namespace logger_detail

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
    log_async_p(
        Message(LogText::SUPRESSING + stmt_key + "] limit=[" + std::to_string(stmt_limit) + "]",
                level, file, line));
  }
}

void Logger::log_limited_p(LogLevel lvl, const char* file, int line, const void* data, size_t size,
                           unsigned int stmt_limit, const std::string& stmt_key) {
  log_limited_p(lvl, file, line, data, size, stmt_limit, stmt_key, 0);
}

}  // namespace vorn
