// The parts the two service frames share: names, configuration reading, the
// statistics commands of the bus and the verify-failure form.
#include "service/service_frame.h"

#include <vorn/ConfigFile.h>
#include <vorn/Logger.h>
#include <vorn/StatsManager.h>
#include <vorn/sys/networking.h>
#include <vorn/sys/process.h>
#include <vorn/utils/container_string.h>
#include <vorn/utils/dump.h>
#include <vorn/utils/istream.h>
#include <vorn/utils/string_utils.h>

#include "service/ServiceTexts.h"
#include "service/config_secrets.h"

#include <cctype>
#include <ctime>
#include <sstream>

namespace vorn {
namespace svc {

namespace T = ServiceText;

std::string base_app_name(const std::string& name) {
  const std::string base = get_basename(name.c_str());
  return base.empty() ? name : base;
}

std::vector<std::string> config_file_names(const ArgumentParser& args, const std::string& app) {
  std::vector<std::string> names;
  // Each match of find_val yields the index of a value given after "--config", and the next search
  // starts from that index; a negative index ends the loop, so every "--config" value is kept in
  // command-line order.
  for (int at = args.find_val(0, "--config"); at >= 0; at = args.find_val(at, "--config"))
    names.push_back(args[static_cast<size_t>(at)]);
  // The two default locations are used only when no "--config" option was given at all.
  if (names.empty()) {
    names.push_back("etc/" + app + ".cfg");
    names.push_back("cfg/" + app + ".cfg");
  }
  return names;
}

std::string shown_args(const ArgumentParser& args) {
  // Strips leading and trailing whitespace so that a key such as " name " is checked the same as
  // "name".
  auto trim = [](const std::string& t) {
    size_t b = 0;
    size_t e = t.size();
    while (b < e && std::isspace(static_cast<unsigned char>(t[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(t[e - 1]))) --e;
    return t.substr(b, e - b);
  };
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    words.push_back(args[i]);
    // Only the word right after a "--set" is examined; its value part is replaced when
    // config_holds_credentials accepts the trimmed key, so "--set k=v" is shown as "k=" followed
    // by SVC_HIDDEN.
    if (i > 0 && args[i - 1] == "--set") {
      const size_t eq = words.back().find('=');
      if (eq != std::string::npos && config_holds_credentials(trim(words.back().substr(0, eq))))
        words.back() = words.back().substr(0, eq + 1) + T::SVC_HIDDEN;
    }
  }
  // The pointers point into the strings held by words, so words must stay unchanged until
  // args_dump has returned.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  std::ostringstream os;
  os << args_dump(static_cast<int>(words.size()), argv.data());
  return os.str();
}

bool read_config_files(ConfigFile* live, const ConfigFile& defaults,
                       const std::vector<std::string>& names, bool* loaded,
                       std::set<std::string>* read_before) {
  // Reading goes into a copy of the defaults, and live is assigned only at the end, so an aborted
  // reload leaves the current configuration as it was.
  ConfigFile fresh(defaults);
  ConfigFile* config = &fresh;
  std::set<std::string> read_now;
  bool lost_one = false;
  for (const std::string& name : names) {
    VORN_LOG(VORN_LOG_INFO, T::SVC_OPENING_CONFIG << name);
    const int err = config->read(name, true, false);
    if (err == 0) {
      VORN_LOG(VORN_LOG_INFO, T::SVC_CONFIG_READ << name);
      read_now.insert(name);
    } else {
      VORN_LOG(VORN_LOG_WARN, T::SVC_CONFIG_ERROR << name << T::SVC_E << err);
      // A file that fails now aborts the reload only if it was read successfully by an earlier
      // call; a file that was never readable just adds a warning.
      if (read_before != nullptr && read_before->count(name) != 0) lost_one = true;
    }
  }
  if (lost_one) {
    VORN_LOG(VORN_LOG_WARN, T::SVC_CONFIG_KEPT);
    return false;
  }
  // The set of files read is recorded only on success, and loaded is only ever set to true, never
  // back to false.
  if (read_before != nullptr) *read_before = read_now;
  if (loaded != nullptr && !read_now.empty()) *loaded = true;
  if (config->empty()) {
    std::ostringstream list;
    if (names.empty()) {
      list << "[  ]";
    } else {
      // For the names "a" and "b", which need no escaping, the list is written as "[ {a}, {b} ]".
      for (size_t i = 0; i < names.size(); ++i) {
        list << (i == 0 ? "[ {" : ", {");
        escape_container_string(list, names[i]);
        list << "}";
      }
      list << " ]";
    }
    VORN_LOG(VORN_LOG_WARN, T::SVC_CONFIG_EMPTY << list.str());
  }
  const sys_pid_t pid = sys_getpid();
  // A pid or hostname already given in the files wins; the process values are filled in only when
  // missing, and the pid only when it is positive.
  if (!config->exists(T::SVC_PROCESS_PID) && pid > 0)
    config->set<std::string>(T::SVC_PROCESS_PID, std::to_string(pid));
  if (!config->exists(T::SVC_SYSTEM_HOSTNAME)) {
    std::string host = sys_gethostname();
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    config->set<std::string>(T::SVC_SYSTEM_HOSTNAME, host);
  }
  // Runs after the pid and hostname are filled in, so they are present when variables are
  // expanded.
  config->expand_variables();
  VORN_LOG(VORN_LOG_INFO, T::SVC_CONFIG_DUMP << *config);
  *live = fresh;
  return true;
}

void on_stats_msg(const std::string& from, const std::string& subj, const std::string& body,
                  const std::string& stat_file) {
  // An empty body means every module, which only matters to the enable and disable commands.
  const std::string module = body.empty() ? std::string(T::STATS_ALL) : body;
  if (subj == "STATS.WRITE") {
    VORN_LOG(VORN_LOG_INFO, T::SVC_REQ_FROM << from << T::SVC_PRINT_STATS);
    StatsManager::print_stats(std::time(nullptr));
  } else if (subj == "STATS.CLEAR") {
    VORN_LOG(VORN_LOG_INFO, T::SVC_REQ_FROM << from << T::SVC_CLEAR_STATS);
    StatsManager::clear_stats();
  } else if (subj == "STATS.REOPEN") {
    VORN_LOG(VORN_LOG_INFO, T::SVC_REQ_FROM << from << T::SVC_REOPEN_STATS);
    StatsManager::close();
    // The file is reopened under the name passed in; an empty name lets StatsManager::open derive
    // one from the application name.
    StatsManager::open(stat_file);
  } else if (subj == "STATS.ENABLE") {
    VORN_LOG(VORN_LOG_INFO, T::SVC_ENABLING << module);
    StatsManager::enable(module);
  } else if (subj == "STATS.DISABLE") {
    VORN_LOG(VORN_LOG_INFO, T::SVC_DISABLING << module);
    StatsManager::disable(module);
  } else if (subj == "STATS.DUMP") {
    VORN_LOG(VORN_LOG_INFO, T::SVC_PRINTING_MODULES);
    StatsManager::print_modules_to_log();
  } else {
    VORN_LOG(VORN_LOG_ERROR, T::SVC_BAD_STATS << from << T::SVC_S << subj << T::SVC_B << body);
  }
}

int exit_code_from_body(const std::string& body) {
  if (body.empty() || body[0] < '0' || body[0] > '9') return 0;
  // A sender on the bus must not pick a status that reads as something else:
  // 256 would end the process as a success. Beyond 255 means "failed".
  const long long code = from_string<long long>(body);
  // For "300" the result is 255, and for "7" it is 7; a body starting with anything but a digit
  // gives 0.
  return code > 255 ? 255 : static_cast<int>(code);
}

void log_verify_failure(const char* prefix, int err) {
  VORN_LOG(VORN_LOG_ERROR, prefix << err << T::SVC_VERIFY);
}

void end_process(int status) {
  // The logger is closed before the exit call so that its output is finished first.
  Logger::close();
  sys_exit_no_cleanup(status);
}

int open_log(const std::string& name, const std::string& app, bool append) {
  int err = Logger::open(name, append);
  if (err == 0) return 0;
  // If the given name cannot be opened, "<app>.log" is tried; when both fail, the message names
  // the first file but the error returned is the one from the second attempt.
  err = Logger::open(app + ".log", append);
  if (err == 0) return 0;
  VORN_LOG(VORN_LOG_PANIC, T::SVC_OPENING << name << T::SVC_E << err);
  return err;
}

}  // namespace svc
}  // namespace vorn
