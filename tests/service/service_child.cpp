// A service as a real process for the frame tests: one service per process,
// signals, exit statuses and the bus are process-wide, so every scenario runs
// here. The command line is the service's own; the scenario and the hooks'
// results come from the environment:
//   SVC_GEN          "1" for the first-generation frame, else the second
//   SVC_SCENARIO     what to do besides start / main_loop / stop (see below)
//   SVC_CMDLINE      "1": allow a start from the command line
//   SVC_WAITPID      "1": reap children (second generation)
//   SVC_INIT_RC, SVC_PRE_MAIN_RC   results of initialize() and pre_main()
//   SVC_STAT_INTERVAL              set_stat_timer_interval before start
//   SVC_CONFIG_KEY   the parameter printed by on_config_change and at start
//   QRVQD_BUS_GROUP, QRVQD_BUS_PORT  the bus address of the test run
// Every step prints one line on standard output, flushed, so the test can
// wait for it: "start <rc>", "ready <pid>", "main_loop <rc> <code>",
// "stop <rc>", "exit <code>", and the hooks' lines.
#include <vorn/ConfigFile.h>
#include <vorn/PostOffice.h>
#include <vorn/Service.h>
#include <vorn/Service2.h>
#include <vorn/StatsManager.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

void say(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(1, l.data(), l.size());
}

std::string env(const char* name, const char* def = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : def;
}

int env_int(const char* name, int def) {
  const std::string v = env(name);
  return v.empty() ? def : std::atoi(v.c_str());
}

std::string config_value(const vorn::ConfigFile& cfg, const std::string& key) {
  std::string v = "<absent>";
  cfg.get<std::string>(key, &v);
  return v;
}

// Waits for the answer a service sends to its own termination request.
struct ReplyCatcher {
  std::mutex mu;
  std::condition_variable cv;
  std::string subj, body;
  unsigned id = vorn::PostOffice::INVALID_SUBSCRIPTION_ID;

  explicit ReplyCatcher(const std::string& pattern) {
    vorn::PostOffice::subscribe(pattern, "test", &ReplyCatcher::cb, this, &id, true, true);
  }
  static void cb(unsigned, const std::string&, const std::string& s, const std::string& b,
                 void* closure) {
    ReplyCatcher* self = static_cast<ReplyCatcher*>(closure);
    std::lock_guard<std::mutex> g(self->mu);
    self->subj = s;
    self->body = b;
    self->cv.notify_all();
  }
  void report() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::seconds(5), [this] { return !subj.empty(); });
    say("reply " + subj + " " + body);
    vorn::PostOffice::unsubscribe(id);
  }
};

// Holds the loop back until the test says "SVC.GO" on the bus: the bus
// reads datagrams in order, so everything the test posted before it is
// queued for the loop by then.
void hold_until_go() {
  struct Go {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    static void cb(unsigned, const std::string&, const std::string&, const std::string&,
                   void* closure) {
      Go* self = static_cast<Go*>(closure);
      std::lock_guard<std::mutex> g(self->mu);
      self->go = true;
      self->cv.notify_all();
    }
  };
  static Go* go = new Go();  // outlives a delivery still under way
  unsigned id = vorn::PostOffice::INVALID_SUBSCRIPTION_ID;
  vorn::PostOffice::subscribe("SVC.GO", "test", &Go::cb, go, &id, true, true);
  say("holding");
  std::unique_lock<std::mutex> lk(go->mu);
  if (!go->cv.wait_for(lk, std::chrono::seconds(10), [] { return go->go; })) say("no go");
}

// A second statistics module, registered disabled, for the module commands.
class FeedStats : public vorn::StatsClient {
 public:
  FeedStats() : StatsClient("feed", false) {}
  ~FeedStats() override { statsclient_cb.clear(); }
  void on_print_stats(std::ostream& os, vorn::sys_time_t, int) override { os << "feed counters\n"; }
  void on_clear_stats(vorn::sys_time_t) override { say("feed cleared"); }
};

class Svc2 : public vorn::Service2 {
 public:
  explicit Svc2(const Options& o) : Service2(o) {}
  int initialize() override {
    say("initialize");
    return env_int("SVC_INIT_RC", 0);
  }
  int pre_main() override { return env_int("SVC_PRE_MAIN_RC", 0); }
  int post_main(int err, int rtn) override {
    say("post_main " + std::to_string(err) + " " + std::to_string(rtn));
    return 0;
  }
  int cleanup() override {
    say("cleanup");
    return 0;
  }
  void on_config_change() override {
    say("config_change " + config_value(get_config(), env("SVC_CONFIG_KEY")));
  }
  void on_child_exit(vorn::sys_pid_t pid, int ecode, bool core) override {
    say("child " + std::to_string(pid) + " " + std::to_string(ecode) + " " + (core ? "1" : "0"));
  }
  void on_terminate(const std::string& frm, const std::string& sub,
                    const std::string& body) override {
    say("terminate [" + frm + "] " + sub + " [" + body + "]");
    Service2::on_terminate(frm, sub, body);
  }
  void on_print_stats(std::ostream& os, vorn::sys_time_t t, int d) override {
    if (env("SVC_OWN_STATS") == "1") {
      os << "own counters here\n";
      return;
    }
    Service2::on_print_stats(os, t, d);
  }
};

class Svc1 : public vorn::Service {
 public:
  Svc1(const std::string& name, int argc, char** argv, bool cmd)
      : Service(name, argc, argv, cmd, nullptr) {}
  int initialize() override {
    say("initialize");
    return env_int("SVC_INIT_RC", 0);
  }
  int pre_main() override { return env_int("SVC_PRE_MAIN_RC", 0); }
  int post_main(int err, int rtn) override {
    say("post_main " + std::to_string(err) + " " + std::to_string(rtn));
    return 0;
  }
  void on_config_change() override {
    say("config_change " + config_value(get_config(), env("SVC_CONFIG_KEY")));
  }
};

// Two children: one exits with 3, one is killed; both end before the loop
// looks at SIGCHLD.
void make_children() {
  const pid_t a = fork();
  if (a == 0) _exit(3);
  const pid_t b = fork();
  if (b == 0) {
    raise(SIGKILL);
    _exit(0);
  }
  say("children " + std::to_string(a) + " " + std::to_string(b));
  // Both must be gone (zombies) before the loop runs: wait without reaping.
  for (pid_t p : {a, b}) {
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOWAIT);
  }
}

int run2(int argc, char** argv) {
  const std::string scenario = env("SVC_SCENARIO");
  vorn::Service2::Options opts(argc, argv);
  if (env("SVC_CMDLINE") == "1") opts.command_line_start(true);
  if (env("SVC_WAITPID") == "1") opts.handle_waitpid(true);
  if (scenario == "defaults") {
    vorn::ConfigFile defaults;
    defaults.set<std::string>("DEF", "from-default");
    defaults.set<std::string>("OVER", "default");
    opts.default_config(defaults);
  }
  {
    Svc2 svc(opts);
    if (scenario == "second") {
      say("constructing a second service");
      Svc2 again(opts);
      say("second service constructed");
    }
    if (vorn::Service2::get_default() != &svc) say("default service is wrong");
    const int interval = env_int("SVC_STAT_INTERVAL", -1);
    if (interval >= 0) svc.set_stat_timer_interval(static_cast<unsigned>(interval));
    if (scenario == "stop_first") say("early stop " + std::to_string(svc.stop()));
    const int rc = svc.start();
    say("start " + std::to_string(rc));
    if (rc == 0) {
      if (!env("SVC_CONFIG_KEY").empty())
        say("config " + config_value(svc.get_config(), env("SVC_CONFIG_KEY")) + " loaded " +
            (svc.config_exists() ? "1" : "0"));
      if (scenario == "start_twice") say("start again " + std::to_string(svc.start()));
      if (scenario == "children") make_children();
      std::unique_ptr<ReplyCatcher> catcher;
      std::unique_ptr<FeedStats> feed;
      if (scenario == "feed") feed.reset(new FeedStats());
      std::thread t;
      if (scenario == "terminate_thread") {
        catcher.reset(new ReplyCatcher("%REPLY.ACK.TERMINATE.STOP"));
        t = std::thread([&svc] { svc.terminate("STOP", 5); });
      }
      if (scenario == "exit_256") svc.exit(256);
      if (!env("SVC_LOAD_FILE").empty()) {
        const int lr = svc.load_config_file(env("SVC_LOAD_FILE"));
        say("loaded " + std::to_string(lr) + " " +
            config_value(svc.get_config(), env("SVC_CONFIG_KEY")));
      }
      say("ready " + std::to_string(getpid()));
      if (scenario == "hold") hold_until_go();
      int code = -1;
      const int r = svc.main_loop(&code);
      say("main_loop " + std::to_string(r) + " " + std::to_string(code));
      if (t.joinable()) t.join();
      say("stop " + std::to_string(svc.stop()));
      if (catcher) catcher->report();
    } else if (scenario == "stop_after_failed_start") {
      say("stop " + std::to_string(svc.stop()));
    }
  }
  if (vorn::Service2::get_default() != nullptr) say("default service dangles");
  say("exit " + std::to_string(vorn::Service2::get_exit_code()));
  return vorn::Service2::get_exit_code();
}

int run1(int argc, char** argv) {
  const std::string scenario = env("SVC_SCENARIO");
  int status = 0;
  {
    Svc1 svc(argv[0], argc, argv, env("SVC_CMDLINE") == "1");
    if (vorn::Service::get_default() != &svc) say("default service is wrong");
    if (scenario == "stop_first") say("early stop " + std::to_string(svc.stop()));
    const int rc = svc.start();
    say("start " + std::to_string(rc));
    if (rc == 0) {
      if (!env("SVC_CONFIG_KEY").empty())
        say("config " + config_value(svc.get_config(), env("SVC_CONFIG_KEY")) + " exists " +
            (svc.config_exists() ? "1" : "0"));
      if (scenario == "start_twice") say("start again " + std::to_string(svc.start()));
      std::unique_ptr<ReplyCatcher> catcher;
      if (scenario == "terminate_self") {
        catcher.reset(new ReplyCatcher("%REPLY.ACK.TERMINATE.NOW"));
        svc.terminate("NOW", 3);
      }
      say("ready " + std::to_string(getpid()));
      if (scenario == "hold") hold_until_go();
      int code = -1;
      const int r = svc.main_loop(&code);
      say("main_loop " + std::to_string(r) + " " + std::to_string(code));
      status = r;
      say("stop " + std::to_string(svc.stop()));
      if (catcher) catcher->report();
    }
    if (scenario == "second_after_destroy") {
      // Left for after destruction below.
    }
  }
  if (vorn::Service::get_default() != nullptr) say("default service dangles");
  if (scenario == "second_after_destroy") {
    say("constructing a second service");
    Svc1 again(argv[0], argc, argv, true);
    say("second service constructed");
  }
  say("exit " + std::to_string(status));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string group = env("QRVQD_BUS_GROUP"), port = env("QRVQD_BUS_PORT");
  if (!group.empty() && !port.empty())
    vorn::PostOffice::set_listen_address(static_cast<unsigned>(std::stoul(group)),
                                         static_cast<unsigned short>(std::stoul(port)));
  return env("SVC_GEN") == "1" ? run1(argc, argv) : run2(argc, argv);
}
