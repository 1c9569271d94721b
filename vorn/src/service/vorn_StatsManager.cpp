// The statistics registry: modules, ids, reports and the stat file.
#include <vorn/Logger.h>
#include <vorn/StatsManager.h>
#include <vorn/sys/mutex.h>
#include <vorn/sys/networking.h>
#include <vorn/utils/dump.h>

#include "service/ServiceTexts.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <list>
#include <memory>
#include <vector>

namespace vorn {

namespace {

struct SubEntry {
  // The id handed out by subscribe, and also the index of this entry in subs_by_id.
  unsigned int sid;
  std::string module;
  // Passed back untouched to both callbacks.
  void* closure;
  bool enabled;
  StatsManager::OnPrintStatsCB print_cb;
  StatsManager::OnClearStatsCB clear_cb;
};

struct StatsManagerImpl {
  typedef std::list<SubEntry> Subs;

  StatsManagerImpl()
      : pid(static_cast<unsigned int>(::getpid())),
        stat_file(&std::cout),
        file_opened(false),
        in_print_stats(false),
        last_time(std::time(nullptr)),
        next_cb_it(subs.end()) {
    // A name built from the pid and start time, used until set_application_name replaces it.
    char name[64];
    std::snprintf(name, sizeof name, "?%iunknown%i?", static_cast<int>(pid),
                  static_cast<int>(last_time));
    app_name = name;
  }

  std::string app_name;
  std::string file_name;
  unsigned int pid;
  // Points at std::cout unless a stat file has been opened, in which case it points at file.
  std::ostream* stat_file;
  bool file_opened;
  bool in_print_stats;
  sys_time_t last_time;
  Subs subs;
  // Maps each id ever handed out to its entry, or to subs.end() once that id has been
  // unsubscribed.
  std::vector<Subs::iterator> subs_by_id;
  // Freed ids are reused last-freed first: after ids 1 and then 2 are freed, the next subscribe
  // gets 2.
  std::vector<int> free_ids;
  Subs::iterator next_cb_it;
  // The next entry of every pass under way, innermost last.
  std::vector<Subs::iterator*> cursors;
  std::unique_ptr<std::ofstream> file;
  // Passes (reports and clears) under way; the registry outlives them all.
  int passes = 0;
  bool destroy_pending = false;
};

StatsManagerImpl* s_impl = nullptr;

class GlobalLock {
 public:
  // print_stats(ctime) holds this lock and then calls the two-argument print_stats, which takes it
  // again, so the same thread must be able to lock it more than once.
  GlobalLock() { pthread_mutex_lock(&vorn_global_lock_r); }
  ~GlobalLock() { pthread_mutex_unlock(&vorn_global_lock_r); }
  GlobalLock(const GlobalLock&) = delete;
  GlobalLock& operator=(const GlobalLock&) = delete;
};

StatsManagerImpl& impl() {
  // The registry is created on first use and is deleted again by destroy_if_idle.
  if (s_impl == nullptr) s_impl = new StatsManagerImpl;
  return *s_impl;
}

void destroy_if_idle(StatsManagerImpl& r) {
  // The registry is kept while any module is subscribed or a stat file is open.
  if (!r.subs.empty() || r.file_opened) return;
  if (r.passes != 0) {
    // A callback removed the last module: finish the pass first.
    r.destroy_pending = true;
    return;
  }
  delete s_impl;
  s_impl = nullptr;
}

// Runs fn on every enabled module in registration order; a callback may
// remove modules, itself included, and may start a pass of its own, so every
// pass under way keeps its own cursor for unsubscribe to step over.
template <typename Fn>
void for_each_enabled(StatsManagerImpl& r, Fn fn) {
  ++r.passes;
  StatsManagerImpl::Subs::iterator next = r.subs.end();
  r.cursors.push_back(&next);
  struct Restore {
    StatsManagerImpl& r;
    // Runs even if fn throws, so the pass count and the cursor stack stay balanced; the shared
    // next_cb_it is set back to the cursor of the enclosing pass, if there is one.
    ~Restore() {
      r.cursors.pop_back();
      r.next_cb_it = r.cursors.empty() ? r.subs.end() : *r.cursors.back();
      --r.passes;
    }
  } restore{r};
  for (auto it = r.subs.begin(); it != r.subs.end();) {
    if (!it->enabled) {
      ++it;
      continue;
    }
    // The successor is taken before the callback runs, so the callback may erase the current
    // entry; if the successor itself is erased, unsubscribe moves next past it.
    next = std::next(it);
    r.next_cb_it = next;
    fn(*it);
    it = next;
    r.next_cb_it = next;
  }
}

void finish_pass(StatsManagerImpl& r) {
  // A deletion deferred during a pass happens only when the outermost pass ends; the registry must
  // not be used after this returns.
  if (r.passes == 0 && r.destroy_pending) {
    r.destroy_pending = false;
    destroy_if_idle(r);
  }
}

int set_enabled(const std::string& name, bool on) {
  StatsManagerImpl& r = impl();
  const bool all = name == ServiceText::STATS_ALL;
  int matched = 0;
  for (SubEntry& e : r.subs) {
    if (all || e.module == name) {
      e.enabled = on;
      ++matched;
    }
  }
  // Returns -1 when nothing matched, which also happens when no module is registered.
  return matched != 0 ? 0 : -1;
}

}  // namespace

int StatsManager::set_application_name(const std::string& app_name) {
  GlobalLock g;
  impl().app_name = app_name;
  return 0;
}

int StatsManager::subscribe(const std::string& module, OnPrintStatsCB print_cb,
                            OnClearStatsCB clear_cb, void* closure, unsigned int* sub_id,
                            bool enabled) {
  GlobalLock g;
  StatsManagerImpl& r = impl();
  // A module registered during a pass cancels any deletion scheduled for the end of that pass.
  r.destroy_pending = false;
  const bool reuse = !r.free_ids.empty();
  const unsigned int id = reuse ? static_cast<unsigned int>(r.free_ids.back())
                                : static_cast<unsigned int>(r.subs_by_id.size());
  // A new id is one past the last slot, so its slot is added before the entry is stored in it.
  if (!reuse) r.subs_by_id.push_back(r.subs.end());
  const auto pos =
      r.subs.insert(r.subs.end(), SubEntry{id, module, closure, enabled, print_cb, clear_cb});
  if (reuse) r.free_ids.pop_back();
  r.subs_by_id[id] = pos;
  *sub_id = id;
  return 0;
}

int StatsManager::unsubscribe(unsigned int subscription_id) {
  GlobalLock g;
  StatsManagerImpl& r = impl();
  // An id that is out of range or already unsubscribed is rejected, so unsubscribing twice is
  // harmless.
  if (subscription_id >= r.subs_by_id.size() || r.subs_by_id[subscription_id] == r.subs.end())
    return SYS_ERROR_EINVAL;
  const auto pos = r.subs_by_id[subscription_id];
  // Every cursor of a pass under way is moved past the entry before it is erased, so no pass steps
  // onto a dangling iterator.
  if (r.next_cb_it == pos) ++r.next_cb_it;
  for (StatsManagerImpl::Subs::iterator* c : r.cursors)
    if (*c == pos) ++*c;
  r.subs.erase(pos);
  r.subs_by_id[subscription_id] = r.subs.end();
  r.free_ids.push_back(static_cast<int>(subscription_id));
  destroy_if_idle(r);
  return 0;
}

int StatsManager::enable(const std::string& module_name) {
  GlobalLock g;
  return set_enabled(module_name, true);
}

int StatsManager::disable(const std::string& module_name) {
  GlobalLock g;
  return set_enabled(module_name, false);
}

int StatsManager::open(const std::string& file_name) {
  GlobalLock g;
  StatsManagerImpl& r = impl();
  if (r.file_opened) {
    VORN_LOG(VORN_LOG_ERROR, ServiceText::STATS_ALREADY_OPEN);
    return SYS_ERROR_EINVAL;
  }
  // Asking for STATS_STDOUT keeps std::cout as the output and opens no file.
  if (file_name == ServiceText::STATS_STDOUT) return 0;
  // An empty name becomes "stat/<app_name>.stat"; an existing file of that name is truncated.
  const std::string name = file_name.empty() ? "stat/" + r.app_name + ".stat" : file_name;
  r.file_name = name;
  errno = 0;
  std::unique_ptr<std::ofstream> f(
      new std::ofstream(name.c_str(), std::ios::out | std::ios::trunc));
  if (!f->is_open()) {
    const int e = errno != 0 ? errno : 13;
    VORN_LOG(VORN_LOG_ERROR, ServiceText::STATS_OPEN_FAILED << name);
    return e;
  }
  VORN_LOG(VORN_LOG_INFO, ServiceText::STATS_OPENED << name);
  r.file = std::move(f);
  r.stat_file = r.file.get();
  r.file_opened = true;
  return 0;
}

int StatsManager::close() {
  GlobalLock g;
  if (s_impl == nullptr) return 0;
  StatsManagerImpl& r = *s_impl;
  if (r.file_opened) {
    // The file cannot be closed while a report is being written to it.
    if (r.in_print_stats) {
      VORN_LOG(VORN_LOG_ERROR, ServiceText::STATS_CLOSE_PRINTING);
      return SYS_ERROR_EINVAL;
    }
    r.file.reset();
    r.file_opened = false;
    r.stat_file = &std::cout;
  }
  destroy_if_idle(r);
  return 0;
}

int StatsManager::print_stats(sys_time_t ctime, std::ostream& out_file) {
  GlobalLock g;
  StatsManagerImpl& r = impl();
  // A callback may start a report of its own, so the flag is restored to its earlier value
  // afterwards instead of being cleared.
  const bool nested = r.in_print_stats;
  r.in_print_stats = true;
  // The number of seconds since the last report or clear: with last_time at 100 and ctime at 160,
  // the header shows "[Delta:60]".
  const int delta = static_cast<int>(ctime - r.last_time);
  bool any = false;
  for_each_enabled(r, [&](SubEntry& e) {
    // The header is written just before the first enabled module, so nothing at all is written
    // when no module is enabled.
    if (!any) {
      out_file << r.app_name << ":" << r.pid << ServiceText::STATS_HEADER << print_time(ctime)
               << "[Delta:" << delta << "]\n"
               << ServiceText::STATS_SEPARATOR;
      any = true;
    }
    out_file << "Module: " << e.module << "\n";
    e.print_cb(e.sid, out_file, ctime, delta, e.closure);
    out_file << ServiceText::STATS_SEPARATOR;
  });
  if (any) {
    out_file << ServiceText::STATS_JUNK << "\n";
    out_file.flush();
  }
  // last_time moves forward even when nothing was printed.
  r.last_time = ctime;
  r.in_print_stats = nested;
  finish_pass(r);
  return 0;
}

int StatsManager::print_stats(sys_time_t ctime) {
  GlobalLock g;
  StatsManagerImpl& r = impl();
  // Each report is written starting at offset 0 of the stat file.
  if (r.file_opened) r.file->seekp(0);
  return print_stats(ctime, *r.stat_file);
}

int StatsManager::clear_stats() {
  GlobalLock g;
  StatsManagerImpl& r = impl();
  // Resetting last_time makes the next report's delta count from this clear.
  r.last_time = std::time(nullptr);
  const sys_time_t now = r.last_time;
  for_each_enabled(r, [&](SubEntry& e) { e.clear_cb(e.sid, now, e.closure); });
  finish_pass(r);
  return 0;
}

void StatsManager::print_modules_to_log() {
  GlobalLock g;
  // Every module is listed, disabled ones included, with its enabled flag as 1 or 0.
  for (const SubEntry& e : impl().subs)
    VORN_LOG(VORN_LOG_INFO, ServiceText::STATS_MODULE << e.module << ServiceText::STATS_ENABLED
                                                      << (e.enabled ? 1 : 0));
}

std::string StatsManager::get_filename() {
  GlobalLock g;
  StatsManagerImpl& r = impl();
  return r.file_opened ? r.file_name : std::string(ServiceText::STATS_STDOUT);
}

// A separate lock and unlock pair for callers that need to hold the global lock across several
// calls.
void StatsManager::lock() { pthread_mutex_lock(&vorn_global_lock_r); }
void StatsManager::unlock() { pthread_mutex_unlock(&vorn_global_lock_r); }

// ---------------------------------------------------------------------------

StatsClient::StatsClient(const std::string& module_name, bool enabled) : statsclient_cb(this) {
  statsclient_cb.subscribe(module_name, &StatsClient::call_print, &StatsClient::call_clear,
                           enabled);
}

// A copy is a client of its own but starts unregistered.
StatsClient::StatsClient(const StatsClient&)
    : StatsManager::StatsVirtualCB(), statsclient_cb(this) {}

// Assignment leaves this client's own registration as it is.
StatsClient& StatsClient::operator=(const StatsClient&) { return *this; }

// Clearing statsclient_cb here ends the registration made in the constructor.
StatsClient::~StatsClient() { statsclient_cb.clear(); }

}  // namespace vorn
