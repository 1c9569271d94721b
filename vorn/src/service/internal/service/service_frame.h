// What the two service frames (Service on Selector, Service2 on Selector2)
// do alike: naming, the configuration file list and its reading, the
// statistics commands of the bus, the exit code of a termination request and
// the fixed form of a failed start step. Internal to the service layer.
#pragma once

#include <vorn/ArgumentParser.h>

#include <set>
#include <string>
#include <vector>

namespace vorn {

class ConfigFile;

namespace svc {

// Base name of `name` ('.'s skipped, text after the last '/', ':' or '\');
// the whole name when that is empty.
std::string base_app_name(const std::string& name);

// Every "--config" value in command-line order, else "etc/<app>.cfg" and
// "cfg/<app>.cfg".
std::vector<std::string> config_file_names(const ArgumentParser& args, const std::string& app);

// Rebuilds `config`: a copy of `defaults`, each file appended in order
// (unreadable ones only warn), "PROCESS::PID" and "SYSTEM::HOSTNAME" where no
// file set them, one expansion, then the dump to the log. Sets *loaded when
// a file was read.
// The result is built aside and replaces *config only when every file of
// `read_before` (the names read by the previous pass, updated here) could be
// read again: a re-read must not drop a file's parameters because the file
// was missing for a moment. Returns whether *config was replaced.
bool read_config_files(ConfigFile* config, const ConfigFile& defaults,
                       const std::vector<std::string>& names, bool* loaded,
                       std::set<std::string>* read_before);

// The argument list as the start-up line shows it: the value of a "--set"
// that names a credential parameter is replaced by "*****".
std::string shown_args(const ArgumentParser& args);

// The "STATS.*" commands; `stat_file` is reopened by "STATS.REOPEN".
void on_stats_msg(const std::string& from, const std::string& subj, const std::string& body,
                  const std::string& stat_file);

// The leading decimal number of `body`, at most 255; 0 when it does not start
// with a digit.
int exit_code_from_body(const std::string& body);

// "<prefix><err> verify failed {(err==0)}", logged at ERROR.
void log_verify_failure(const char* prefix, int err);

// Ends the process after a fatal start-up error: the PANIC line is already
// in the log; the records still queued before it are written first.
[[noreturn]] void end_process(int status);

// The log file rule of both frames: `name`, else "<app>.log" in the working
// directory. 0, or the second error (the PANIC names the first file).
int open_log(const std::string& name, const std::string& app, bool append);

}  // namespace svc
}  // namespace vorn
