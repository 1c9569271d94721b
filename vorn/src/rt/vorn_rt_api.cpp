// The RT library's property store and its logging facade.
#include <vorn/ConfigFile.h>
#include <vorn/Logger.h>
#include <vorn/rt_api.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

const char* const qrvrt_label =
    "@(#) release qrvrt library version 2.1.6 Build 1 built May 26 2020 @ 11:55:29 by build";

namespace {

// The property store: one per process, built on first use and never
// destroyed, so properties can be read while static objects are torn down.
struct PropertyStore {
  std::mutex mu;
  ConfigFile cfg;
};

PropertyStore& store() {
  // A function-local static is initialised once even under concurrent first calls, so every caller
  // shares one store.
  static PropertyStore* s = new PropertyStore;
  return *s;
}

}  // namespace

rt_errno QVB::load_properties(const char* uri, bool append) {
  // A null uri is reported as not found without taking the lock.
  if (uri == nullptr) return RT_E_NOT_FOUND;
  std::lock_guard<std::mutex> lk(store().mu);
  // Any non-zero read result becomes RT_E_NOT_FOUND. Expansion is on, so %NAME% references are
  // resolved after the read.
  return store().cfg.read(uri, append, true) == 0 ? RT_NO_ERROR : RT_E_NOT_FOUND;
}

size_t QVB::get_property(const char* name, char* dest, const char* def_val) {
  std::lock_guard<std::mutex> lk(store().mu);
  // The default (empty text when null) is kept when name is null or the property has no value.
  std::string value = def_val ? def_val : "";
  if (name) {
    if (const std::string* v = store().cfg.first_value(name)) value = *v;
  }
  // dest must hold MAX_PROPERTY_SIZE bytes. It is zeroed and at most MAX_PROPERTY_SIZE - 1 bytes
  // are copied, so the result always ends in a NUL. If the size were 256, a 300-character value
  // would give 255 bytes and return 255.
  std::memset(dest, 0, MAX_PROPERTY_SIZE);
  const size_t n = std::min<size_t>(value.size(), MAX_PROPERTY_SIZE - 1);
  std::memcpy(dest, value.data(), n);
  return n;
}

void QVB::set_property(const char* name, const char* value) {
  if (name == nullptr) return;
  std::lock_guard<std::mutex> lk(store().mu);
  // A null value is stored as empty text, and it replaces every earlier value of the name.
  store().cfg.set(name, std::string(value ? value : ""));
}

rt_errno QVB::log_open(const char* filename, bool append) {
  if (Logger::open(filename ? filename : "", append) != 0) return RT_E_ACCESS;
  // The library label is written only when INFO passes the current minimum level.
  if (Logger::pass_minimum_log_setting_p(VORN_LOG_INFO)) VORN_LOG(VORN_LOG_INFO, qrvrt_label);
  return RT_NO_ERROR;
}

void QVB::log_close() { Logger::close(); }

void QVB::log(RT_LogLevel severity, const char* msg, size_t size) {
  if (msg == nullptr) return;
  // The %.*s precision limits output to size bytes, or fewer if a NUL comes first.
  Logger::log(static_cast<LogLevel>(severity), "%.*s", static_cast<int>(size), msg);
}

RT_LogLevel QVB::log_level(RT_LogLevel new_level) {
  // The levels are cast directly in both directions, so the two enumerations must share their
  // numbering.
  return static_cast<RT_LogLevel>(Logger::log_level(static_cast<LogLevel>(new_level)));
}

size_t QVB::log_set_max(size_t new_limit) { return Logger::set_max_size(new_limit); }

void rt_log_p(RT_LogLevel severity, const char* msg, size_t size, const char* file, int line) {
  const LogLevel lvl = static_cast<LogLevel>(severity);
  if (msg == nullptr || !Logger::pass_minimum_log_setting_p(lvl)) return;
  // strnlen stops at size or at the first NUL, whichever comes first.
  const Logger::Message m(std::string(msg, strnlen(msg, size)), lvl, file ? file : "", line);
  // Panic messages are written at once; all others are queued.
  if (severity == RT_LOG_PANIC)
    Logger::log_now_p(m);
  else
    Logger::log_async_p(m);
}

}  // namespace vorn
