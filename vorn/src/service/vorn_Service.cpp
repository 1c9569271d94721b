// The first-generation service frame on a Selector: construction, start,
// main loop, stop, the control subjects of the bus and the statistics timer.
//
// SIGINT and SIGTERM do not end the process inside the signal handler: the
// handler writes the signal to a pipe that the loop watches, and the loop
// leaves main_loop with 0, so the application still runs stop(), queued log
// records are written and a pending bus request is answered. A second signal
// while the first is still unhandled (a loop that does not run) ends the
// process at once, as an operator pressing Ctrl-C twice expects.
#include <vorn/Service.h>

#include <vorn/ConfigFile.h>
#include <vorn/Logger.h>
#include <vorn/PostOffice.h>
#include <vorn/Selector.h>
#include <vorn/StatsManager.h>
#include <vorn/sys/mutex.h>
#include <vorn/sys/networking.h>
#include <vorn/sys/process.h>

#include "service/ServiceTexts.h"
#include "service/service_frame.h"
#include "service/service_frame_rep.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace vorn {

namespace T = ServiceText;

namespace {

// The signal pipe: written by the handler, read by the loop.
int s_sig_pipe[2] = {-1, -1};
std::atomic<int> s_sig_pending{0};

// Held for a scope when the loop runs in locking mode.
struct LoopLock {
  explicit LoopLock(Selector* s) : sel(s) { sel->lock(); }
  ~LoopLock() { sel->unlock(); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;
  Selector* sel;
};

}  // namespace

struct ServiceRep : svc::FrameRep<ServiceRep, Service, Selector> {
  ServiceRep(Service* ser, Selector* sel)
      : FrameRep(ser, sel), stat_interval(Service::DEFAULT_STATS_TIMER), rtn_code(0) {
    stats_help = T::SVC_STATS_HELP_1;
  }
  ~ServiceRep() {
    if (sig_watched) m_pSelector->remove_read_notify(s_sig_pipe[0]);
  }

  void read_config_files() {
    static const ConfigFile no_defaults;
    svc::read_config_files(&config_file, no_defaults, config_filenames, nullptr,
                           &config_files_read);
  }

  static void on_signal_pipe(sys_socket_t fd, sys_time_t, void* closure) {
    ServiceRep* self = static_cast<ServiceRep*>(closure);
    unsigned char sigs[32];
    ssize_t n = 0;
    while ((n = ::read(fd, sigs, sizeof sigs)) > 0) {
      for (ssize_t i = 0; i < n; ++i)
        VORN_LOG(VORN_LOG_INFO, self->app_name << T::SVC_TERM_SIGNAL << static_cast<int>(sigs[i]));
    }
    s_sig_pending.store(0);
    self->m_pSelector->exit(0);
  }

  int stat_interval;
  int rtn_code;
  ArgumentParser args;
  ConfigFile config_file;
  std::vector<std::string> config_filenames;
  bool sig_watched = false;

  static unsigned int num_reps;
  static Service* default_service;
};

unsigned int ServiceRep::num_reps = 0;
Service* ServiceRep::default_service = nullptr;

// Out-of-line definition: callers may bind the constant to a reference.
const int Service::DEFAULT_STATS_TIMER;

}  // namespace vorn

extern "C" void vorn_exit_program(int sig) {
  const int saved = errno;
  // "got a signal <n>\n" without stdio, which is not safe in a handler.
  char text[32] = "got a signal ";
  size_t n = 13;
  char digits[12];
  size_t d = 0;
  unsigned v = static_cast<unsigned>(sig);
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && d < sizeof digits);
  while (d > 0) text[n++] = digits[--d];
  text[n++] = '\n';
  (void)!::write(2, text, n);
  const unsigned char b = static_cast<unsigned char>(sig);
  if (vorn::s_sig_pending.exchange(1) != 0 || vorn::s_sig_pipe[1] < 0 ||
      ::write(vorn::s_sig_pipe[1], &b, 1) != 1)
    vorn::sys_exit_no_cleanup(0);
  errno = saved;
}

namespace vorn {

Service::Service(const std::string& app_name, int argc, char** argv, bool allow_cmd_line_start,
                 Selector* pSelector)
    : rep(nullptr) {
  if (pSelector == nullptr) pSelector = Selector::get_default();
  LoopLock lock(pSelector);
  pthread_mutex_lock(&vorn_global_lock_r);
  if (ServiceRep::num_reps != 0) {
    pthread_mutex_unlock(&vorn_global_lock_r);
    VORN_LOG(VORN_LOG_ERROR, T::SVC_ONLY_ONE);
    VORN_LOG(VORN_LOG_PANIC, T::SVC_MORE_THAN_ONE);
    svc::end_process(1);
  }
  ServiceRep::num_reps = 1;
  ServiceRep::default_service = this;
  pthread_mutex_unlock(&vorn_global_lock_r);

  std::unique_ptr<ServiceRep> r(new ServiceRep(this, pSelector));
  r->args.set_args(argc, argv, false);
  if (!allow_cmd_line_start && !r->args.exists("--service", false) &&
      !r->args.exists("--Service", true)) {
    VORN_LOG(VORN_LOG_ERROR, T::SVC_DONT_START_1 << app_name << T::SVC_DONT_START_2);
    svc::end_process(2);
  }
  r->app_name = svc::base_app_name(app_name);
  r->args.get<std::string>("--Service", &r->app_name);
  const std::string& app = r->app_name;

  int err = PostOffice::set_application_name(app);
  if (err != 0) {
    VORN_LOG(VORN_LOG_PANIC, T::SVC_PO_SET_NAME << err);
    svc::end_process(1);
  }
  err = StatsManager::set_application_name(app);
  if (err != 0) {
    VORN_LOG(VORN_LOG_PANIC, T::SVC_STATS_SET_NAME << err);
    svc::end_process(1);
  }
  std::string log_name = "log/" + app + ".log";
  r->args.get<std::string>("--log", &log_name);
  if (svc::open_log(log_name, app, false) != 0) svc::end_process(1);
  VORN_LOG(VORN_LOG_INFO,
           app << T::SVC_PID << sys_getpid() << T::SVC_INITIALIZING << svc::shown_args(r->args));

  r->config_filenames = svc::config_file_names(r->args, app);
  r->read_config_files();

  if (s_sig_pipe[0] < 0 && ::pipe2(s_sig_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    s_sig_pipe[0] = s_sig_pipe[1] = -1;
  }
  if (s_sig_pipe[0] >= 0)
    r->sig_watched =
        pSelector->add_read_notify(s_sig_pipe[0], &ServiceRep::on_signal_pipe, r.get()) == 0;
  signal(SIGINT, &vorn_exit_program);
  signal(SIGTERM, &vorn_exit_program);
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, 16, 29, SIGPWR}) signal(sig, SIG_IGN);
  rep = r.release();
}

Service::~Service() {
  {
    LoopLock lock(rep->m_pSelector);
    delete rep;
    rep = nullptr;
  }
  VORN_LOG(VORN_LOG_INFO, T::SVC_PO_DOWN);
  const int err = PostOffice::shutdown();
  if (err != 0) VORN_LOG(VORN_LOG_ERROR, T::SVC_PO_SHUTDOWN << err);
  VORN_LOG(VORN_LOG_INFO, T::SVC_LOGGER_DOWN);
  VORN_LOG(VORN_LOG_INFO, T::SVC_GOODBYE);
  Logger::close();
  // The signal handlers stay: with no loop to tell they end the process.
  s_sig_pending.store(1);
  pthread_mutex_lock(&vorn_global_lock_r);
  ServiceRep::default_service = nullptr;
  pthread_mutex_unlock(&vorn_global_lock_r);
}

int Service::initialize() { return 0; }
int Service::cleanup() { return 0; }
int Service::pre_main() { return 0; }
int Service::post_main(int, int) { return 0; }
int Service::_initialize() { return 0; }
int Service::_cleanup() { return 0; }
void Service::on_clear_stats(sys_time_t) {}
void Service::on_config_change() {}

void Service::on_terminate(const std::string&, const std::string&, const std::string& body) {
  exit(svc::exit_code_from_body(body));
}

void Service::on_print_stats(std::ostream&, sys_time_t, int) {
  VORN_LOG(VORN_LOG_INFO, rep->app_name << T::SVC_NO_STATS);
  LoopLock lock(rep->m_pSelector);
  rep->stat_cb.clear();
}

const std::string& Service::app_name() { return rep->app_name; }
const ArgumentParser& Service::get_arguments() { return rep->args; }
const ConfigFile& Service::get_config() { return rep->config_file; }
bool Service::config_exists() { return !rep->config_file.empty(); }
Selector& Service::get_selector() { return *rep->m_pSelector; }
void Service::exit(int exit_code) { rep->m_pSelector->exit(exit_code); }

Service* Service::get_default() {
  pthread_mutex_lock(&vorn_global_lock_r);
  Service* s = ServiceRep::default_service;
  pthread_mutex_unlock(&vorn_global_lock_r);
  return s;
}

int Service::start() {
  ServiceRep* r = rep;
  {
    LoopLock lock(r->m_pSelector);
    if (r->num_inits != 0) {
      VORN_LOG(VORN_LOG_ERROR, T::SVC_STARTED_ONCE);
      return 22;
    }
    r->num_inits = 1;
    int err = r->start_stats(r->stat_interval, T::SVC_START_SETTING_TIMER, nullptr);
    if (err != 0) return err;
    err = r->start_bus(nullptr);
    if (err != 0) return err;
    err = _initialize();
    if (err != 0) {
      svc::log_verify_failure(T::SVC_INIT_ERROR, err);
      return err;
    }
  }
  const int err = initialize();
  if (err != 0) {
    VORN_LOG(VORN_LOG_ERROR, T::SVC_APP_INIT_ERROR << err);
    return err;
  }
  VORN_LOG(VORN_LOG_INFO, r->app_name << T::SVC_INIT_OK);
  return 0;
}

int Service::main_loop(int* exit_code) {
  int err = pre_main();
  if (err != 0) {
    VORN_LOG(VORN_LOG_ERROR, T::SVC_PRE_MAIN << err);
    return err;
  }
  int code = -999;
  const int rtn = rep->m_pSelector->main_loop(&code);
  if (exit_code != nullptr) *exit_code = code;
  post_main(rtn, code);
  VORN_LOG(VORN_LOG_INFO, rep->app_name << T::SVC_EXITING << rtn << T::SVC_RTN << code);
  rep->rtn_code = rtn == 0 ? code : rtn;
  return rep->rtn_code;
}

int Service::terminate(const std::string& subj, int exit_code) {
  const int err =
      PostOffice::post(std::string(), T::SVC_TERM_PREFIX + subj, std::to_string(exit_code));
  if (err != 0) VORN_LOG(VORN_LOG_ERROR, T::SVC_TERMINATE_POST << err);
  return err;
}

int Service::stop() {
  ServiceRep* r = rep;
  // Undoing a start that never happened would answer nobody and close what
  // others opened (the statistics file).
  if (r->num_inits == 0) {
    VORN_LOG(VORN_LOG_ERROR, T::SVC_NOT_STARTED);
    return 22;
  }
  VORN_LOG(VORN_LOG_INFO, r->app_name << T::SVC_GOING_DOWN);
  int err = cleanup();
  if (err != 0) VORN_LOG(VORN_LOG_ERROR, T::SVC_APP_CLEANUP << err);
  LoopLock lock(r->m_pSelector);
  err = _cleanup();
  if (err != 0) VORN_LOG(VORN_LOG_ERROR, T::SVC_CLEANUP << err);
  r->stop_tail(T::SVC_SHUTDOWN);
  return r->rtn_code;
}

}  // namespace vorn
