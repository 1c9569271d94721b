// What the two service frames (Service on Selector, Service2 on Selector2)
// do alike: naming, the configuration file list and its reading, the
// statistics commands of the bus, the exit code of a termination request and
// the fixed form of a failed start step. Internal to the service layer.
#pragma once

#include <vorn/ArgumentParser.h>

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
// a file was read. Returns the names of the files read.
std::vector<std::string> read_config_files(ConfigFile* config, const ConfigFile& defaults,
                                           const std::vector<std::string>& names, bool* loaded);

// The first of `before` missing from `now`, or "": a file that fed the active
// configuration and failed on a re-read.
std::string lost_source(const std::vector<std::string>& before,
                        const std::vector<std::string>& now);

// The "STATS.*" commands; `stat_file` is reopened by "STATS.REOPEN".
void on_stats_msg(const std::string& from, const std::string& subj, const std::string& body,
                  const std::string& stat_file);

// The leading decimal number of `body`, at most 255; 0 when it does not start
// with a digit.
int exit_code_from_body(const std::string& body);

// True for a parameter whose values are credentials; the configuration's
// dump hides them.
bool holds_credentials(const std::string& name);

// "KEY=VALUE" as it may be logged: "KEY=*****" when KEY holds credentials.
std::string loggable_override(const std::string& word);

// The command line as it may be logged: "--set" values through
// loggable_override.
ArgumentParser loggable_args(const ArgumentParser& args);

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
