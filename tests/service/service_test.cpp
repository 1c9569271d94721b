// The first-generation service frame, run as the child program
// service_child with SVC_GEN=1: the command-line guard, one service per
// process lifetime, naming, default configuration files, start and stop,
// signals and the bus's termination request.
#include <gtest/gtest.h>

#include "run_loop.h"
#include "service_process.h"
#include "temp_dir.h"

#include <cstdio>

using svctest::Bus;
using svctest::read_file;
using svctest::Replies;
using svctest::ServiceProcess;

namespace {

// Environment handed to the child program, variable name to value; a map keeps each name once.
typedef std::map<std::string, std::string> Env;

// Sets SVC_GEN=1 so the child runs the first-generation frame, then merges in the bus's variables.
// insert never overwrites, so SVC_GEN and any value the test set win over a bus entry of the same
// name. The map is taken by value, so the caller's copy is unchanged.
Env gen1(Env e) {
  e["SVC_GEN"] = "1";
  for (const auto& kv : Bus::get().env()) e.insert(kv);
  return e;
}

// Waits until the file holds `text`; the file is written by another process.
bool file_has(const std::string& path, const std::string& text) {
  // Polls every 10 ms until the text shows up or the deadline passes. The result comes from one
  // more read after the loop, so text that lands just as the deadline passes still counts.
  for (const auto by = qrvqd_test::deadline();
       read_file(path).find(text) == std::string::npos && qrvqd_test::before(by);)
    usleep(10000);
  return read_file(path).find(text) != std::string::npos;
}

// Each test gets its own fresh temporary directory, passed to every child it starts. The log and
// stat files the tests check are read from under this directory.
class ServiceProcessTest : public testing::Test {
 protected:
  std::string dir() const { return m_dir.path().string(); }
  qrvqd_test::TempDir m_dir{"svc1"};
};

}  // namespace

// Each case starts the child with a bad setup and expects that exit status and standard-error
// text. In no case may the child print "second service constructed". log_text is carried along but
// not checked here.
TEST_F(ServiceProcessTest, FatalConstructionEndsWithItsStatus) {
  struct Case {
    const char* what;
    std::vector<std::string> words;
    Env env;
    int status;
    const char* err_text;  // on standard error ("" for none checked)
    const char* log_text;  // in log/app.log ("" for none checked)
  } cases[] = {
      {"no --service",
       {"./bin/app"},
       {},
       2,
       "Please don't start ./bin/app from the command line. You may smash logfiles!",
       ""},
      {"--Service without a value", {"./bin/app", "--Service"}, {}, 2, "You may smash", ""},
      {"second service after the first was destroyed",
       {"./bin/app", "--service"},
       {{"SVC_SCENARIO", "second_after_destroy"}, {"SVC_INIT_RC", "1"}},
       1,
       "Tried to create more than one Service",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SVC_SCENARIO and SVC_INIT_RC come from the case. They are merged under SVC_GEN and the bus
    // variables by gen1.
    ServiceProcess p(dir(), c.words, gen1(c.env));
    EXPECT_EQ(p.wait_exit(), c.status) << p.output() << p.err_text();
    // find("") returns 0, so a case with empty err_text always passes this check.
    EXPECT_NE(p.err_text().find(c.err_text), std::string::npos) << p.err_text();
    EXPECT_EQ(p.output().find("second service constructed"), std::string::npos);
  }
}

TEST_F(ServiceProcessTest, DefaultConfigFilesAreReadInOrderAndTheLaterWins) {
  // Both files set KEY. If the child reports "cfg", then cfg/app.cfg was read after etc/app.cfg
  // and overrode it. ONLY appears in one file and only shows that a key from the earlier file is
  // still loaded.
  m_dir.write("etc/app.cfg", "KEY = \"etc\"\nONLY = \"x\"\n");
  m_dir.write("cfg/app.cfg", "KEY = \"cfg\"\n");
  // Creating log/ is what makes the log appear at log/app.log. Tests that don't create it read the
  // log from the directory itself, as <name>.log.
  m_dir.write("log/.keep", "");
  ServiceProcess p(dir(), {"./bin/app", "--service"}, gen1({{"SVC_CONFIG_KEY", "KEY"}}));
  EXPECT_EQ(p.await("config"), "config cfg exists 1") << p.output() << p.err_text();
  // Waiting for "ready" makes sure the SIGTERM arrives after startup has finished, not during it.
  ASSERT_NE(p.await("ready"), "");
  kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0);
  const std::string log = read_file(dir() + "/log/app.log");
  EXPECT_LT(log.find("Opening config file: etc/app.cfg"),
            log.find("Opening config file: cfg/app.cfg"));
  EXPECT_NE(log.find("app[pid:" + std::to_string(p.pid()) + "] Initializing. Args:"),
            std::string::npos);
}

TEST_F(ServiceProcessTest, ServiceNameRenamesLogStatAndModule) {
  // The service name "renamed" names the log and stat files read below. none.cfg does not exist.
  ServiceProcess p(dir(), {"./bin/app", "--Service", "renamed", "--config", "none.cfg"},
                   gen1({{"SVC_CONFIG_KEY", "SYSTEM::HOSTNAME"}, {"SVC_SCENARIO", "start_twice"}}));
  const std::string cfg = p.await("config");
  // No file was read, yet the built-in keys make the configuration exist.
  EXPECT_EQ(cfg.substr(cfg.size() - 8), "exists 1") << cfg;
  EXPECT_NE(p.await("start again 22"), "") << p.output();
  // SIGINT is the signal whose number, 2, both standard error and the log must show.
  kill(p.pid(), SIGINT);
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_NE(p.err_text().find("got a signal 2\n"), std::string::npos) << p.err_text();
  const std::string log = read_file(dir() + "/renamed.log");
  for (const char* text :
       {"A Service can only be started once", "renamed start, setting stat timer to 30",
        "renamed recvd a termination signal: 2", "Service has been shutdown", "GOODBYE"})
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  EXPECT_EQ(access((dir() + "/renamed.stat").c_str(), F_OK), 0);
}

TEST_F(ServiceProcessTest, SignalEndsTheLoopSoStopRunsAndTheLogIsComplete) {
  m_dir.write("log/.keep", "");
  // In the stop_first scenario, stop is called before the loop starts, and the child reports it as
  // "early stop 22".
  ServiceProcess p(dir(), {"./bin/app", "--service"}, gen1({{"SVC_SCENARIO", "stop_first"}}));
  EXPECT_NE(p.await("early stop 22"), "") << p.output();
  ASSERT_NE(p.await("ready"), "") << p.output() << p.err_text();
  kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_NE(p.err_text().find("got a signal 15\n"), std::string::npos);
  // The three lines must be adjacent and in this order. The loop ends first, then stop runs, and
  // only then does the process exit.
  EXPECT_NE(p.output().find("post_main 0 0\nmain_loop 0 0\nstop 0\n"), std::string::npos)
      << p.output();
  const std::string log = read_file(dir() + "/log/app.log");
  EXPECT_LT(log.find("app is going down!!!"), log.find("GOODBYE")) << log;
}

TEST_F(ServiceProcessTest, TerminateToItselfEndsTheLoopAndIsAnswered) {
  // Bus tests need multicast. They are skipped, with the reason, where the bus could not be set
  // up.
  if (!Bus::get().unavailable.empty())
    GTEST_SKIP() << "multicast unavailable: " << Bus::get().unavailable;
  ServiceProcess p(dir(), {"./bin/app", "--Service", "selfie"},
                   gen1({{"SVC_SCENARIO", "terminate_self"}}));
  // In the terminate_self scenario, the service sends itself TERMINATE.NOW. The child exits with
  // 3, and the loop and stop both report that 3.
  EXPECT_EQ(p.wait_exit(), 3) << p.output();
  EXPECT_NE(p.output().find("main_loop 3 3\nstop 3\n"), std::string::npos) << p.output();
  EXPECT_NE(
      p.output().find("reply %REPLY.ACK.TERMINATE.NOW selfie Cleanup finished... calling exit"),
      std::string::npos)
      << p.output();
}

TEST_F(ServiceProcessTest, BusCommandsReachTheFirstGenerationService) {
  if (!Bus::get().unavailable.empty())
    GTEST_SKIP() << "multicast unavailable: " << Bus::get().unavailable;
  // The listener must exist before any command is posted. Otherwise the acknowledgement sent at
  // termination could be missed.
  Replies& replies = Replies::get();  // listening before anything is asked
  const std::string cfg = m_dir.write("a.cfg", "KEY = \"one\"\n");
  const std::string stat = dir() + "/a.stat";
  ServiceProcess p(dir(), {"./bin/app", "--Service", "old", "--config", cfg, "--stat", stat},
                   gen1({{"SVC_CONFIG_KEY", "KEY"}}));
  ASSERT_NE(p.await("ready"), "") << p.output() << p.err_text();
  // Commands are addressed to "<pid>:<service name>".
  const std::string to = std::to_string(p.pid()) + ":old";
  ASSERT_EQ(vorn::PostOffice::post(to, "STATS.WRITE", ""), 0);
  EXPECT_TRUE(file_has(stat, "Module: old\n")) << read_file(stat);
  m_dir.write("a.cfg", "KEY = \"two\"\n");
  ASSERT_EQ(vorn::PostOffice::post(to, "CONFIG.REOPEN", ""), 0);
  EXPECT_EQ(p.await("config_change"), "config_change two");
  // With the body "6x" the test expects exit status 6.
  ASSERT_EQ(vorn::PostOffice::post(to, "TERMINATE.NOW", "6x"), 0);
  EXPECT_EQ(p.wait_exit(), 6) << p.output();
  std::string body;
  // The acknowledgement is matched by the child's pid and reply subject. Its body carries the
  // service name.
  EXPECT_TRUE(replies.await(p.pid(), "%REPLY.ACK.TERMINATE.NOW", &body));
  EXPECT_EQ(body, "old Cleanup finished... calling exit");
  EXPECT_NE(read_file(dir() + "/old.log").find("old no stats, unsubscribing with StatsManager"),
            std::string::npos);
}

TEST_F(ServiceProcessTest, ConfigReopenKeepsTheActiveConfigurationWhenAFileCannotBeRead) {
  if (!Bus::get().unavailable.empty())
    GTEST_SKIP() << "multicast unavailable: " << Bus::get().unavailable;
  const std::string cfg = m_dir.write("k.cfg", "KEY = \"one\"\n");
  ServiceProcess p(dir(), {"./bin/app", "--Service", "keep", "--config", cfg},
                   gen1({{"SVC_CONFIG_KEY", "KEY"}}));
  ASSERT_NE(p.await("ready"), "") << p.output() << p.err_text();
  const std::string to = std::to_string(p.pid()) + ":keep";
  // Once the file is removed, the reopen below cannot read it. The value read earlier ("one") must
  // stay in force, and the log must record the error.
  ASSERT_EQ(std::remove(cfg.c_str()), 0);
  ASSERT_EQ(vorn::PostOffice::post(to, "CONFIG.REOPEN", ""), 0);
  EXPECT_EQ(p.await("config_change"), "config_change one");
  EXPECT_TRUE(file_has(dir() + "/keep.log", "Error reading config file: " + cfg));
  m_dir.write("k.cfg", "KEY = \"three\"\n");
  ASSERT_EQ(vorn::PostOffice::post(to, "CONFIG.REOPEN", ""), 0);
  // Waiting for the full line skips over the earlier "config_change one" line and waits for the
  // reread value.
  EXPECT_EQ(p.await("config_change three"), "config_change three") << p.output();
  // A plain TERMINATE, with no body, is expected to end the child with status 0.
  ASSERT_EQ(vorn::PostOffice::post(to, "TERMINATE", ""), 0);
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

TEST_F(ServiceProcessTest, ASecondSignalWhileTheLoopIsNotRunningEndsTheProcessAtOnce) {
  // In the hold scenario, the child stops before entering its loop and prints "holding".
  ServiceProcess p(dir(), {"./bin/app", "--service"}, gen1({{"SVC_SCENARIO", "hold"}}));
  ASSERT_NE(p.await("holding"), "") << p.output() << p.err_text();
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  // The first one is only noted: the loop is not running to act on it.
  for (const auto by = qrvqd_test::deadline();
       p.err_text().find("got a signal 15") == std::string::npos && qrvqd_test::before(by);)
    usleep(10000);
  // The second signal is sent only after the first has been noted. Sent sooner, both could arrive
  // before the first is handled, and the test would not exercise "second while not running".
  ASSERT_NE(p.err_text().find("got a signal 15\n"), std::string::npos);
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.output().find("main_loop"), std::string::npos) << p.output();
  const std::string err = p.err_text();
  const size_t first = err.find("got a signal 15\n");
  ASSERT_NE(first, std::string::npos);
  // Searching from first + 1 finds a second, separate note of the signal.
  EXPECT_NE(err.find("got a signal 15\n", first + 1), std::string::npos) << err;
}
