// vorn::Service2: the process frame of a framework daemon on the
// second-generation event loop (Selector2). One per process. An application
// (or a framework class such as the HTTP service) derives from it, overrides
// the hooks it needs and drives it from main:
//
//   vorn::Service2::Options opts(argc, argv);
//   MyService svc(opts);
//   if (svc.start() == 0) svc.main_loop(nullptr);
//   svc.stop();
//   ...destroy svc...
//   return vorn::Service2::get_exit_code();
//
// The frame gives the process its application name, a log file with a size
// limit, configuration files with "--set" overrides, control subjects on the
// host-local bus ("STATS.*", "TERMINATE.+", "CONFIG.*"), a statistics file
// written on a timer, SIGINT/SIGTERM (and optionally SIGCHLD) handled on the
// loop thread, and the process exit code. Results are framework int codes.
#pragma once

#include <vorn/ArgumentParser.h>
#include <vorn/Export.h>
#include <vorn/sys/clock.h>
#include <vorn/sys/process.h>

#include <iosfwd>
#include <memory>
#include <string>

namespace vorn {

class ConfigFile;
class Selector2;
struct Service2Rep;

class QRVQD_API Service2 {
 public:
  static const int DEFAULT_STATS_TIMER = 30;
  static const int DEFAULT_LOG_SIZE_BYTES = 40000000;

  // The option set a service is built from. Setters return the set so calls
  // chain; only the service's construction reads it.
  class QRVQD_API Options {
   public:
    Options(int argc, char** argv);
    Options(const Options& other);
    Options& operator=(const Options& other);
    ~Options();

    // Base name of `name`, then "--appname <v>", then "--Service <v>".
    Options& appname(const std::string& name);
    const std::string& appname() const { return m_appname; }
    // Allows a start without "--service", "--Service <v>" or "--appname <v>".
    Options& command_line_start(bool enable);
    bool command_line_start() const { return m_command_line_start; }
    // Reap children on SIGCHLD and report them through on_child_exit.
    Options& handle_waitpid(bool handle);
    bool handle_waitpid() const { return m_handle_waitpid; }
    Options& selector(Selector2* selector);
    // Never null: the process default loop when none was set.
    Selector2* selector() const;
    // A fixed log name wins over "--log"; a default one loses to it.
    Options& logname(const std::string& name);
    Options& default_logname(const std::string& name);
    std::string logname() const;
    Options& default_config(const ConfigFile& def_config);
    const ConfigFile& default_config() const;
    ArgumentParser& args() { return m_args; }
    const ArgumentParser& args() const { return m_args; }

   private:
    ArgumentParser m_args;
    std::string m_appname;
    std::string m_logname;
    std::string m_default_logname;
    Selector2* m_selector;
    bool m_handle_waitpid;
    bool m_command_line_start;
    std::unique_ptr<ConfigFile> m_default_config;
  };

  explicit Service2(const Options& options);
  virtual ~Service2();
  Service2(const Service2&) = delete;
  Service2& operator=(const Service2&) = delete;

  virtual int initialize();
  virtual int cleanup();
  virtual int pre_main();
  virtual int post_main(int err, int rtn);
  // Base: leaves the loop with the leading decimal number of `body` (0 when
  // the body does not start with a digit).
  virtual void on_terminate(const std::string& frm, const std::string& sub,
                            const std::string& body);
  // Base: withdraws the service's statistics module (it has nothing to say).
  virtual void on_print_stats(std::ostream& os, sys_time_t ctime, int seconds_delta);
  virtual void on_clear_stats(sys_time_t ctime);
  virtual void on_config_change();
  // ecode: exit status, or minus the signal number for a killed child.
  virtual void on_child_exit(sys_pid_t child_pid, int ecode, bool core_dumped);
  virtual void print_usage(std::ostream& out);

  // The accessors need a service whose start-up completed (or stopped at
  // the help words).
  const std::string& app_name() const;
  const ArgumentParser& get_arguments() const;
  const ConfigFile& get_config() const;
  bool config_exists() const;
  Selector2& get_selector();
  // Counts only before start(); 0 runs without statistics.
  void set_stat_timer_interval(unsigned int secs);
  // Reads one more file (appended, then the whole configuration expanded);
  // it is read again by later "CONFIG.REOPEN" requests.
  int load_config_file(const std::string& filename);

  int start();
  // Returns the error of the loop, else the code given to exit().
  int main_loop(int* exit_code);
  // Any thread: the loop leaves main_loop with `exit_code` after its pass.
  void exit(int exit_code);
  // Posts "TERMINATE." + subj with the code to this process over the bus.
  int terminate(const std::string& subj, int exit_code);
  // After main_loop; returns the code of the last main_loop, or 22 when the
  // service was never started (or has no private state).
  int stop();

  // The process's service, or null; never a destroyed one.
  static Service2* get_default();
  static void set_exit_code(int code);
  // The code as a process status: a non-zero code whose low byte is 0 would
  // read as success, so it becomes 255.
  static int get_exit_code();

 protected:
  Service2(const std::string& app_name, int argc, char** argv, bool allow_cmd_line_start,
           Selector2* pSelector, const char* def_logname, bool linux_enable_waitpid);

  virtual int _initialize();
  virtual int _cleanup();

 private:
  friend struct Service2Rep;
  void init(const Options& options);

  Service2Rep* rep;
};

}  // namespace vorn
