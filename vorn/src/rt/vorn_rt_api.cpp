// The RT library's property store and its logging facade.
#include <vorn/Logger.h>
#include <vorn/rt_api.h>

#include "rt/rt_config.h"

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

// Names in the order they were first set; a name keeps all its values and
// the first one is the property's value.
struct PropertyStore {
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;

  std::vector<std::string>* find(const std::string& name) {
    for (auto& e : entries)
      if (e.first == name) return &e.second;
    return nullptr;
  }
};

PropertyStore& store() {
  // Built on first use and never destroyed: properties may be read while
  // other static objects are torn down at exit.
  static PropertyStore* s = new PropertyStore;
  return *s;
}

}  // namespace

rt_errno QVB::load_properties(const char* uri, bool append) {
  std::vector<std::pair<std::string, std::vector<std::string>>> read;
  if (uri == nullptr || !rt_read_all_config(uri, &read)) {
    if (!append) {
      std::lock_guard<std::mutex> lk(store().mu);
      store().entries.clear();
    }
    return RT_E_NOT_FOUND;
  }
  std::lock_guard<std::mutex> lk(store().mu);
  if (!append) store().entries.clear();
  for (auto& e : read) {
    if (auto* v = store().find(e.first))
      v->insert(v->end(), e.second.begin(), e.second.end());
    else
      store().entries.push_back(std::move(e));
  }
  return RT_NO_ERROR;
}

size_t QVB::get_property(const char* name, char* dest, const char* def_val) {
  std::lock_guard<std::mutex> lk(store().mu);
  std::string value = def_val ? def_val : "";
  if (name) {
    if (auto* v = store().find(name))
      if (!v->empty()) value = v->front();
  }
  std::memset(dest, 0, MAX_PROPERTY_SIZE);
  const size_t n = std::min<size_t>(value.size(), MAX_PROPERTY_SIZE - 1);
  std::memcpy(dest, value.data(), n);
  return n;
}

void QVB::set_property(const char* name, const char* value) {
  if (name == nullptr) return;
  std::lock_guard<std::mutex> lk(store().mu);
  const std::string v = value ? value : "";
  if (auto* vals = store().find(name))
    *vals = {v};
  else
    store().entries.push_back({name, {v}});
}

rt_errno QVB::log_open(const char* filename, bool append) {
  if (Logger::open(filename ? filename : "", append) != 0) return RT_E_ACCESS;
  if (Logger::pass_minimum_log_setting_p(VORN_LOG_INFO)) VORN_LOG(VORN_LOG_INFO, qrvrt_label);
  return RT_NO_ERROR;
}

void QVB::log_close() { Logger::close(); }

void QVB::log(RT_LogLevel severity, const char* msg, size_t size) {
  if (msg == nullptr) return;
  Logger::log(static_cast<LogLevel>(severity), "%.*s", static_cast<int>(size), msg);
}

RT_LogLevel QVB::log_level(RT_LogLevel new_level) {
  return static_cast<RT_LogLevel>(Logger::log_level(static_cast<LogLevel>(new_level)));
}

size_t QVB::log_set_max(size_t new_limit) { return Logger::set_max_size(new_limit); }

void rt_log_p(RT_LogLevel severity, const char* msg, size_t size, const char* file, int line) {
  const LogLevel lvl = static_cast<LogLevel>(severity);
  if (msg == nullptr || !Logger::pass_minimum_log_setting_p(lvl)) return;
  const Logger::Message m(std::string(msg, strnlen(msg, size)), lvl, file ? file : "", line);
  if (severity == RT_LOG_PANIC)
    Logger::log_now_p(m);
  else
    Logger::log_async_p(m);
}

}  // namespace vorn
