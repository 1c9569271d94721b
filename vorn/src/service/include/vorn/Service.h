// vorn::Service: the first-generation process frame, on the first-generation
// event loop (Selector). One per process lifetime. Construction names the
// process, opens its log, reads its configuration files and installs the
// signal dispositions; start() opens the statistics file, arms the
// statistics timer and subscribes the control subjects of the host-local bus
// ("STATS.*", "TERMINATE.+", "CONFIG.*"); main_loop() runs the loop until
// something asks it to exit; stop() undoes start() and answers a pending
// termination request. Expected order: construct, start, main_loop, stop,
// destroy. Misuse that cannot be recovered (a second service, a refused
// command-line start, no log file) ends the process during construction.
#pragma once

#include <vorn/ArgumentParser.h>
#include <vorn/Export.h>
#include <vorn/sys/clock.h>

#include <iosfwd>
#include <string>

namespace vorn {

class ConfigFile;
class Selector;
struct ServiceRep;

class QRVQD_API Service {
 public:
  static const int DEFAULT_STATS_TIMER = 30;

  // app_name is normally argv[0]; a null pSelector is the default loop.
  Service(const std::string& app_name, int argc, char** argv, bool allow_cmd_line_start,
          Selector* pSelector);
  virtual ~Service();

  virtual int initialize();
  virtual int cleanup();
  virtual int pre_main();
  virtual int post_main(int err, int rtn);
  // Base: leaves the loop with the leading decimal number of `body`.
  virtual void on_terminate(const std::string& frm, const std::string& sub,
                            const std::string& body);
  // Base: withdraws the service's statistics module (it has nothing to say).
  virtual void on_print_stats(std::ostream& os, sys_time_t ctime, int seconds_delta);
  virtual void on_clear_stats(sys_time_t ctime);
  virtual void on_config_change();

  const std::string& app_name();
  const ArgumentParser& get_arguments();
  const ConfigFile& get_config();
  bool config_exists();
  int start();
  // Returns the code of the last main_loop; 22 when the service is not started.
  int stop();
  int main_loop(int* exit_code);
  void exit(int exit_code);
  int terminate(const std::string& subj, int exit_code);
  // The process's service, or null; never a destroyed one.
  static Service* get_default();

 protected:
  Selector& get_selector();
  virtual int _initialize();
  virtual int _cleanup();

 private:
  Service(const Service&);
  Service& operator=(const Service&);
  friend struct ServiceRep;

  ServiceRep* rep;
};

}  // namespace vorn
