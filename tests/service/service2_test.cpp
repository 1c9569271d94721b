// The second-generation service frame: options, start-up and configuration,
// run and exit codes, signals, bus subjects and statistics. A service is once
// per process (and shuts the bus down when it goes), so everything past the
// option set runs in the child program service_child, commanded from here
// over its environment, signals and the bus, and judged by its output lines,
// its exit status, its log file and its statistics file.
#include <gtest/gtest.h>

#include <vorn/PostOffice.h>
#include <vorn/Selector2.h>
#include <vorn/Service2.h>

#include "service_process.h"
#include "temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

using svctest::Bus;
using svctest::read_file;
using svctest::Replies;
using svctest::ServiceProcess;

namespace {

// Environment handed to the child, name to value; being a map, each name occurs once.
typedef std::map<std::string, std::string> Env;

// Adds the bus's variables to a copy of `e`; std::map::insert leaves existing keys alone, so a
// value the test set itself wins over the bus's.
Env with_bus(Env e) {
  for (const auto& kv : Bus::get().env()) e.insert(kv);
  return e;
}

// Waits until the file holds `text`; the file is written by another process.
bool file_gets(const std::string& path, const std::string& text, int ms = 10000) {
  // The deadline is fixed once, before the first read; the default of 10000 ms gives the writing
  // process ten seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Re-reads the whole file on every pass, so text that is only partly written keeps the loop
  // going until the rest arrives.
  while (read_file(path).find(text) == std::string::npos) {
    // Checked only after a failed search, so the file is read once more even when the deadline has
    // already passed.
    if (std::chrono::steady_clock::now() > until) return false;
    // Polls every 10 ms instead of spinning on the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Destination for every PostOffice::post to a child: its process id followed by ":*".
std::string to(const ServiceProcess& p) { return std::to_string(p.pid()) + ":*"; }

// Each test gets a fresh TempDir; it is passed as the first ServiceProcess argument, and
// log_path() names svc.log inside it.
class Service2Process : public testing::Test {
 protected:
  std::string dir() const { return m_dir.path().string(); }
  std::string log_path() const { return dir() + "/svc.log"; }
  // The child with "--service --log <dir>/svc.log" and `extra` words.
  std::unique_ptr<ServiceProcess> run(std::vector<std::string> extra, Env env = Env()) {
    // "-" stands for the child's own path. The log words come before `extra`, so a case's own
    // words follow them.
    std::vector<std::string> words{"-", "--service", "--log", log_path()};
    words.insert(words.end(), extra.begin(), extra.end());
    // Returned by pointer so a test can start a new child on each pass of a loop.
    return std::unique_ptr<ServiceProcess>(new ServiceProcess(dir(), words, with_bus(env)));
  }
  qrvqd_test::TempDir m_dir{"svc2"};
};

// Tests that post on the bus; they are skipped, not failed, when the bus cannot be used.
class Service2Bus : public Service2Process {
 protected:
  void SetUp() override {
    // `unavailable` holds the reason text; empty means the bus is usable.
    if (!Bus::get().unavailable.empty())
      GTEST_SKIP() << "multicast unavailable: " << Bus::get().unavailable;
  }
};

}  // namespace

// --- options -----------------------------------------------------------------

TEST(Service2Options, ApplicationNameFollowsProgramAppnameAndServiceInThatOrder) {
  // Each row gives argv and the expected name. "--Service" beats "--appname" in either order;
  // "--appname" without a value and lower-case "--service" leave the program's base name;
  // "host:path\\prog" is cut to what follows the last separator, "prog".
  struct Case {
    std::vector<std::string> words;
    std::string name;
  } cases[] = {
      {{"./bin/quoter"}, "quoter"},
      {{"./bin/quoter", "--appname", "feed"}, "feed"},
      {{"./bin/quoter", "--appname", "feed", "--Service", "feed2"}, "feed2"},
      {{"./bin/quoter", "--Service", "feed2", "--appname", "feed"}, "feed2"},
      {{"./bin/quoter", "--appname"}, "quoter"},
      {{"./bin/quoter", "--service", "other"}, "quoter"},
      {{"..."}, "..."},
      {{"host:path\\prog"}, "prog"},
  };
  // Options takes char*, so each case's words are copied into `w` and pointers into its strings
  // are passed. `w` is not resized afterwards, so the pointers stay valid while `o` is used.
  for (const Case& c : cases) {
    std::vector<char*> argv;
    std::vector<std::string> w = c.words;
    for (std::string& s : w) argv.push_back(&s[0]);
    vorn::Service2::Options o(static_cast<int>(argv.size()), argv.data());
    // The message names the case by its first word and its word count.
    EXPECT_EQ(o.appname(), c.name) << c.words[0] << " " << c.words.size();
  }
  // With no argv at all the name is empty, and the log name is built from it as "log/" + "" +
  // ".log".
  vorn::Service2::Options empty(0, nullptr);
  EXPECT_EQ(empty.appname(), "");
  EXPECT_EQ(empty.args().size(), 0u);
  EXPECT_EQ(empty.logname(), "log/.log");
  EXPECT_NE(empty.selector(), nullptr);
  EXPECT_EQ(empty.selector(), vorn::Selector2::get_default());
  EXPECT_FALSE(empty.handle_waitpid());
  EXPECT_FALSE(empty.command_line_start());
}

// Precedence shown here: a name set with logname() beats "--log", which beats default_logname(),
// which beats the built-in "log/<program>.log".
TEST(Service2Options, FixedLogNameWinsOverTheLogWordADefaultOneLoses) {
  std::string w[] = {"prog", "--log", "y.log"};
  char* argv[] = {&w[0][0], &w[1][0], &w[2][0]};
  vorn::Service2::Options o(3, argv);
  EXPECT_EQ(o.logname(), "y.log");
  o.default_logname("d.log");
  EXPECT_EQ(o.logname(), "y.log");
  o.logname("x.log");
  EXPECT_EQ(o.logname(), "x.log");
  // Only "prog" is visible to `plain`, so it starts from the built-in name.
  vorn::Service2::Options plain(1, argv);
  EXPECT_EQ(plain.logname(), "log/prog.log");
  plain.default_logname("d.log");
  EXPECT_EQ(plain.logname(), "d.log");
  // Copies are independent values.
  vorn::Service2::Options copy(plain);
  // Setters return the options object, so calls chain; changing the copy must not reach `plain`.
  copy.logname("c.log").appname("other");
  EXPECT_EQ(plain.logname(), "d.log");
  EXPECT_EQ(copy.appname(), "other");
}

// An exit status keeps only its low 8 bits, so 256 or 512 would read as success; such codes become
// 255. 257 keeps its value (low byte 1), and -1 is returned unchanged.
TEST(Service2ExitCode, NonZeroCodesWithAZeroLowByteBecome255) {
  const struct {
    int set, got;
  } cases[] = {{0, 0}, {3, 3}, {256, 255}, {512, 255}, {-256, 255}, {-1, -1}, {257, 257}};
  for (const auto& c : cases) {
    // The exit code is process-wide state; each case overwrites the previous one.
    vorn::Service2::set_exit_code(c.set);
    EXPECT_EQ(vorn::Service2::get_exit_code(), c.got) << c.set;
  }
  // Put back to 0 so nothing else in this test process sees a leftover code.
  vorn::Service2::set_exit_code(0);
  // No service is constructed in this test process; every service runs in a child.
  EXPECT_EQ(vorn::Service2::get_default(), nullptr);
  // The constants are objects of the library, usable by reference.
  EXPECT_EQ(std::max(0, vorn::Service2::DEFAULT_STATS_TIMER), 30);
  EXPECT_EQ(std::max(0, vorn::Service2::DEFAULT_LOG_SIZE_BYTES), 40000000);
}

// --- start-up, exit codes ------------------------------------------------------

TEST_F(Service2Process, ExitCodesOfTheFrame) {
  // `what` is both the SCOPED_TRACE label and the key for the extra steps below; renaming a case
  // silently drops its signal and log checks.
  struct Case {
    const char* what;
    std::vector<std::string> words;  // "-" first: the child's own path
    Env env;
    // The exit status wait_exit() must report for the case.
    int status;
    std::vector<std::string> lines;  // expected output lines, in order
  } cases[] = {
      {"refused command-line start", {"-"}, {}, 22, {"start 22", "exit 22"}},
      {"--appname without a value", {"-", "--appname"}, {}, 22, {"start 22", "exit 22"}},
      {"second service",
       {"-", "--service"},
       {{"SVC_SCENARIO", "second"}},
       1,
       {"constructing a second service"}},
      {"initialize fails",
       {"-", "--service"},
       {{"SVC_INIT_RC", "7"}},
       7,
       {"initialize", "start 7", "exit 7"}},
      {"pre_main fails",
       {"-", "--service"},
       {{"SVC_PRE_MAIN_RC", "7"}},
       7,
       {"start 0", "post_main 7 -1", "main_loop 7 -1", "stop 7", "exit 7"}},
      {"exit(256)",
       {"-", "--appname", "a"},
       {{"SVC_SCENARIO", "exit_256"}},
       255,
       {"start 0", "post_main 0 256", "main_loop 256 256", "stop 256", "exit 255"}},
      {"second start",
       {"-", "--Service", "s"},
       {{"SVC_SCENARIO", "start_twice"}},
       0,
       {"start 0", "start again 22"}},
      {"stop before start",
       {"-"},
       {{"SVC_SCENARIO", "stop_first"}, {"SVC_CMDLINE", "1"}},
       0,
       {"early stop 22", "start 0"}},
      {"stop after a failed start",
       {"-", "--service"},
       {{"SVC_INIT_RC", "9"}, {"SVC_SCENARIO", "stop_after_failed_start"}},
       9,
       {"start 9", "cleanup", "stop 0", "exit 9"}},
  };
  // One child per case, each waited for before the next starts; every case writes the same log
  // path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> words = c.words;
    // The log words go right after "-", so {"-", "--appname"} becomes {"-", "--log", path,
    // "--appname"} and "--appname" stays last, without a value.
    words.insert(words.begin() + 1, {"--log", log_path()});
    Env env = c.env;
    ServiceProcess p(dir(), words, with_bus(env));
    // In this case the child reaches its loop and reports "ready"; it only ends on SIGTERM.
    if (std::string(c.what) == "second start") {
      ASSERT_NE(p.await("ready"), "");
      kill(p.pid(), SIGTERM);
    }
    // In this case the child also waits in its loop after "ready" and needs SIGTERM to end.
    if (std::string(c.what) == "stop before start") {
      ASSERT_NE(p.await("ready"), "");
      kill(p.pid(), SIGTERM);
    }
    // Waiting for the exit first means all output lines are present before they are searched.
    const int status = p.wait_exit();
    const std::string out = p.output();
    // `at` moves past each line that is found, so the expected lines must appear in this order. A
    // missing line leaves `at` unchanged, so the lines after it are still checked.
    size_t at = 0;
    for (const std::string& l : c.lines) {
      const size_t found = out.find(l + "\n", at);
      EXPECT_NE(found, std::string::npos) << "missing in order: " << l << "\n" << out;
      // For example, "start 0" found at 10 sets `at` to 17, its newline, and the next search
      // starts there.
      if (found != std::string::npos) at = found + l.size();
    }
    if (std::string(c.what) == "second start") {
      EXPECT_NE(read_file(log_path()).find("A Service2 can only be started once"),
                std::string::npos);
    }
    if (std::string(c.what) == "second service") {
      EXPECT_EQ(out.find("second service constructed"), std::string::npos);
      EXPECT_NE(read_file(log_path()).find("Only one Service is allowed per process"),
                std::string::npos);
    }
    if (std::string(c.what) == "refused command-line start") {
      EXPECT_NE(p.err_text().find("You may smash logfiles!"), std::string::npos) << p.err_text();
    }
    // The status is checked last so that its failure message carries the whole output.
    EXPECT_EQ(status, c.status) << out;
  }
}

// --help ends the child with 3 before the service starts.
TEST_F(Service2Process, HelpPrintsTheUsageAndEndsWith3) {
  ServiceProcess p(dir(), {"./bin/quoter", "--help"}, with_bus(Env()));
  EXPECT_EQ(p.wait_exit(), 3);
  const std::string err = p.err_text();
  // The usage text goes to stderr, starts with a newline and names the program word as it was
  // given.
  const std::string head = "\n    Usage: ./bin/quoter";
  ASSERT_EQ(err.compare(0, head.size(), head), 0) << err;
  const std::string rest = err.substr(head.size());
  // The exact length pins the whole usage text, so any change to an option line changes this
  // number.
  EXPECT_EQ(rest.size(), 513u);
  EXPECT_NE(rest.find("    --set      [key]=[value] Config variable override\n"
                      "                             Can be used multiple times\n"),
            std::string::npos);
  const std::string last = "    --stat     [file]        Stats file name\n";
  // The stat option must be the final usage line.
  EXPECT_EQ(rest.substr(rest.size() - last.size()), last);
  // No "start" line: help ends the program before the frame starts.
  EXPECT_EQ(p.output().find("start"), std::string::npos);
}

// m_dir.write returns the path of the file it wrote.
TEST_F(Service2Process, ConfigurationFromDefaultsFilesAutomaticKeysAndOverrides) {
  const std::string cfg = m_dir.write("c.cfg",
                                      "OVER = \"file\"\n"
                                      "PIDREF = \"%PROCESS::PID%\"\n"
                                      "svc::LOGSIZE = \"200000\"\n");
  // Given after c.cfg, so its OVER = "file2" is the value that stands, as the second case expects.
  const std::string cfg2 = m_dir.write("c2.cfg", "SECOND = \"2\"\nOVER = \"file2\"\n");
  // Worked expectations: "%PROCESS::PID%" read from a file becomes the child's pid; --set beats
  // both files; " B = 2 " is trimmed to B = "2"; "A==1" gives A = "1"; an override's value is kept
  // literally, not expanded.
  struct Case {
    std::vector<std::string> set_words;
    std::string key, value;  // value "PID": the child's process id
  } cases[] = {
      {{}, "DEF", "from-default"},
      {{}, "OVER", "file2"},
      {{}, "PIDREF", "PID"},
      {{"--set", "OVER=cmd"}, "OVER", "cmd"},
      {{"--set", " B = 2 "}, "B", "2"},
      {{"--set", "A==1"}, "A", "1"},
      {{"--set", "X=%PROCESS::PID%"}, "X", "%PROCESS::PID%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + (c.set_words.empty() ? "" : c.set_words[1]));
    std::vector<std::string> w{"-",        "--Service", "svc",      "--log", log_path(),
                               "--config", cfg,         "--config", cfg2};
    w.insert(w.end(), c.set_words.begin(), c.set_words.end());
    // The "defaults" scenario supplies DEF; SVC_CONFIG_KEY names the key the child prints on its
    // "config" line.
    ServiceProcess p(dir(), w, with_bus({{"SVC_SCENARIO", "defaults"}, {"SVC_CONFIG_KEY", c.key}}));
    ASSERT_NE(p.await("ready"), "") << p.output();
    // "PID" is a marker, replaced by the pid known only once the child runs.
    const std::string want = c.value == "PID" ? std::to_string(p.pid()) : c.value;
    EXPECT_NE(p.await("config"), "") << p.output();
    // "loaded 1" here, where both files were read; runs without a config file expect "loaded 0".
    EXPECT_EQ(p.await("config"), "config " + want + " loaded 1");
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
  }
  // Read after the loop, so it holds the last run's log; the X case must stay last for the
  // override check. The "svc::" prefix in c.cfg matches the service name "svc".
  const std::string log = read_file(log_path());
  EXPECT_NE(log.find("Config override: \"X\" = \"%PROCESS::PID%\""), std::string::npos);
  EXPECT_NE(log.find("Setting max log size to 200000 bytes"), std::string::npos);
}

// Overrides on the command line are logged twice (the argument list and the
// override line, and a malformed one once more): a credential's value is
// hidden in all of them while the configuration still holds it.
TEST_F(Service2Process, CredentialOverridesAreHiddenInTheLog) {
  // No --config is given, hence "loaded 0" in the expected line.
  ServiceProcess p(
      dir(),
      {"-", "--service", "--log", log_path(), "--set", "DB_PASSWORD=hunter2", "--set", "PORT=8080"},
      with_bus({{"SVC_SCENARIO", "defaults"}, {"SVC_CONFIG_KEY", "DB_PASSWORD"}}));
  EXPECT_EQ(p.await("config"), "config hunter2 loaded 0") << p.output();
  kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0);
  std::string log = read_file(log_path());
  EXPECT_NE(log.find("Config override: \"DB_PASSWORD\" = \"*****\""), std::string::npos) << log;
  // The argument list is logged in "{KEY=VALUE}" form; the value is hidden there as well.
  EXPECT_NE(log.find("{DB_PASSWORD=*****}"), std::string::npos) << log;
  EXPECT_NE(log.find("Config override: \"PORT\" = \"8080\""), std::string::npos) << log;
  EXPECT_NE(log.find("{PORT=8080}"), std::string::npos) << log;
  // The secret may appear nowhere in the log, not just in the two lines checked above.
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;

  // A second '=' makes the override malformed, so the start fails with 1; the error line that
  // quotes it must still hide the value.
  ServiceProcess bad(dir(), {"-", "--service", "--log", log_path(), "--set", "API_TOKEN=t0k=x"},
                     with_bus(Env()));
  EXPECT_EQ(bad.wait_exit(), 1);
  log = read_file(log_path());
  EXPECT_NE(log.find("Got: --set API_TOKEN=*****"), std::string::npos) << log;
  EXPECT_EQ(log.find("t0k"), std::string::npos) << log;
}

TEST_F(Service2Process, MalformedOverridesEndTheProcessWith1) {
  // An empty value, more than one '=' and an empty key all end the process with 1, even after a
  // valid "OK=1".
  for (const char* bad : {"A=", "A=1=2", "=1"}) {
    SCOPED_TRACE(bad);
    ServiceProcess p(dir(), {"-", "--service", "--log", log_path(), "--set", "OK=1", "--set", bad},
                     with_bus(Env()));
    EXPECT_EQ(p.wait_exit(), 1);
    // The failure comes before the frame's start, so no "start" line is printed.
    EXPECT_EQ(p.output().find("start"), std::string::npos);
    const std::string log = read_file(log_path());
    EXPECT_NE(
        log.find(std::string("ERROR: Unable to parse --set <KEY>=<VALUE>. Got: --set ") + bad),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("Unable to process command line parameters"), std::string::npos);
  }
}

// Log files travel further than command lines: a credential given with
// "--set" reaches the configuration but never the log, also when the
// override is malformed (a password may well hold '=').
TEST_F(Service2Process, CredentialOverridesAreUsedButNotLogged) {
  {
    // Same hiding with a "--Service" name and no scenario; the child still prints the key's value.
    ServiceProcess p(dir(),
                     {"-", "--Service", "svc", "--log", log_path(), "--set", "DB_PASSWORD=hunter2"},
                     with_bus({{"SVC_CONFIG_KEY", "DB_PASSWORD"}}));
    EXPECT_EQ(p.await("config"), "config hunter2 loaded 0") << p.output();
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
    const std::string log = read_file(log_path());
    EXPECT_NE(log.find("Config override: \"DB_PASSWORD\" = \"*****\""), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  }
  {
    // A lower-case credential key is hidden too. The check at the end looks for the part of the
    // value before its second '='.
    ServiceProcess p(dir(), {"-", "--service", "--log", log_path(), "--set", "api_token=c2Vj=cmV0"},
                     with_bus(Env()));
    EXPECT_EQ(p.wait_exit(), 1);
    const std::string log = read_file(log_path());
    EXPECT_NE(log.find("Got: --set api_token=*****"), std::string::npos) << log;
    EXPECT_EQ(log.find("c2Vj"), std::string::npos) << log;
  }
}

// With no --log, --stat or --config, each name is derived from the service name "lone".
TEST_F(Service2Process, MissingFilesOnlyWarnAndLogAndStatFallBackToTheWorkingDirectory) {
  // No log/, no stat/, no etc/ or cfg/: every name falls back or warns.
  ServiceProcess p(dir(), {"-", "--Service", "lone", "--logsize", "500"},
                   with_bus({{"SVC_CONFIG_KEY", "SYSTEM::HOSTNAME"}}));
  const std::string cfg_line = p.await("config");
  ASSERT_NE(cfg_line, "") << p.output() << p.err_text();
  // "loaded 0" is 8 characters, so the line must end with it; no config file was read.
  EXPECT_EQ(cfg_line.find("loaded 0"), cfg_line.size() - 8) << cfg_line;
  kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0);
  const std::string log = read_file(dir() + "/lone.log");
  for (const char* text :
       {"Error reading config file: etc/lone.cfg e:", "Error reading config file: cfg/lone.cfg e:",
        "Empty config file. Config filenames: [ {etc/lone.cfg}, {cfg/lone.cfg} ]",
        "Invalid log size limit of 500. Value must be >= 1000. Reverting to default of 40000000 "
        "bytes.",
        "Setting max log size to 40000000 bytes", "lone initialized successfully!!!"})
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  // etc/ is tried before cfg/.
  EXPECT_LT(log.find("etc/lone.cfg e:"), log.find("cfg/lone.cfg e:"));
  struct stat st;
  // The stat file is created in the working directory.
  EXPECT_EQ(stat((dir() + "/lone.stat").c_str(), &st), 0);
}

// --- signals -------------------------------------------------------------------

TEST_F(Service2Process, TerminationSignalsEndTheLoopWith0AfterACleanStop) {
  // SIGTERM and SIGINT must take the same path.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto p = run({});
    ASSERT_NE(p->await("ready"), "") << p->output() << p->err_text();
    ASSERT_EQ(kill(p->pid(), sig), 0);
    EXPECT_EQ(p->wait_exit(), 0);
    const std::string out = p->output();
    // The empty brackets are what a signal leaves where a bus request shows its sender; compare
    // the pid checked at the end of the two-requests test.
    EXPECT_NE(out.find("terminate [] TERMINATE.SIGNAL []\n"), std::string::npos) << out;
    // The frame's exact closing sequence: leave the loop with 0, clean up, stop, exit.
    EXPECT_NE(out.find("main_loop 0 0\ncleanup\nstop 0\nexit 0\n"), std::string::npos) << out;
    // The log was flushed and closed by the frame, not cut off by the signal.
    const std::string log = read_file(log_path());
    // The log must show the signal number, before the shutdown line, which comes before GOODBYE.
    const std::string got = "recvd a termination signal: " + std::to_string(sig);
    EXPECT_NE(log.find(got), std::string::npos) << log;
    EXPECT_LT(log.find(got), log.find("Service2 has been shutdown"));
    EXPECT_LT(log.find("Service2 has been shutdown"), log.find("GOODBYE"));
  }
}

TEST_F(Service2Process, ReapedChildrenAreReportedWithStatusOrSignal) {
  // SVC_WAITPID asks the child to have the frame reap its own children, which it reports.
  auto p = run({}, {{"SVC_SCENARIO", "children"}, {"SVC_WAITPID", "1"}});
  const std::string kids = p->await("children");
  ASSERT_NE(kids, "") << p->output() << p->err_text();
  // Skips "children " (9 characters); two child pids follow.
  std::istringstream is(kids.substr(9));
  std::string a, b;
  is >> a >> b;
  // The first child exits with 3; the second is killed by signal 9 and reported as -9.
  EXPECT_NE(p->await("child " + a + " 3 0"), "") << p->output();
  EXPECT_NE(p->await("child " + b + " -9 0"), "") << p->output();
  kill(p->pid(), SIGTERM);
  EXPECT_EQ(p->wait_exit(), 0);
}

// --- bus subjects ----------------------------------------------------------------

TEST_F(Service2Bus, TerminateRequestsEndTheLoopWithTheBodysCodeAndAreAnswered) {
  // How the body maps to the status: a leading number is taken ("12abc" gives 12), an empty body
  // gives 0, and 300 or 256 give 255. The other rows are expected to end with 0.
  const struct {
    const char* subj;
    const char* body;
    int status;
  } cases[] = {{"TERMINATE.NOW", "5", 5},    {"TERMINATE.NOW", "12abc", 12},
               {"TERMINATE", "", 0},         {"TERMINATE.A.B", " 7", 0},
               {"terminate.now", "-3", 0},   {"TERMINATE.NOW", "300", 255},
               {"TERMINATE.NOW", "256", 255}};
  Replies& replies = Replies::get();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.subj) + " [" + c.body + "]");
    // A fresh child per case; each is ended by its own request.
    auto p = run({"--Service", "busy"});
    ASSERT_NE(p->await("ready"), "") << p->output() << p->err_text();
    // post() returns 0 once the message is sent.
    ASSERT_EQ(vorn::PostOffice::post(to(*p), c.subj, c.body), 0);
    EXPECT_EQ(p->wait_exit(), c.status) << p->output();
    // Subjects arrive upper-cased, so the acknowledgement names the upper-cased subject, for
    // example %REPLY.ACK.TERMINATE.NOW for "terminate.now".
    std::string upper = c.subj;
    for (char& ch : upper) ch = static_cast<char>(toupper(ch));
    std::string body;
    EXPECT_TRUE(replies.await(p->pid(), "%REPLY.ACK." + upper, &body));
    EXPECT_EQ(body, "busy Cleanup finished... calling exit");
    EXPECT_NE(read_file(log_path()).find("busy recvd a termination msg from "), std::string::npos);
  }
}

TEST_F(Service2Bus, TerminateFromAnotherThreadIsAnsweredToTheServiceItself) {
  // The child posts TERMINATE.STOP to itself from a second thread; the reply comes back to the
  // child and is printed there.
  auto p = run({"--appname", "selfie"}, {{"SVC_SCENARIO", "terminate_thread"}});
  EXPECT_EQ(p->wait_exit(), 5) << p->output();
  EXPECT_NE(p->output().find("main_loop 5 5\n"), std::string::npos) << p->output();
  EXPECT_NE(
      p->output().find("reply %REPLY.ACK.TERMINATE.STOP selfie Cleanup finished... calling exit"),
      std::string::npos)
      << p->output();
}

// One child serves all the stats commands below, in order.
TEST_F(Service2Bus, StatsCommandsWriteTheFileAndTheDefaultModuleWithdrawsItself) {
  const std::string stat = dir() + "/s.stat";
  auto p = run({"--Service", "counter", "--stat", stat});
  ASSERT_NE(p->await("ready"), "") << p->output() << p->err_text();
  Replies& replies = Replies::get();
  // Preset to "x" so the next check proves the reply overwrote it with an empty body.
  std::string body = "x";
  // Lower case arrives upper-cased and is the same command.
  ASSERT_EQ(vorn::PostOffice::post(to(*p), "STATS.write", ""), 0);
  // STATS.WRITE is answered with a NAK and an empty body, yet the file is still written.
  EXPECT_TRUE(replies.await(p->pid(), "%REPLY.NAK.STATS.WRITE", &body));
  EXPECT_EQ(body, "");
  EXPECT_TRUE(file_gets(stat, "Module: counter\n")) << read_file(stat);
  EXPECT_TRUE(file_gets(stat, "Anything after this line is junk!!"));
  // The default module has no statistics of its own and withdraws from the stats manager.
  EXPECT_TRUE(file_gets(log_path(), "counter no stats, unsubscribing with StatsManager"));
  // Posted without waiting in between; the test then waits only for the NAK to the last one.
  for (const char* subj : {"STATS.DUMP", "STATS.ENABLE", "STATS.FOO", "STATS.A.B"})
    ASSERT_EQ(vorn::PostOffice::post(to(*p), subj, ""), 0);
  EXPECT_TRUE(replies.await(p->pid(), "%REPLY.NAK.STATS.A.B", &body));
  // A subject two levels below STATS has no subscriber.
  EXPECT_EQ(body, "ERROR: No subscriptions for this subject");
  // Only STATS.FOO is logged as a bad stats message; STATS.A.B is not, as checked below.
  EXPECT_TRUE(file_gets(log_path(), "Bad Stats Msg f:"));
  const std::string log = read_file(log_path());
  EXPECT_NE(log.find("Printing Modules"), std::string::npos);
  EXPECT_NE(log.find("Enabling statistics for: ALL"), std::string::npos);
  EXPECT_NE(log.find(" s:STATS.FOO b:"), std::string::npos);
  EXPECT_EQ(log.find("STATS.A.B b:"), std::string::npos);
  ASSERT_EQ(vorn::PostOffice::post(to(*p), "TERMINATE.NOW", "0"), 0);
  EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(Service2Bus, OwnStatisticsAppearInEveryReport) {
  const std::string stat = dir() + "/own.stat";
  auto p = run({"--Service", "own", "--stat", stat}, {{"SVC_OWN_STATS", "1"}});
  ASSERT_NE(p->await("ready"), "");
  for (int i = 0; i < 2; ++i) {
    // Emptied before each write, so a match must come from the new report and not from the
    // previous one.
    ASSERT_EQ(0, truncate(stat.c_str(), 0));
    ASSERT_EQ(vorn::PostOffice::post(to(*p), "STATS.WRITE", ""), 0);
    EXPECT_TRUE(file_gets(stat, "Module: own\nown counters here\n")) << i << read_file(stat);
  }
  ASSERT_EQ(vorn::PostOffice::post(to(*p), "TERMINATE", ""), 0);
  EXPECT_EQ(p->wait_exit(), 0);
}

// The timer counts milliseconds in an int: a longer interval is cut to the
// longest one it can hold instead of wrapping to another period.
TEST_F(Service2Process, StatIntervalBeyondTheTimersRangeIsCut) {
  // 5000000 seconds is 5000000000 ms, beyond an int. It is cut to 2147483, the largest whole
  // number of seconds whose milliseconds fit below 2147483647.
  auto p =
      run({"--Service", "slow", "--stat", dir() + "/s.stat"}, {{"SVC_STAT_INTERVAL", "5000000"}});
  ASSERT_NE(p->await("ready"), "") << p->output();
  kill(p->pid(), SIGTERM);
  EXPECT_EQ(p->wait_exit(), 0);
  EXPECT_NE(read_file(log_path()).find("slow setting stat timer to 2147483\n"), std::string::npos)
      << read_file(log_path());
}

// With an interval of 0 there is neither a STATS subscription nor a stat file, in the working
// directory or in stat/.
TEST_F(Service2Bus, ZeroStatIntervalRunsWithoutStatisticsSubjectOrFile) {
  auto p = run({"--Service", "quiet"}, {{"SVC_STAT_INTERVAL", "0"}});
  ASSERT_NE(p->await("ready"), "");
  Replies& replies = Replies::get();
  std::string body;
  ASSERT_EQ(vorn::PostOffice::post(to(*p), "STATS.WRITE", ""), 0);
  EXPECT_TRUE(replies.await(p->pid(), "%REPLY.NAK.STATS.WRITE", &body));
  EXPECT_EQ(body, "ERROR: No subscriptions for this subject");
  ASSERT_EQ(vorn::PostOffice::post(to(*p), "TERMINATE", ""), 0);
  EXPECT_EQ(p->wait_exit(), 0);
  struct stat st;
  EXPECT_NE(stat((dir() + "/quiet.stat").c_str(), &st), 0);
  EXPECT_NE(stat((dir() + "/stat/quiet.stat").c_str(), &st), 0);
}

TEST_F(Service2Bus, ConfigReopenReadsTheEditedFileAndCallsTheHook) {
  const std::string cfg = m_dir.write("r.cfg", "KEY = \"one\"\n");
  // PINNED is given on the command line; the file written below also sets it.
  auto p = run({"--config", cfg, "--set", "PINNED=cmd"}, {{"SVC_CONFIG_KEY", "KEY"}});
  EXPECT_EQ(p->await("config"), "config one loaded 1");
  m_dir.write("r.cfg", "KEY = \"two\"\nPINNED = \"file\"\n");
  ASSERT_EQ(vorn::PostOffice::post(to(*p), "CONFIG.RELOAD", ""), 0);
  // RELOAD only shows up as a logged message line; REOPEN re-reads the edited file and calls the
  // change hook.
  ASSERT_EQ(vorn::PostOffice::post(to(*p), "CONFIG.REOPEN", ""), 0);
  EXPECT_EQ(p->await("config_change"), "config_change two");
  EXPECT_TRUE(file_gets(log_path(), "config file reopened"));
  const std::string log = read_file(log_path());
  EXPECT_NE(log.find(" s:CONFIG.RELOAD b:"), std::string::npos);
  // The override is applied again on every re-read.
  EXPECT_NE(log.find("Config override: \"PINNED\" = \"cmd\""),
            log.rfind("Config override: \"PINNED\" = \"cmd\""));
  // The body "4" becomes the exit status.
  ASSERT_EQ(vorn::PostOffice::post(to(*p), "TERMINATE", "4"), 0);
  EXPECT_EQ(p->wait_exit(), 4);
}

// A re-read that cannot read a file it read before (removed while being
// replaced, permissions changed) must not leave the service running on a
// configuration without that file's parameters.
TEST_F(Service2Bus, ConfigReopenKeepsTheConfigurationWhenAFileReadBeforeIsGone) {
  const std::string cfg = m_dir.write("k.cfg", "KEY = \"one\"\n");
  auto p = run({"--config", cfg}, {{"SVC_CONFIG_KEY", "KEY"}});
  EXPECT_EQ(p->await("config"), "config one loaded 1");
  // The file is gone when the re-read starts.
  ASSERT_EQ(unlink(cfg.c_str()), 0);
  ASSERT_EQ(vorn::PostOffice::post(to(*p), "CONFIG.REOPEN", ""), 0);
  // The hook still runs and sees the old value "one".
  EXPECT_EQ(p->await("config_change"), "config_change one");
  EXPECT_TRUE(file_gets(log_path(), "Error reading config file: " + cfg));
  // Once the file is back, the next re-read takes it.
  m_dir.write("k.cfg", "KEY = \"three\"\n");
  ASSERT_EQ(vorn::PostOffice::post(to(*p), "CONFIG.REOPEN", ""), 0);
  // Waits for this exact line, so the earlier "config_change one" cannot satisfy it.
  EXPECT_EQ(p->await("config_change three"), "config_change three") << p->output();
  ASSERT_EQ(vorn::PostOffice::post(to(*p), "TERMINATE", ""), 0);
  EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(Service2Bus, OnlyTheLastOfTwoPendingTerminationRequestsIsAnswered) {
  // The "hold" scenario blocks the child after "holding" until SVC.GO arrives, so both requests
  // are pending together.
  auto p = run({"--Service", "twice"}, {{"SVC_SCENARIO", "hold"}});
  ASSERT_NE(p->await("holding"), "") << p->output() << p->err_text();
  Replies& replies = Replies::get();
  ASSERT_EQ(vorn::PostOffice::post(to(*p), "TERMINATE.FIRST", "1"), 0);
  ASSERT_EQ(vorn::PostOffice::post(to(*p), "TERMINATE.SECOND", "2"), 0);
  ASSERT_EQ(vorn::PostOffice::post(to(*p), "SVC.GO", ""), 0);
  // Both ran in one pass; the later code is the one the loop leaves with.
  EXPECT_EQ(p->wait_exit(), 2) << p->output();
  std::string body;
  EXPECT_TRUE(replies.await(p->pid(), "%REPLY.ACK.TERMINATE.SECOND", &body));
  EXPECT_EQ(body, "twice Cleanup finished... calling exit");
  // A wait of 0 checks what has already arrived without waiting longer.
  EXPECT_FALSE(replies.await(p->pid(), "%REPLY.ACK.TERMINATE.FIRST", &body, 0));
  // A bus request's brackets carry the sender, here this test process's pid.
  EXPECT_NE(p->output().find("terminate [" + std::to_string(getpid())), std::string::npos);
}

// A 1-second interval writes the report without any STATS.WRITE.
TEST_F(Service2Bus, StatisticsTimerRewritesTheFileOnItsOwn) {
  const std::string stat = dir() + "/t.stat";
  auto p = run({"--Service", "ticker", "--stat", stat},
               {{"SVC_OWN_STATS", "1"}, {"SVC_STAT_INTERVAL", "1"}});
  ASSERT_NE(p->await("ready"), "");
  // 5000 ms leaves room for several timer periods.
  EXPECT_TRUE(file_gets(stat, "Module: ticker\nown counters here\n", 5000)) << read_file(stat);
  EXPECT_TRUE(file_gets(log_path(), "ticker setting stat timer to 1"));
  kill(p->pid(), SIGTERM);
  EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(Service2Bus, LoadedConfigFileIsExpandedAndReadAgainOnReopen) {
  const std::string base = m_dir.write("base.cfg", "HOST = \"h1\"\n");
  const std::string more = m_dir.write("more.cfg", "URL = \"http://%HOST%/x\"\n");
  // The child loads more.cfg itself; its %HOST% is expanded from base.cfg.
  auto p = run({"--config", base}, {{"SVC_LOAD_FILE", more}, {"SVC_CONFIG_KEY", "URL"}});
  EXPECT_EQ(p->await("loaded"), "loaded 0 http://h1/x") << p->output();
  m_dir.write("base.cfg", "HOST = \"h2\"\n");
  ASSERT_EQ(vorn::PostOffice::post(to(*p), "CONFIG.REOPEN", ""), 0);
  // The reopen reads both files again, so URL follows the new HOST.
  EXPECT_EQ(p->await("config_change"), "config_change http://h2/x");
  ASSERT_EQ(vorn::PostOffice::post(to(*p), "TERMINATE", ""), 0);
  EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(Service2Process, LogThatCannotBeOpenedRefusesTheStartWithTheOpenError) {
  // Neither the named file (no such directory) nor "<app>.log", which is a
  // directory here, can be opened for appending.
  std::filesystem::create_directories(m_dir.path() / "nolog.log");
  // "--log-append" asks for an append open, which both names fail.
  ServiceProcess p(dir(), {"-", "--Service", "nolog", "--log", "nodir/x.log", "--log-append"},
                   with_bus(Env()));
  EXPECT_EQ(p.wait_exit(), EISDIR) << p.output();
  // The frame prints "start 22" while the process exit status is EISDIR.
  EXPECT_NE(p.output().find("start 22\n"), std::string::npos) << p.output();
  EXPECT_NE(p.output().find("exit " + std::to_string(EISDIR) + "\n"), std::string::npos);
  // The stderr line names the path given with --log, followed by the errno.
  EXPECT_NE(p.err_text().find("opening nodir/x.log e:" + std::to_string(EISDIR)), std::string::npos)
      << p.err_text();
}

TEST_F(Service2Bus, ModuleCommandsEnableDisableAndClearByName) {
  const std::string stat = dir() + "/m.stat";
  // The "feed" scenario adds a second module, "feed", beside the service's own "mods".
  auto p = run({"--Service", "mods", "--stat", stat},
               {{"SVC_SCENARIO", "feed"}, {"SVC_OWN_STATS", "1"}});
  ASSERT_NE(p->await("ready"), "") << p->output() << p->err_text();
  // The ASSERT inside the lambda only ends the lambda, not the test, when a post fails.
  const auto post = [&](const char* subj, const char* body) {
    ASSERT_EQ(vorn::PostOffice::post(to(*p), subj, body), 0);
  };
  // Reports in order: the first with "feed" enabled by name, the second
  // after everything was disabled and "mods" alone enabled again.
  post("STATS.ENABLE", "feed");
  post("STATS.WRITE", "");
  EXPECT_TRUE(file_gets(stat, "Module: feed\nfeed counters\n")) << read_file(stat);
  EXPECT_NE(read_file(stat).find("Module: mods\n"), std::string::npos);
  post("STATS.CLEAR", "");
  EXPECT_NE(p->await("feed cleared"), "");
  post("STATS.DISABLE", "");
  post("STATS.ENABLE", "mods");
  // Emptied before the second report so only its modules are seen.
  ASSERT_EQ(0, truncate(stat.c_str(), 0));
  post("STATS.WRITE", "");
  EXPECT_TRUE(file_gets(stat, "Anything after this line is junk!!")) << read_file(stat);
  EXPECT_EQ(read_file(stat).find("Module: feed"), std::string::npos) << read_file(stat);
  EXPECT_NE(read_file(stat).find("Module: mods"), std::string::npos);
  post("TERMINATE", "");
  EXPECT_EQ(p->wait_exit(), 0);
  const std::string log = read_file(log_path());
  EXPECT_NE(log.find("Enabling statistics for: feed"), std::string::npos);
  EXPECT_NE(log.find("Disabling statistics for: ALL"), std::string::npos);
}

TEST_F(Service2Process, StatFileThatCannotBeOpenedFailsTheStartWithAVerifyLine) {
  // A directory named "<app>.stat" is in the way of the fallback name as well.
  std::filesystem::create_directories(m_dir.path() / "nostat.stat");
  auto p = run({"--Service", "nostat", "--stat", "nodir/x.stat"},
               {{"SVC_SCENARIO", "stop_after_failed_start"}});
  // The failed stat open decides the exit status.
  EXPECT_EQ(p->wait_exit(), EISDIR) << p->output();
  // After the failed start, cleanup still runs and stop returns 0.
  EXPECT_NE(p->output().find("start " + std::to_string(EISDIR) + "\ncleanup\nstop 0\n"),
            std::string::npos)
      << p->output();
  const std::string log = read_file(log_path());
  EXPECT_NE(log.find("opening stat e:" + std::to_string(EISDIR) + " verify failed {(err==0)}"),
            std::string::npos)
      << log;
  // The service must not report a successful initialization.
  EXPECT_EQ(log.find("initialized successfully"), std::string::npos);
}

TEST_F(Service2Process, LogAppendKeepsTheOldLinesOtherwiseTheyMoveToOld) {
  // The same steps with and without --log-append.
  for (bool append : {true, false}) {
    SCOPED_TRACE(append);
    // Both passes start from one old line in svc.log.
    m_dir.write("svc.log", "line of the previous run\n");
    // Removed so the .old check reflects only this pass.
    std::remove((log_path() + ".old").c_str());
    auto p = run(append ? std::vector<std::string>{"--log-append"} : std::vector<std::string>{});
    ASSERT_NE(p->await("ready"), "") << p->output() << p->err_text();
    kill(p->pid(), SIGTERM);
    EXPECT_EQ(p->wait_exit(), 0);
    const std::string log = read_file(log_path());
    // Appending keeps the old line at offset 0; otherwise the log starts fresh.
    EXPECT_EQ(log.find("line of the previous run") == 0, append) << log.substr(0, 200);
    EXPECT_NE(log.find("GOODBYE"), std::string::npos);
    // Without appending, the previous content moves to svc.log.old; .old was removed above, so
    // nothing is expected there when appending.
    EXPECT_EQ(read_file(log_path() + ".old"), append ? "" : "line of the previous run\n");
  }
}
