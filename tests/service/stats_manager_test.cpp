// Statistics registry: ids, report texts and order, removal during a report,
// the stat file and the adaptors.
#include <vorn/StatsManager.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using vorn::StatsManager;
using vorn::sys_time_t;

namespace {

// State for one registration, passed to the callbacks as their closure. prints and clears count
// the callback calls. remove_on_print, when set, lists ids to unsubscribe from inside the print
// callback.
struct Module {
  std::string lines;
  int prints = 0;
  int clears = 0;
  std::vector<unsigned int>* remove_on_print = nullptr;
};

// Writes the module's text, then "delta=" and the delta it was given. In the first test that delta
// is 30: one report at t - 30, then one at t.
void print_cb(unsigned int, std::ostream& os, sys_time_t, int delta, void* closure) {
  Module* m = static_cast<Module*>(closure);
  ++m->prints;
  os << m->lines << "delta=" << delta << "\n";
  if (m->remove_on_print) {
    for (unsigned int id : *m->remove_on_print) StatsManager::unsubscribe(id);
  }
}
void clear_cb(unsigned int, sys_time_t, void* closure) { ++static_cast<Module*>(closure)->clears; }

// The id is preset to 12345, so a subscribe that never writes it cannot pass the id checks by
// accident. A failed subscribe is recorded by EXPECT_EQ, and the value is still returned.
unsigned int add(const std::string& name, Module& m, bool enabled = true) {
  unsigned int id = 12345;
  EXPECT_EQ(StatsManager::subscribe(name, &print_cb, &clear_cb, &m, &id, enabled), 0);
  return id;
}

std::string report(sys_time_t t) {
  std::ostringstream os;
  StatsManager::print_stats(t, os);
  return os.str();
}

// Builds the report header's time stamp as mm/dd/yy hh:mm:ss in local time. tm_mon counts from 0,
// hence the +1, and tm_year % 100 gives the two-digit year.
std::string header_time(sys_time_t t) {
  struct tm tmv;
  localtime_r(&t, &tmv);
  char b[64];
  std::snprintf(b, sizeof b, "%02d/%02d/%02d %02d:%02d:%02d", tmv.tm_mon + 1, tmv.tm_mday,
                tmv.tm_year % 100, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  return b;
}

// kSep comes before each module's section, and kJunk closes every non-empty report.
const std::string kSep = "----------------------------------------\n";
const std::string kJunk = "   ----- Anything after this line is junk!! ----- \n";

// Every test starts and ends with no modules and no file, so the registry is
// fresh each time.
class StatsManagerTest : public ::testing::Test {
 protected:
  // Unsubscribing ids 0 to 63 removes every module these tests can have registered. The file is
  // closed first, so the next test starts on stdout with no modules.
  void TearDown() override {
    StatsManager::close();
    for (unsigned int id = 0; id < 64; ++id) StatsManager::unsubscribe(id);
  }
};

}  // namespace

// Trace: m1, m2 and m3 get ids 0, 1 and 2. Freeing 0 and then 2 leaves 2 as the most recently
// freed, so m4 gets 2 and m5 gets 0. Freeing an id twice, or an id that was never given, returns
// 22. The report lists m2, m4, m5 in the order they were registered, not by id.
TEST_F(StatsManagerTest, IdsAreReusedLastFreedFirstAndReportsFollowRegistration) {
  Module m1, m2, m3, m4, m5;
  EXPECT_EQ(add("m1", m1), 0u);
  EXPECT_EQ(add("m2", m2), 1u);
  EXPECT_EQ(add("m3", m3), 2u);
  EXPECT_EQ(StatsManager::unsubscribe(0), 0);
  EXPECT_EQ(StatsManager::unsubscribe(2), 0);
  EXPECT_EQ(StatsManager::unsubscribe(2), 22);
  EXPECT_EQ(StatsManager::unsubscribe(99), 22);
  EXPECT_EQ(add("m4", m4), 2u);
  EXPECT_EQ(add("m5", m5), 0u);
  StatsManager::set_application_name("feed");
  const sys_time_t t = std::time(nullptr);
  report(t - 30);  // sets the start of the next delta
  const std::string text = report(t);
  const std::string head =
      "feed:" + std::to_string(::getpid()) + " Statistics - " + header_time(t) + "[Delta:30]\n";
  EXPECT_EQ(text, head + kSep + "Module: m2\ndelta=30\n" + kSep + "Module: m4\ndelta=30\n" + kSep +
                      "Module: m5\ndelta=30\n" + kSep + kJunk);
}

TEST_F(StatsManagerTest, EnableAndDisableByName) {
  // disable("ALL") returns -1 while nothing is registered, and 0 once modules exist.
  // enable("same") turns on both modules of that name. Only enabled modules are printed or
  // cleared, which is why nothing is cleared until "other" is turned back on.
  EXPECT_EQ(StatsManager::disable("ALL"), -1);
  Module a, b, c;
  add("same", a, false);
  add("same", b, false);
  add("other", c);
  EXPECT_EQ(StatsManager::enable("same"), 0);
  EXPECT_EQ(StatsManager::enable("nope"), -1);
  report(std::time(nullptr));
  EXPECT_EQ(a.prints + b.prints + c.prints, 3);
  EXPECT_EQ(StatsManager::disable("ALL"), 0);
  EXPECT_EQ(report(std::time(nullptr)), "");
  StatsManager::clear_stats();
  EXPECT_EQ(a.clears + b.clears + c.clears, 0);
  StatsManager::enable("other");
  StatsManager::clear_stats();
  EXPECT_EQ(c.clears, 1);
}

// first's print unsubscribes second, which the pass has not reached yet. The pass must skip second
// entirely, not call into it.
TEST_F(StatsManagerTest, ACallbackMayRemoveModulesDuringAReport) {
  Module first, second;
  std::vector<unsigned int> victims;
  first.remove_on_print = &victims;
  add("first", first);
  victims.push_back(add("second", second));
  const std::string text = report(std::time(nullptr));
  EXPECT_NE(text.find("Module: first"), std::string::npos);
  EXPECT_EQ(text.find("Module: second"), std::string::npos);
  EXPECT_EQ(second.prints, 0);
}

// Removing the only module mid-report still ends the report with kJunk. After that, the registry
// is gone, so the next header starts with the default "?" name and "unknown". rfind(..., 0) tests
// for a prefix.
TEST_F(StatsManagerTest, RemovingTheLastModuleDuringAReportFinishesThePass) {
  Module only;
  std::vector<unsigned int> victims;
  only.remove_on_print = &victims;
  victims.push_back(add("only", only));
  StatsManager::set_application_name("named");
  const std::string text = report(std::time(nullptr));
  EXPECT_EQ(text.substr(text.size() - kJunk.size()), kJunk);
  // The registry went away afterwards: the name is back to its default.
  Module probe;
  add("probe", probe);
  EXPECT_EQ(report(std::time(nullptr)).rfind("?" + std::to_string(::getpid()) + "unknown", 0), 0u);
}

TEST_F(StatsManagerTest, StatFileIsRewrittenFromItsStart) {
  std::string dir = (std::filesystem::temp_directory_path() / "qrvqd_stats_XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
  ASSERT_NE(::mkdtemp(&dir[0]), nullptr);
  const std::string path = dir + "/s.stat";
  EXPECT_EQ(StatsManager::get_filename(), "stdout");
  EXPECT_EQ(StatsManager::open("stdout"), 0);
  EXPECT_EQ(StatsManager::get_filename(), "stdout");
  ASSERT_EQ(StatsManager::open(path), 0);
  // Opening the path that is already open returns 22, and the file name is unchanged.
  EXPECT_EQ(StatsManager::open(path), 22);
  EXPECT_EQ(StatsManager::get_filename(), path);
  Module m;
  // The long report goes first. The short one that follows overwrites it from the start of the
  // file without cutting it off, so the long report's tail remains after the short report's junk
  // line.
  m.lines = std::string(200, 'x') + "\n";
  const unsigned int id = add("long", m);
  StatsManager::print_stats(std::time(nullptr));
  StatsManager::unsubscribe(id);
  Module s;
  add("short", s);
  StatsManager::print_stats(std::time(nullptr));
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string content = ss.str();
  const size_t junk = content.find(kJunk);
  ASSERT_NE(junk, std::string::npos);
  EXPECT_NE(content.find("Module: short"), std::string::npos);
  EXPECT_GT(content.size(), junk + kJunk.size());  // the older report's tail
  // close switches reporting back to stdout.
  EXPECT_EQ(StatsManager::close(), 0);
  EXPECT_EQ(StatsManager::get_filename(), "stdout");
  std::remove(path.c_str());
  ::rmdir(dir.c_str());
}

TEST_F(StatsManagerTest, DefaultFileNameAndOpenFailure) {
  StatsManager::set_application_name("qrvqd_no_such_app");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string dir = (std::filesystem::temp_directory_path() / "qrvqd_stats_XXXXXX").string();
  ASSERT_NE(::mkdtemp(&dir[0]), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  // open("") builds stat/<application name>.stat relative to the working directory. Without the
  // stat directory it fails with ENOENT and stays on stdout.
  EXPECT_EQ(StatsManager::open(""), ENOENT);  // no "stat" directory
  EXPECT_EQ(StatsManager::get_filename(), "stdout");
  ASSERT_EQ(::mkdir("stat", 0700), 0);
  EXPECT_EQ(StatsManager::open(""), 0);
  EXPECT_EQ(StatsManager::get_filename(), "stat/qrvqd_no_such_app.stat");
  StatsManager::close();
  std::remove("stat/qrvqd_no_such_app.stat");
  ::rmdir("stat");
  // Moving back to the original directory keeps later tests' relative paths unaffected.
  ASSERT_EQ(::chdir(cwd), 0);
  ::rmdir(dir.c_str());
}

TEST_F(StatsManagerTest, CloseDuringAReportIsRefused) {
  std::string dir = (std::filesystem::temp_directory_path() / "qrvqd_stats_XXXXXX").string();
  ASSERT_NE(::mkdtemp(&dir[0]), nullptr);
  const std::string path = dir + "/s.stat";
  ASSERT_EQ(StatsManager::open(path), 0);
  // The value is static because the callbacks are plain function pointers and cannot capture
  // locals.
  static int close_result;
  struct Closer {
    static void print(unsigned int, std::ostream&, sys_time_t, int, void*) {
      close_result = StatsManager::close();
    }
    static void clear(unsigned int, sys_time_t, void*) {}
  };
  unsigned int id = 0;
  StatsManager::subscribe("closer", &Closer::print, &Closer::clear, nullptr, &id, true);
  StatsManager::print_stats(std::time(nullptr));
  // close called from inside a report returns 22, and the file stays open. Once nothing is
  // reporting, close succeeds.
  EXPECT_EQ(close_result, 22);
  EXPECT_EQ(StatsManager::get_filename(), path);
  StatsManager::unsubscribe(id);
  EXPECT_EQ(StatsManager::close(), 0);
  std::remove(path.c_str());
  ::rmdir(dir.c_str());
}

namespace {
class Counter : public vorn::StatsClient {
 public:
  // The base class registers this client under the given name, with the client enabled.
  explicit Counter(const std::string& name) : StatsClient(name, true) {}
  // Unregister before this part of the object goes: a report on another
  // thread could otherwise call into it while it is being destroyed.
  ~Counter() override { statsclient_cb.clear(); }
  void on_print_stats(std::ostream& os, sys_time_t, int) override {
    os << "count=" << m_count.load() << "\n";
  }
  void on_clear_stats(sys_time_t) override { m_count = 0; }
  // The value is atomic because a report on another thread may read it while the test writes it.
  std::atomic<int> m_count{0};
};
}  // namespace

// The client exists only inside the block. Once it is gone, the report is empty.
TEST_F(StatsManagerTest, ClientsRegisterForTheirLifetime) {
  {
    Counter c("counter");
    c.m_count = 7;
    EXPECT_NE(report(std::time(nullptr)).find("Module: counter\ncount=7\n"), std::string::npos);
    StatsManager::clear_stats();
    EXPECT_EQ(c.m_count.load(), 0);
  }
  EXPECT_EQ(report(std::time(nullptr)), "");
}

namespace {
// Registers once fully built, through the member-function adaptor.
class Hooked {
 public:
  // m_cb is given this and subscribes at the end of the constructor, after m_n is initialised.
  // m_cb is declared after m_n, so it is destroyed first.
  explicit Hooked(const std::string& name) : m_cb(this) {
    m_cb.subscribe(name, &Hooked::print, &Hooked::clear, true);
  }
  void print(std::ostream& os, sys_time_t, int) { os << "n=" << m_n.load() << "\n"; }
  void clear(sys_time_t) { m_n = 0; }
  std::atomic<int> m_n{0};

 private:
  StatsManager::StatCB<Hooked> m_cb;
};
}  // namespace

// One thread reports and clears without pause while three threads each build and drop 200 Hooked
// objects. When all are done, every one must have unregistered, which leaves the report empty.
TEST_F(StatsManagerTest, ReportsAndRegistrationsFromSeveralThreads) {
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    while (!stop) {
      report(std::time(nullptr));
      StatsManager::clear_stats();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        Hooked h("w" + std::to_string(t));
        h.m_n = i;
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  reporter.join();
  EXPECT_EQ(report(std::time(nullptr)), "");
}

// Callbacks may call the manager again: a clear or a report run from inside a
// print callback must not cut the outer report short.
TEST_F(StatsManagerTest, ANestedPassDoesNotEndTheOuterReport) {
  struct Nesting {
    // Runs a clear pass from inside a print callback of the outer report.
    static void clear_inside(unsigned int, std::ostream& os, sys_time_t, int, void*) {
      os << "clearing\n";
      StatsManager::clear_stats();
    }
    // The nested report calls this callback again. The static flag makes that inner call stop
    // after writing its line, so the nesting goes only one level deep.
    static void report_inside(unsigned int, std::ostream& os, sys_time_t t, int, void*) {
      static bool inside = false;
      os << "nested\n";
      if (inside) return;
      inside = true;
      std::ostringstream inner;
      StatsManager::print_stats(t, inner);
      inside = false;
    }
  };
  // Each callback is run as the first module. The outer report must still reach "after" and end
  // with kJunk.
  for (auto cb : {&Nesting::clear_inside, &Nesting::report_inside}) {
    Module first, after;
    unsigned int id_first = 0;
    ASSERT_EQ(StatsManager::subscribe("first", cb, &clear_cb, &first, &id_first, true), 0);
    const unsigned int id_after = add("after", after);
    const std::string text = report(std::time(nullptr));
    EXPECT_NE(text.find("Module: after"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - kJunk.size()), kJunk);
    StatsManager::unsubscribe(id_after);
    StatsManager::unsubscribe(id_first);
  }
}

// A nested pass that removes the module the outer pass visits next must not
// leave the outer pass on a freed entry.
TEST_F(StatsManagerTest, ANestedPassMayRemoveTheOuterPassesNextModule) {
  // The callbacks are captureless function pointers, so the data they use is static.
  static std::vector<unsigned int> victims;
  static Module victim_module;
  struct Nesting {
    static void clear_inside(unsigned int, std::ostream&, sys_time_t, int, void*) {
      StatsManager::clear_stats();
    }
    // It runs inside the clear pass started by first's print callback. It removes victim, the
    // module the outer report visits next. Clearing the list makes later calls do nothing.
    static void clear_removes(unsigned int, sys_time_t, void*) {
      for (unsigned int id : victims) StatsManager::unsubscribe(id);
      victims.clear();
    }
  };
  Module last;
  unsigned int id = 0;
  ASSERT_EQ(StatsManager::subscribe("first", &Nesting::clear_inside, &Nesting::clear_removes,
                                    nullptr, &id, true),
            0);
  victims.push_back(add("victim", victim_module));
  add("last", last);
  // The outer pass must skip the removed victim and still print last.
  const std::string text = report(std::time(nullptr));
  EXPECT_EQ(text.find("Module: victim"), std::string::npos) << text;
  EXPECT_NE(text.find("Module: last"), std::string::npos) << text;
}
