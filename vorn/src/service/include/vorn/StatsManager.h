// vorn::StatsManager: the process-wide registry of statistics modules and the
// writer of the statistics report. Objects that keep counters register a
// module with a print and a clear callback (through StatCB<T> for member
// functions, or by deriving from StatsClient); the service frame names the
// application, opens the stat file and asks for reports and clears.
//
// Every operation holds vorn_global_lock_r (recursive) for its whole run,
// callbacks included: a callback may call the manager again, even remove
// modules, but must not wait for another thread that needs the lock. Results
// are int: 0, 22 (EINVAL-like misuse), -1 (no module matched) or an errno.
#pragma once

#include <vorn/Export.h>
#include <vorn/sys/clock.h>

#include <iosfwd>
#include <string>

namespace vorn {

class QRVQD_API StatsManager {
 public:
  typedef void (*OnPrintStatsCB)(unsigned int sub_id, std::ostream& os, sys_time_t ctime, int delta,
                                 void* closure);
  typedef void (*OnClearStatsCB)(unsigned int sub_id, sys_time_t ctime, void* closure);

  class QRVQD_API StatsVirtualCB {
   public:
    virtual void on_print_stats(std::ostream& os, sys_time_t ctime, int delta) = 0;
    virtual void on_clear_stats(sys_time_t ctime) = 0;
    virtual ~StatsVirtualCB() {}
  };

  // One registration bound to two member functions of an object.
  template <typename T>
  class StatCB {
   public:
    typedef void (T::*PrintFn)(std::ostream&, sys_time_t, int);
    typedef void (T::*ClearFn)(sys_time_t);

    explicit StatCB(T* obj)
        : sub_id(static_cast<unsigned int>(-1)),
          object(obj),
          print_cb(nullptr),
          clear_cb(nullptr) {}
    // A copy is bound to the same object but not registered.
    StatCB(const StatCB& o)
        : sub_id(static_cast<unsigned int>(-1)),
          object(o.object),
          print_cb(nullptr),
          clear_cb(nullptr) {}
    StatCB& operator=(const StatCB& o) {
      if (this != &o) {
        clear();
        object = o.object;
      }
      return *this;
    }
    ~StatCB() { clear(); }

    int subscribe(const std::string& module_name, PrintFn mem_func_print, ClearFn mem_func_clear,
                  bool enabled) {
      if (sub_id != static_cast<unsigned int>(-1)) StatsManager::unsubscribe(sub_id);
      // Set before registering: a report on another thread may call at once.
      print_cb = mem_func_print;
      clear_cb = mem_func_clear;
      const int r = StatsManager::subscribe(module_name, &StatCB::on_print, &StatCB::on_clear, this,
                                            &sub_id, enabled);
      if (r != 0) {
        print_cb = nullptr;
        clear_cb = nullptr;
        sub_id = static_cast<unsigned int>(-1);
      }
      return r;
    }

    void clear() {
      if (sub_id == static_cast<unsigned int>(-1)) return;
      StatsManager::unsubscribe(sub_id);
      sub_id = static_cast<unsigned int>(-1);
      print_cb = nullptr;
      clear_cb = nullptr;
    }

    static void on_print(unsigned int, std::ostream& os, sys_time_t ctime, int delta_secs,
                         void* closure) {
      StatCB* self = static_cast<StatCB*>(closure);
      if (self->print_cb) (self->object->*(self->print_cb))(os, ctime, delta_secs);
    }
    static void on_clear(unsigned int, sys_time_t ctime, void* closure) {
      StatCB* self = static_cast<StatCB*>(closure);
      if (self->clear_cb) (self->object->*(self->clear_cb))(ctime);
    }

    unsigned int sub_id;
    T* object;
    PrintFn print_cb;
    ClearFn clear_cb;
  };

  static int set_application_name(const std::string& app_name);
  static int subscribe(const std::string& module, OnPrintStatsCB print_cb, OnClearStatsCB clear_cb,
                       void* closure, unsigned int* sub_id, bool enabled);
  static int unsubscribe(unsigned int subscription_id);
  static int enable(const std::string& module_name);
  static int disable(const std::string& module_name);
  static int open(const std::string& file_name);
  static int close();
  static int print_stats(sys_time_t ctime, std::ostream& out_file);
  static int print_stats(sys_time_t ctime);
  static int clear_stats();
  static void print_modules_to_log();
  static std::string get_filename();
  static void lock();
  static void unlock();
};

// Base of classes that keep statistics: registers itself on construction and
// unregisters on destruction. Its counters must be safe to read from the
// thread that asks for a report. The registration is made by this base,
// before the derived part exists, and removed after it is gone: when reports
// may run on other threads while a client is built or destroyed, register
// through a StatCB member at the end of the constructor instead (and clear it
// first in the destructor), or call statsclient_cb.clear() first thing in the
// derived destructor.
class QRVQD_API StatsClient : public StatsManager::StatsVirtualCB {
 public:
  StatsClient(const std::string& module_name, bool enabled);
  StatsClient(const StatsClient& other);
  StatsClient& operator=(const StatsClient& other);
  ~StatsClient() override;

  void call_print(std::ostream& os, sys_time_t ctime, int delta) {
    on_print_stats(os, ctime, delta);
  }
  void call_clear(sys_time_t ctime) { on_clear_stats(ctime); }

 protected:
  StatsManager::StatCB<StatsClient> statsclient_cb;
};

}  // namespace vorn
