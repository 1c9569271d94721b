// The second-generation service frame: start-up, configuration, run, signals,
// exit codes, bus subjects and statistics of a daemon on a Selector2.
//
// Signals never act in the operating-system handler: the handler only raises
// the signal's bit on the loop, and the loop thread runs on_terminate, so the
// application's stop() still runs, queued log records are written and a
// pending bus request gets its answer.
#include <vorn/Service2.h>

#include <vorn/ConfigFile.h>
#include <vorn/Logger.h>
#include <vorn/PostOffice.h>
#include <vorn/Selector2.h>
#include <vorn/StatsManager.h>
#include <vorn/sys/mutex.h>
#include <vorn/sys/networking.h>
#include <vorn/sys/process.h>
#include <vorn/utils/istream.h>

#include "service/ServiceTexts.h"
#include "service/config_secrets.h"
#include "service/service_frame.h"
#include "service/service_frame_rep.h"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <limits>
#include <memory>
#include <vector>

namespace vorn {

namespace T = ServiceText;

namespace {

// Process-wide exit code behind the static set_exit_code and get_exit_code; it outlives the
// service object and is set even on paths where init leaves rep null.
std::atomic<int> s_exit_code{0};
// The loop the operating-system handler raises signals on; set while a
// service with private state has its handlers installed.
std::atomic<Selector2*> s_signal_loop{nullptr};

// Upper bound on waitpid calls in one handle_sig_child run, so a steady stream of exiting children
// cannot keep the loop thread there indefinitely.
const int MAX_LOOP_COUNT = 1000;
// Smallest accepted log size in bytes; a smaller configured or command-line value falls back to
// DEFAULT_LOG_SIZE_BYTES.
const int MIN_LOG_SIZE = 1000;

// Every value that follows `option`, in command-line order.
std::vector<std::string> option_values(const ArgumentParser& args, const std::string& option) {
  std::vector<std::string> out;
  // Each search resumes from the index of the previous hit; a negative index ends the walk, so an
  // option given three times yields three values in order.
  for (int at = args.find_val(0, option); at >= 0; at = args.find_val(at, option))
    out.push_back(args[static_cast<size_t>(at)]);
  return out;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// "--set KEY=VALUE" overrides, applied after expansion and taken literally.
// Any malformed one ends the process: a daemon must not run on a
// configuration other than the one its operator typed.
void process_config_overrides(const ArgumentParser& args, ConfigFile* config) {
  // Each --set is split on every '=', pieces are trimmed and empty ones dropped, and exactly two
  // must remain: "a = b" and "a==b" both give ["a","b"], while "a=b=c" (three) and "a=" (one) are
  // errors.
  int errors = 0;
  for (const std::string& value : option_values(args, "--set")) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
      const size_t eq = value.find('=', start);
      const std::string piece =
          trim(value.substr(start, eq == std::string::npos ? std::string::npos : eq - start));
      if (!piece.empty()) pieces.push_back(piece);
      if (eq == std::string::npos) break;
      start = eq + 1;
    }
    if (pieces.size() == 2) {
      const std::string& shown =
          config_holds_credentials(pieces[0]) ? std::string(T::SVC_HIDDEN) : pieces[1];
      VORN_LOG(VORN_LOG_INFO, T::SVC_OVERRIDE << '"' << pieces[0] << "\" = \"" << shown << '"');
      // Set after the files are read and expanded, so an override value holding '%' stays as typed
      // and replaces every value the files gave that name.
      config->set<std::string>(pieces[0], pieces[1]);
    } else {
      // A malformed credential is still a credential: only its name is shown.
      const size_t eq = value.find('=');
      if (eq != std::string::npos && config_holds_credentials(trim(value.substr(0, eq)))) {
        VORN_LOG(VORN_LOG_ERROR, T::SVC_OVERRIDE_BAD << value.substr(0, eq + 1) << T::SVC_HIDDEN);
      } else {
        VORN_LOG(VORN_LOG_ERROR, T::SVC_OVERRIDE_BAD << value);
      }
      ++errors;
    }
  }
  // All malformed overrides are logged before the process ends, so the operator sees every bad one
  // in a single run.
  if (errors > 0) {
    VORN_LOG(VORN_LOG_PANIC, T::SVC_OVERRIDE_PANIC);
    svc::end_process(1);
  }
}

// The exit code travels inside the closure pointer itself, so nothing is allocated for the
// deferred call and nothing has to be freed after it.
void svc_exit(Selector2* selector, void* closure) {
  selector->exit(static_cast<int>(reinterpret_cast<intptr_t>(closure)));
}

}  // namespace

struct Service2Rep : svc::FrameRep<Service2Rep, Service2, Selector2> {
  Service2Rep(Service2* ser, Selector2* pSelector)
      : FrameRep(ser, pSelector), stat_interval(0), rtn_code(0), config_file_loaded(false) {}

  // Overrides are applied again only when the read replaced the configuration, so every successful
  // reload ends with the --set values on top.
  void read_config_files() {
    // Kept as it stands, overrides included, when a file has gone missing.
    if (svc::read_config_files(&config_file, default_config_file, config_filenames,
                               &config_file_loaded, &config_files_read))
      process_config_overrides(args, &config_file);
  }

  // The name is recorded even when the read fails, so the next read_config_files tries it again;
  // reading with append and expand lets this file's parameters replace same-named ones and
  // resolves references across the whole configuration.
  int load_config_file(const std::string& filename) {
    config_filenames.push_back(filename);
    VORN_LOG(VORN_LOG_INFO, T::SVC_OPENING_CONFIG << filename);
    const int err = config_file.read(filename, true, true);
    if (err == 0) {
      VORN_LOG(VORN_LOG_INFO, T::SVC_CONFIG_READ << filename);
      config_file_loaded = true;
      config_files_read.insert(filename);
    } else {
      VORN_LOG(VORN_LOG_WARN, T::SVC_CONFIG_ERROR << filename << T::SVC_E << err);
    }
    return err;
  }

  // Runs in the operating-system handler: it only loads the published loop and raises the signal's
  // bit there, saving errno because the interrupted code may be about to read it. With no loop
  // published the signal is dropped.
  static void handle_os_signal(int sig) {
    const int saved = errno;
    Selector2* loop = s_signal_loop.load(std::memory_order_acquire);
    if (loop != nullptr) loop->raise_signal(sig);
    errno = saved;
  }
  void handle_sig_child();
  static void on_signal(Service2* service, int sig);

  int stat_interval;
  int rtn_code;
  ArgumentParser args;
  ConfigFile config_file;
  ConfigFile default_config_file;
  bool config_file_loaded;
  std::vector<std::string> config_filenames;
  // Read by the signal path only through s_signal_loop; under
  // vorn_global_lock_r everywhere else.
  static Service2* default_service;
};

Service2* Service2Rep::default_service = nullptr;

// Out-of-line definitions: callers may bind the constants to references.
const int Service2::DEFAULT_STATS_TIMER;
const int Service2::DEFAULT_LOG_SIZE_BYTES;

}  // namespace vorn

extern "C" void vorn_raw_os_signal_handler(int sig) { vorn::Service2Rep::handle_os_signal(sig); }

namespace vorn {

namespace {

// The loop's signal callback, on the loop thread; closure is the service.
void on_signal_cb(int sig, void* closure) {
  // Forwards to on_signal on the loop thread, where logging and on_terminate may run normally.
  Service2Rep::on_signal(static_cast<Service2*>(closure), sig);
}

int errno_or_minus_one() { return errno != 0 ? errno : -1; }

void install_handler(int sig, const char* name) {
  struct sigaction sa {};
  sa.sa_handler = &vorn_raw_os_signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  errno = 0;
  if (sigaction(sig, &sa, nullptr) != 0)
    VORN_LOG(VORN_LOG_ERROR,
             T::SVC_SIG_INSTALL_1 << name << T::SVC_SIG_INSTALL_2 << errno_or_minus_one());
}

}  // namespace
}  // namespace vorn

namespace vorn {

// --- signals -------------------------------------------------------------

void Service2Rep::on_signal(Service2* service, int sig) {
  // SIGINT and SIGTERM go through on_terminate with an empty body, so a subclass override of
  // on_terminate also governs signal shutdown.
  if (sig == SIGINT || sig == SIGTERM) {
    VORN_LOG(VORN_LOG_INFO, service->app_name() << T::SVC_TERM_SIGNAL << sig);
    service->on_terminate(std::string(), T::SVC_TERM_SIGNAL_SUBJ, std::string());
  } else if (sig == SIGCHLD) {
    if (service->rep != nullptr) service->rep->handle_sig_child();
  } else {
    VORN_LOG(VORN_LOG_ERROR, T::SVC_UNKNOWN_SIGNAL << sig);
  }
}

// One SIGCHLD may stand for several children, so children are reaped with WNOHANG until waitpid
// reports none finished (0) or none left (ECHILD); EINTR retries.
void Service2Rep::handle_sig_child() {
  for (int pass = 0; pass < MAX_LOOP_COUNT; ++pass) {
    int status = 0;
    errno = 0;
    const sys_pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      // Standard wait-status layout: low seven bits zero is a normal exit with its code in bits 8
      // to 15, and 0x7F takes the same bits; any other low value is the signal passed negated,
      // with 0x80 as the core flag. Status 0x0300 gives code 3; status 0x89 gives -9 with core
      // true.
      const int low = status & 0x7F;
      if (low == 0 || low == 0x7F) {
        service->on_child_exit(pid, (status >> 8) & 0xFF, false);
      } else {
        service->on_child_exit(pid, -low, (status & 0x80) != 0);
      }
      continue;
    }
    if (pid == 0) return;
    if (pid == -1) {
      if (errno == ECHILD) return;
      if (errno == EINTR) {
        errno = 0;
        continue;
      }
      VORN_LOG(VORN_LOG_ERROR, T::SVC_WAITPID_ERR << errno_or_minus_one());
      return;
    }
    VORN_LOG(VORN_LOG_ERROR,
             T::SVC_WAITPID_VALUE << pid << T::SVC_WAITPID_ERR2 << errno_or_minus_one());
    return;
  }
  VORN_LOG(VORN_LOG_ERROR, T::SVC_WAITPID_MANY);
}

// --- options -----------------------------------------------------------------

Service2::Options::Options(int argc, char** argv)
    : m_selector(nullptr),
      m_handle_waitpid(false),
      m_command_line_start(false),
      m_default_config(new ConfigFile()) {
  // Arguments are stored before appname runs, so --appname and --Service on the command line are
  // already visible to it.
  if (argc > 0 && argv != nullptr) m_args.set_args(argc, argv, false);
  if (argc > 0 && argv != nullptr && argv[0] != nullptr) appname(argv[0]);
}

// The default configuration is held by pointer, so copies allocate their own ConfigFile rather
// than share one; assignment copies into the existing object instead.
Service2::Options::Options(const Options& other)
    : m_args(other.m_args),
      m_appname(other.m_appname),
      m_logname(other.m_logname),
      m_default_logname(other.m_default_logname),
      m_selector(other.m_selector),
      m_handle_waitpid(other.m_handle_waitpid),
      m_command_line_start(other.m_command_line_start),
      m_default_config(new ConfigFile(*other.m_default_config)) {}

Service2::Options& Service2::Options::operator=(const Options& other) {
  if (this != &other) {
    m_args = other.m_args;
    m_appname = other.m_appname;
    m_logname = other.m_logname;
    m_default_logname = other.m_default_logname;
    m_selector = other.m_selector;
    m_handle_waitpid = other.m_handle_waitpid;
    m_command_line_start = other.m_command_line_start;
    *m_default_config = *other.m_default_config;
  }
  return *this;
}

Service2::Options::~Options() {}

Service2::Options& Service2::Options::appname(const std::string& name) {
  // The base name comes first, then --appname and --Service are looked up in that order, so a
  // --Service value takes precedence over both.
  m_appname = svc::base_app_name(name);
  m_args.get<std::string>("--appname", &m_appname);
  m_args.get<std::string>("--Service", &m_appname);
  return *this;
}

Service2::Options& Service2::Options::command_line_start(bool enable) {
  m_command_line_start = enable;
  return *this;
}

Service2::Options& Service2::Options::handle_waitpid(bool handle) {
  m_handle_waitpid = handle;
  return *this;
}

Service2::Options& Service2::Options::selector(Selector2* selector) {
  m_selector = selector;
  return *this;
}

// A null selector means the default Selector2, resolved at each call rather than when set.
Selector2* Service2::Options::selector() const {
  return m_selector != nullptr ? m_selector : Selector2::get_default();
}

Service2::Options& Service2::Options::logname(const std::string& name) {
  m_logname = name;
  return *this;
}

Service2::Options& Service2::Options::default_logname(const std::string& name) {
  m_default_logname = name;
  return *this;
}

// An explicit logname beats --log, while --log beats the default; with appname "feed" and nothing
// else set the result is "log/feed.log".
std::string Service2::Options::logname() const {
  if (!m_logname.empty()) return m_logname;
  std::string name = m_default_logname.empty() ? "log/" + m_appname + ".log" : m_default_logname;
  m_args.get<std::string>("--log", &name);
  return name;
}

Service2::Options& Service2::Options::default_config(const ConfigFile& def_config) {
  *m_default_config = def_config;
  return *this;
}

const ConfigFile& Service2::Options::default_config() const { return *m_default_config; }

// --- construction ------------------------------------------------------------

Service2::Service2(const Options& options) : rep(nullptr) { init(options); }

Service2::Service2(const std::string& app_name, int argc, char** argv, bool allow_cmd_line_start,
                   Selector2* pSelector, const char* def_logname, bool linux_enable_waitpid)
    : rep(nullptr) {
  // Options(argc, argv) takes argv[0] as the name first; appname(app_name) then replaces it, yet
  // command-line --appname or --Service still wins because appname reads them again.
  Options options(argc, argv);
  options.appname(app_name)
      .command_line_start(allow_cmd_line_start)
      .selector(pSelector)
      .default_logname(def_logname != nullptr ? def_logname : "")
      .handle_waitpid(linux_enable_waitpid);
  init(options);
}

void Service2::init(const Options& options) {
  rep = nullptr;
  pthread_mutex_lock(&vorn_global_lock_r);
  // Only one Service2 per process: a second construction ends the process instead of sharing the
  // signal loop and global registrations.
  if (Service2Rep::default_service != nullptr) {
    pthread_mutex_unlock(&vorn_global_lock_r);
    VORN_LOG(VORN_LOG_PANIC, T::SVC_ONLY_ONE);
    svc::end_process(1);
  }
  Service2Rep::default_service = this;
  pthread_mutex_unlock(&vorn_global_lock_r);

  Selector2* pSelector = options.selector();
  std::unique_ptr<Service2Rep> r(new Service2Rep(this, pSelector));
  r->default_config_file = options.default_config();
  r->app_name = options.appname();
  r->args = options.args();

  // For help, rep is published with nothing else set up, so start() can print the usage and end
  // the process with code 3.
  if (r->args.exists("-?", false) || r->args.exists("--help", false)) {
    rep = r.release();
    return;
  }
  // Refused start leaves rep null and the exit code 22; start, main_loop and stop then return 22
  // without touching anything.
  if (!options.command_line_start() && !r->args.exists("--service", false) &&
      !r->args.exists("--appname", true) && !r->args.exists("--Service", true)) {
    VORN_LOG(VORN_LOG_ERROR, T::SVC_DONT_START_1 << options.appname() << T::SVC_DONT_START_2);
    set_exit_code(22);
    return;
  }
  // Set here so set_stat_timer_interval, called between construction and start, can change or
  // disable the timer; start skips statistics when it is 0.
  r->stat_interval = DEFAULT_STATS_TIMER;
  r->rtn_code = 0;

  int err = PostOffice::set_application_name(r->app_name);
  if (err != 0) {
    VORN_LOG(VORN_LOG_PANIC, T::SVC_PO_SET_NAME << err);
    svc::end_process(1);
  }
  err = StatsManager::set_application_name(r->app_name);
  if (err != 0) {
    VORN_LOG(VORN_LOG_PANIC, T::SVC_STATS_SET_NAME << err);
    svc::end_process(1);
  }
  err = svc::open_log(options.logname(), r->app_name, r->args.exists("--log-append", false));
  if (err != 0) {
    set_exit_code(err);
    return;
  }
  VORN_LOG(VORN_LOG_INFO, r->app_name << T::SVC_PID << sys_getpid() << T::SVC_INITIALIZING
                                      << svc::shown_args(r->args));

  r->config_filenames = svc::config_file_names(r->args, r->app_name);
  r->read_config_files();

  // Configuration key first, then --logsize overrides it; any result under MIN_LOG_SIZE, e.g. 500,
  // falls back to DEFAULT_LOG_SIZE_BYTES.
  int size = DEFAULT_LOG_SIZE_BYTES;
  r->config_file.get<int>(r->app_name + T::SVC_LOGSIZE_KEY, &size);
  std::string size_text;
  if (r->args.get<std::string>("--logsize", &size_text)) size = from_string<int>(size_text);
  if (size < MIN_LOG_SIZE) {
    VORN_LOG(VORN_LOG_ERROR, T::SVC_LOGSIZE_BAD_1 << size << T::SVC_LOGSIZE_BAD_2 << MIN_LOG_SIZE
                                                  << T::SVC_LOGSIZE_BAD_3 << DEFAULT_LOG_SIZE_BYTES
                                                  << T::SVC_LOGSIZE_BAD_4);
    size = DEFAULT_LOG_SIZE_BYTES;
  }
  VORN_LOG(VORN_LOG_INFO, T::SVC_LOGSIZE_SET << size << T::SVC_BYTES);
  Logger::set_max_size(static_cast<size_t>(size));

  // The loop's callback is registered before the loop is published and the handlers installed, so
  // a signal raised at once always has somewhere to go.
  pSelector->set_signal_handler(&on_signal_cb, this);
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM}) signal(sig, SIG_IGN);
  // Published before the handlers exist, so a signal that arrives at once
  // finds its loop.
  s_signal_loop.store(pSelector, std::memory_order_release);
  install_handler(SIGINT, "SIGINT");
  install_handler(SIGTERM, "SIGTERM");
  if (options.handle_waitpid()) install_handler(SIGCHLD, "SIGCHLD");
  for (int sig : {16, 29, 30}) signal(sig, SIG_IGN);

  // rep becomes visible only after every step succeeded; on early returns the unique_ptr deletes
  // the partial state.
  rep = r.release();
}

Service2::~Service2() {
  // Handlers go back to default before the loop is unpublished and rep deleted, so no signal is
  // raised on a loop being torn down.
  signal(SIGCHLD, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  if (rep != nullptr) {
    // Cleared only when it points at this service's selector, leaving another loop's registration
    // alone.
    if (s_signal_loop.load() == rep->m_pSelector) {
      s_signal_loop.store(nullptr);
      rep->m_pSelector->set_signal_handler(nullptr, nullptr);
    }
    delete rep;
    rep = nullptr;
  }
  VORN_LOG(VORN_LOG_INFO, T::SVC_PO_DOWN);
  const int err = PostOffice::shutdown();
  if (err != 0) VORN_LOG(VORN_LOG_ERROR, T::SVC_PO_SHUTDOWN << err);
  VORN_LOG(VORN_LOG_INFO, T::SVC_LOGGER_DOWN);
  VORN_LOG(VORN_LOG_INFO, T::SVC_GOODBYE);
  // The logger closes last so the shutdown messages above are still written.
  Logger::close();
  pthread_mutex_lock(&vorn_global_lock_r);
  if (Service2Rep::default_service == this) Service2Rep::default_service = nullptr;
  pthread_mutex_unlock(&vorn_global_lock_r);
}

// --- hooks -------------------------------------------------------------------

int Service2::initialize() { return 0; }
// Default hooks do nothing and report success; subclasses override them, and a nonzero result is
// logged or ends start.
int Service2::cleanup() { return 0; }
int Service2::pre_main() { return 0; }
int Service2::post_main(int, int) { return 0; }
int Service2::_initialize() { return 0; }
int Service2::_cleanup() { return 0; }
void Service2::on_clear_stats(sys_time_t) {}
void Service2::on_config_change() {}
void Service2::on_child_exit(sys_pid_t, int, bool) {}

// Ends the loop through the deferred exit with the code the body carries; signals arrive here with
// an empty body.
void Service2::on_terminate(const std::string&, const std::string&, const std::string& body) {
  exit(svc::exit_code_from_body(body));
}

void Service2::on_print_stats(std::ostream&, sys_time_t, int) {
  VORN_LOG(VORN_LOG_INFO, rep->app_name << T::SVC_NO_STATS);
  // The statistics callbacks are cleared under the selector's lock, so no further statistics
  // output reaches this default handler.
  rep->m_pSelector->lock();
  rep->stat_cb.clear();
  rep->m_pSelector->unlock();
}

void Service2::print_usage(std::ostream& out) {
  // rep is null after a refused start, so the usage then shows an empty program name.
  out << "\n    Usage: " << (rep != nullptr ? rep->args.app_name() : std::string())
      << " [options]\n"
         "\n"
         "    -?/--help                Prints this usage\n"
         "    --appname  [name]        App name\n"
         "    --config   [file]        Config file name\n"
         "    --set      [key]=[value] Config variable override\n"
         "                             Can be used multiple times\n"
         "    --log      [file]        Logfile name, defaults to stderr\n"
         "    --logsize  [size]        Max log file size before rollover\n"
         "    --service  [name]        Name of service\n"
         "    --Service  [name]        Name of service\n"
         "    --stat     [file]        Stats file name\n";
}

// --- accessors ---------------------------------------------------------------

const std::string& Service2::app_name() const { return rep->app_name; }
const ArgumentParser& Service2::get_arguments() const { return rep->args; }
const ConfigFile& Service2::get_config() const { return rep->config_file; }
// True only once some configuration file was read, not merely when parameters exist from defaults
// or overrides.
bool Service2::config_exists() const { return rep->config_file_loaded; }
Selector2& Service2::get_selector() { return *rep->m_pSelector; }

void Service2::set_stat_timer_interval(unsigned int secs) {
  // The timer's period is an int of milliseconds.
  const unsigned int longest = static_cast<unsigned int>(std::numeric_limits<int>::max() / 1000);
  // With INT_MAX at 2147483647 the cap is 2147483 seconds; 3000000 seconds is stored as 2147483,
  // which still fits as milliseconds.
  rep->stat_interval = static_cast<int>(secs < longest ? secs : longest);
}

int Service2::load_config_file(const std::string& filename) {
  return rep->load_config_file(filename);
}

Service2* Service2::get_default() {
  pthread_mutex_lock(&vorn_global_lock_r);
  Service2* s = Service2Rep::default_service;
  pthread_mutex_unlock(&vorn_global_lock_r);
  return s;
}

void Service2::set_exit_code(int code) { s_exit_code.store(code); }

int Service2::get_exit_code() {
  const int code = s_exit_code.load();
  // A process status keeps only the low byte, so a nonzero code such as 256 or 512 would read as
  // success; it becomes 255, while 22 stays 22.
  if (code != 0 && (code & 0xFF) == 0) return 255;
  return code;
}

// --- run -----------------------------------------------------------------------

int Service2::start() {
  if (rep == nullptr) {
    // An earlier failure code from init, such as an open_log errno, is kept rather than replaced
    // with 22.
    if (get_exit_code() == 0) set_exit_code(22);
    return 22;
  }
  if (rep->args.exists("-?", false) || rep->args.exists("--help", false)) {
    print_usage(std::cerr);
    std::cerr.flush();
    svc::end_process(3);
  }
  if (rep->num_inits != 0) {
    VORN_LOG(VORN_LOG_ERROR, T::SVC2_STARTED_ONCE);
    set_exit_code(22);
    return 22;
  }
  rep->num_inits = 1;
  int err = 0;
  // Statistics stay off when the interval is 0; a nonzero interval starts the timer before the
  // bus.
  if (rep->stat_interval != 0) {
    err = rep->start_stats(rep->stat_interval, T::SVC_SETTING_TIMER, &Service2::set_exit_code);
    if (err != 0) return err;
  }
  err = rep->start_bus(&Service2::set_exit_code);
  if (err != 0) return err;
  unsigned ip = 0;
  unsigned short port = 0;
  PostOffice::get_listen_address(&ip, &port);
  VORN_LOG(VORN_LOG_INFO, T::SVC_PO_LISTENING << ip_address(ip, port));

  err = _initialize();
  if (err != 0) {
    svc::log_verify_failure(T::SVC2_INIT_ERROR, err);
    set_exit_code(err);
    return err;
  }
  // The exit code is cleared and then set to initialize's result, so a successful start leaves 0.
  set_exit_code(0);
  err = initialize();
  set_exit_code(err);
  if (err != 0) {
    VORN_LOG(VORN_LOG_PANIC, T::SVC_APP_INIT_ERROR << err);
    return err;
  }
  VORN_LOG(VORN_LOG_INFO, rep->app_name << T::SVC_INIT_OK);
  return 0;
}

int Service2::main_loop(int* exit_code) {
  if (rep == nullptr) return 22;
  int local = 0;
  // With no caller pointer the loop's code lands in a local, so post_main and the return value
  // still see it.
  int* target = exit_code != nullptr ? exit_code : &local;
  int err = pre_main();
  if (err != 0) {
    VORN_LOG(VORN_LOG_ERROR, T::SVC_PRE_MAIN << err);
  } else {
    err = rep->m_pSelector->main_loop(target);
    VORN_LOG(VORN_LOG_INFO, rep->app_name << T::SVC_EXITING << err << T::SVC_RTN << *target);
  }
  // post_main runs even when pre_main failed and the loop never ran, receiving the pre_main error
  // with a code of 0.
  post_main(err, *target);
  // A clean loop return reports the code given to exit; stop later returns the same value through
  // rtn_code.
  if (err == 0) err = *target;
  rep->rtn_code = err;
  set_exit_code(err);
  return err;
}

void Service2::exit(int exit_code) {
  if (rep == nullptr) return;
  // Deferred, so the loop leaves at its next turn rather than inside the caller, e.g. from within
  // on_terminate.
  rep->m_pSelector->add_deferred_call(&svc_exit,
                                      reinterpret_cast<void*>(static_cast<intptr_t>(exit_code)));
}

int Service2::terminate(const std::string& subj, int exit_code) {
  // The requested exit code travels as the message body, which the receiving service's
  // on_terminate turns back into a code.
  const int err =
      PostOffice::post(std::string(), T::SVC_TERM_PREFIX + subj, std::to_string(exit_code));
  if (err != 0) VORN_LOG(VORN_LOG_ERROR, T::SVC_TERMINATE_POST << err);
  return err;
}

int Service2::stop() {
  if (rep == nullptr) return 22;
  // Undoing a start that never happened would answer nobody and close what
  // others opened (the statistics file).
  if (rep->num_inits == 0) {
    VORN_LOG(VORN_LOG_ERROR, T::SVC_NOT_STARTED);
    return 22;
  }
  VORN_LOG(VORN_LOG_INFO, rep->app_name << T::SVC_GOING_DOWN);
  // Application cleanup runs before the frame's own _cleanup and stop_tail, while the bus and
  // statistics are still up.
  int err = cleanup();
  if (err != 0) VORN_LOG(VORN_LOG_ERROR, T::SVC_APP_CLEANUP << err);
  err = _cleanup();
  if (err != 0) VORN_LOG(VORN_LOG_ERROR, T::SVC2_CLEANUP << err);
  rep->stop_tail(T::SVC2_SHUTDOWN);
  return rep->rtn_code;
}

}  // namespace vorn
