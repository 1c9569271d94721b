#include <OtpAuthenticator.h>

#include <vorn/Logger.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <rapidjson/document.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include <chrono>
#include <filesystem>
#include <limits>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <test_peer.h>
#include <vorn/HttpClient2.h>
#include <vorn/HttpResponse2.h>

namespace vorn {

// Reaches the authenticator's private steps and state.
class OtpAuthenticatorTestAccess {
 public:
  explicit OtpAuthenticatorTestAccess(OtpAuthenticator& a) : m_a(a) {}
  std::string generate(int64_t counter, int64_t& next, std::string& err) {
    return m_a.generate_otp(counter, next, err);
  }
  bool read_counter(std::string& key, int64_t& counter) {
    return m_a.read_counter_file(key, counter);
  }
  void counter_path(const std::string& p) { m_a.m_counter_filepath = p; }
  void key(const std::string& k) { m_a.m_key = k; }
  const std::string& user() const { return m_a.m_user; }
  const std::string& serial() const { return m_a.m_serial; }
  const std::string& session_id() const { return m_a.m_qrv_session_id; }
  const std::string& expiry() const { return m_a.m_otp_expire_datetime; }
  uint32_t timer_id() const { return m_a.m_otp_expire_timer_id; }
  std::string timers() {
    std::ostringstream os;
    m_a.m_timers.print_state(os);
    return os.str();
  }
  void renew(unsigned id) { m_a.renew_otp_session(id); }
  void remember_unsaved(int64_t counter) {
    m_a.remember_unsaved_counter(m_a.counter_file_id(), counter);
  }
  void forget_unsaved() { m_a.forget_unsaved_counter(m_a.counter_file_id()); }
  bool catch_up(int64_t& counter, std::string& error) {
    return m_a.catch_up_unsaved_counter(m_a.counter_file_id(), {}, counter, error);
  }

 private:
  OtpAuthenticator& m_a;
};

}  // namespace vorn

namespace {

namespace fs = std::filesystem;
using vorn::OtpAuthenticator;
using vorn::OtpAuthenticatorTestAccess;

const std::string kKey =
    "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
    "202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F";

// Why a key given is not stored in another user's file.
const char* const kOthersFile =
    "it is another user's file, which takes a key given only through a symbolic link the user "
    "made";

std::mutex g_log_mutex;
std::vector<std::string> g_log;
std::vector<std::string> g_errors;  // ERROR and worse
void capture(const vorn::Logger::Message* batch, size_t n) {
  std::lock_guard<std::mutex> g(g_log_mutex);
  for (size_t i = 0; i < n; ++i) {
    g_log.push_back(batch[i].m_msg);
    if (batch[i].m_level >= vorn::VORN_LOG_ERROR) g_errors.push_back(batch[i].m_msg);
  }
}

// ERROR lines that begin with `prefix`; the caller holds g_log_mutex.
long errors_starting(const std::string& prefix) {
  return std::count_if(g_errors.begin(), g_errors.end(),
                       [&prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

std::string expected_otp(const std::string& hex_key, int64_t counter) {
  std::string key;
  for (size_t i = 0; i + 1 < hex_key.size(); i += 2)
    key.push_back(static_cast<char>(std::stoi(hex_key.substr(i, 2), nullptr, 16)));
  unsigned char msg[8];
  for (int i = 0; i < 8; ++i)
    msg[i] = static_cast<unsigned char>(static_cast<uint64_t>(counter) >> (56 - 8 * i));
  unsigned char mac[64];
  unsigned int len = 0;
  HMAC(EVP_sha512(), key.data(), 64, msg, sizeof msg, mac, &len);
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(digits[mac[i] >> 4]);
    out.push_back(digits[mac[i] & 15]);
  }
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

void spit(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Asks the peer to answer the requests held under `name`.
void release(const std::string& host, const std::string& name) {
  vorn::HttpClient2 client;
  vorn::HttpResponse2 rsp;
  EXPECT_EQ(0, client.get("https://" + host + "/release/" + name, &rsp, 10));
}

// Polls `done` every 10 ms until it holds or `secs` have passed.
template <typename F>
bool wait_for(F done, int secs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The identity a test tries a file under: root reads and writes any file
// in any directory, which would hide what a user may not do, so a test run
// as root takes `nobody`.
struct UnprivilegedUser {
  uid_t uid;
  gid_t gid;
};
UnprivilegedUser unprivileged_user() {
  if (geteuid() != 0) return {geteuid(), getegid()};
  return {65534, 65534};
}

// Runs `body` as `user`; false when its credentials could not be taken.
// Root hands `body` to a thread of its own that drops to the user: the
// kernel keeps credentials per thread, and the raw calls change that
// thread's alone (the C library's would change every thread's).
bool run_as(const UnprivilegedUser& user, const std::function<void()>& body) {
  if (geteuid() == user.uid) {
    body();
    return true;
  }
  bool dropped = false;
  std::thread as_user([&] {
    const gid_t groups[] = {user.gid};
    dropped = syscall(SYS_setgroups, 1, groups) == 0 &&
              syscall(SYS_setresgid, user.gid, user.gid, user.gid) == 0 &&
              syscall(SYS_setresuid, user.uid, user.uid, user.uid) == 0 && geteuid() == user.uid;
    if (dropped) body();
  });
  as_user.join();
  return dropped;
}

// Adds the permission bits `bits` to `path` for the object's life.
class ExtraMode {
 public:
  ExtraMode(const std::string& path, fs::perms bits)
      : m_path(path), m_old(fs::status(path).permissions()) {
    fs::permissions(path, bits, fs::perm_options::add);
  }
  ~ExtraMode() { fs::permissions(m_path, m_old, fs::perm_options::replace); }
  ExtraMode(const ExtraMode&) = delete;
  ExtraMode& operator=(const ExtraMode&) = delete;

 private:
  std::string m_path;
  fs::perms m_old;
};

// For the object's life, every user reaches the directory `dir` and reads
// the CA file `ca`, which the HTTPS client opens at every handshake.
class ReachableByEveryUser {
 public:
  ReachableByEveryUser(const std::string& dir, const std::string& ca)
      : m_dir(dir, kReach), m_ca_dir(fs::path(ca).parent_path(), kReach), m_ca(ca, kRead) {}

 private:
  static constexpr fs::perms kReach = fs::perms::group_exec | fs::perms::others_exec;
  static constexpr fs::perms kRead = fs::perms::group_read | fs::perms::others_read;
  ExtraMode m_dir;
  ExtraMode m_ca_dir;
  ExtraMode m_ca;
};

// Makes the directory `dir`, the user's own and private to the user.
void make_private_directory(const std::string& dir, const UnprivilegedUser& user) {
  ASSERT_TRUE(fs::create_directory(dir)) << dir;
  ASSERT_EQ(0, chown(dir.c_str(), user.uid, user.gid)) << dir;
  ASSERT_EQ(0, chmod(dir.c_str(), 0700)) << dir;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The calls by which a process changes a file, its mode or its name: a
// crash may come before any of them.
const long kFileChangingCalls[] = {
    SYS_open,     SYS_openat,   SYS_creat,     SYS_write,  SYS_pwrite64,  SYS_writev, SYS_pwritev,
    SYS_pwritev2, SYS_truncate, SYS_ftruncate, SYS_fsync,  SYS_fdatasync, SYS_fchmod, SYS_fchmodat,
    SYS_rename,   SYS_renameat, SYS_renameat2, SYS_unlink, SYS_unlinkat,  SYS_link,   SYS_linkat};

// How a run of run_killed_at ended.
enum class Ending { KILLED, FINISHED, FAILED, UNTRACEABLE };

// Exit codes of a process of run_killed_at that could not be set up.
constexpr int kNotTraced = 3;
constexpr int kNoFilter = 4;

// Waits for news of the traced process `pid` until `deadline`: false when
// none came by then.
bool wait_for_news(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Runs `body` in a forked process that the kernel stops on its way into
// each call of kFileChangingCalls and that is killed at the `kill_at`-th of
// them (counted from 1), before the call is made, as a crash there would
// end it. FINISHED when `body` ran to its end before that and returned
// true; FAILED with `why` when it returned false, the process ended
// otherwise or still ran after a minute; UNTRACEABLE where the system lets
// no process be traced so. `on_sync`, where given, is called with the
// process and the descriptor of each fsync or fdatasync the process is let
// make, before it makes it.
Ending run_killed_at(int kill_at, const std::function<bool()>& body, std::string& why,
                     const std::function<void(pid_t, int)>& on_sync = nullptr) {
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (const long nr : kFileChangingCalls) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};

  const pid_t pid = fork();
  if (pid < 0) {
    why = "fork failed";
    return Ending::FAILED;
  }
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kNotTraced);
    raise(SIGSTOP);  // until the tracer has set its options
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
      _exit(kNoFilter);
    _exit(body() ? 0 : 1);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int calls = 0;
  for (;;) {
    int status = 0;
    if (!wait_for_news(pid, status, deadline)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      why = "the process still ran after a minute";
      return Ending::FAILED;
    }
    if (WIFEXITED(status)) {
      const int code = WEXITSTATUS(status);
      if (code == 0) return Ending::FINISHED;
      if (code == kNotTraced || code == kNoFilter) return Ending::UNTRACEABLE;
      why = "the store failed";
      return Ending::FAILED;
    }
    if (WIFSIGNALED(status)) {
      if (WTERMSIG(status) == SIGKILL && calls == kill_at) return Ending::KILLED;
      why = "the process ended by signal " + std::to_string(WTERMSIG(status));
      return Ending::FAILED;
    }
    int pass_on = WSTOPSIG(status);
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
      pass_on = 0;
      if (++calls == kill_at) {
        kill(pid, SIGKILL);
        continue;
      }
      user_regs_struct regs;
      if (on_sync && ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0 &&
          (regs.orig_rax == SYS_fsync || regs.orig_rax == SYS_fdatasync))
        on_sync(pid, static_cast<int>(regs.rdi));
    } else if (calls == 0 && WSTOPSIG(status) == SIGSTOP) {
      pass_on = 0;
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL);
    }
    ptrace(PTRACE_CONT, pid, nullptr, pass_on);
  }
}

// Lets no log line through for the object's life: a forked process then
// starts no log writer of its own, whose calls run_killed_at would catch.
class QuietLog {
 public:
  QuietLog() : m_old(vorn::Logger::log_level(vorn::VORN_LOG_NONE)) {}
  ~QuietLog() { vorn::Logger::log_level(m_old); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  vorn::LogLevel m_old;
};

class OtpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pki = &testpeer::process_pki();
    s_pki->make_server_cert("otp", "DNS:localhost,IP:127.0.0.1");
    s_peer = new testpeer::HttpPeer(s_pki->cert("otp"), s_pki->key("otp"));
  }
  static void TearDownTestSuite() { delete s_peer; }
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qrvqd-otp-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
    m_dir = tmpl;
    m_otp_dir = m_dir;
    {
      std::lock_guard<std::mutex> g(g_log_mutex);
      g_log.clear();
      g_errors.clear();
    }
    m_old_sink = vorn::Logger::set_log_sink(capture);
    m_key_id = "key" + std::to_string(m_serial++);
  }
  void TearDown() override {
    vorn::Logger::set_log_sink(m_old_sink);
    fs::remove_all(m_dir);
  }

  OtpAuthenticator::ConnectionInfo info(const std::string& counter = "10") const {
    OtpAuthenticator::ConnectionInfo i;
    i.user = "alice";
    i.serial = "77";
    i.device_id = m_key_id;
    i.key = kKey;
    i.counter = counter;
    i.counter_filepath = m_otp_dir;
    i.session_filepath = m_otp_dir;
    i.machine_account = true;
    return i;
  }
  std::string counter_file() const { return m_otp_dir + "/" + m_key_id + ".data"; }
  // What follows an error about values that were given and stored in the counter file.
  std::string stored_hint() const {
    return "; the key and counter given were stored in the counter file " + counter_file() +
           ", whose values later log-ins use instead of the ones given; force_input = true "
           "replaces them with the given ones";
  }
  std::string session_file() const { return m_otp_dir + "/" + m_key_id + "-Session.data"; }
  std::string host() const { return "localhost:" + std::to_string(s_peer->port()); }

  // Requests the peer has seen on `path`, as (body, headers) JSON objects.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> seen(
      const std::string& path) {
    vorn::HttpClient2 client;
    vorn::HttpResponse2 rsp;
    EXPECT_EQ(0, client.get("https://" + host() + "/requests", &rsp, 30));
    const std::string text(reinterpret_cast<const char*>(rsp.body().data()), rsp.body().size());
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> out;
    for (const auto& r : doc.GetArray()) {
      if (path != r["path"].GetString()) continue;
      std::vector<std::pair<std::string, std::string>> headers;
      for (const auto& h : r["headers"].GetArray())
        headers.emplace_back(h[0].GetString(), h[1].GetString());
      out.emplace_back(r["body"].GetString(), headers);
    }
    return out;
  }

  bool login(OtpAuthenticator& a, const std::string& scenario, std::string& error) {
    a.set_otp_endpoints(host(), "/otp/" + scenario + "/" + m_key_id, "X-Qrv-Auth-Token");
    return a.authenticate(error, [](const std::string&) {});
  }

  // As `user`, gives the key with `counter` (forced or not) and logs in
  // through the peer's good answer; `ok` and `error` tell how the log-in
  // went. False where the test cannot take that user's credentials.
  bool give_key_and_log_in_as(const UnprivilegedUser& user, const std::string& counter, bool force,
                              bool& ok, std::string& error) {
    return run_as(user, [&] {
      OtpAuthenticator a;
      a.set_connection_info(info(counter), force);
      ok = login(a, "ok", error);
    });
  }

  // Forgets the ERROR lines seen so far, so that a row counts its own.
  static void forget_errors() {
    std::lock_guard<std::mutex> g(g_log_mutex);
    g_errors.clear();
  }

  // Logs `a` in through an answer held by the peer; while the password is
  // on its way, a directory takes the counter file's place, so the file
  // cannot take the next counter when the answer comes. The directory is
  // removed afterwards: there is no counter file then.
  void login_while_the_counter_file_cannot_be_stored(OtpAuthenticator& a, const std::string& hold) {
    a.set_otp_endpoints(host(), "/otp/held/" + hold, "X-Qrv-Auth-Token");
    std::string error;
    auto answered = std::async(std::launch::async,
                               [&] { return a.authenticate(error, [](const std::string&) {}); });
    ASSERT_TRUE(wait_for([&] { return seen("/otp/held/" + hold).size() == 1; }, 20));
    fs::remove(counter_file());
    fs::create_directory(counter_file());
    release(host(), hold);
    ASSERT_TRUE(answered.get()) << error;
    fs::remove(counter_file());
  }

  // After login_while_the_counter_file_cannot_be_stored with `hold`: `a`
  // takes the credentials `again` and logs in through the same answers,
  // which must not see the first login's password a second time.
  void log_in_again_without_a_password_twice(OtpAuthenticator& a, const std::string& hold,
                                             const OtpAuthenticator::ConnectionInfo& again) {
    a.set_connection_info(again, false);
    a.set_otp_endpoints(host(), "/otp/held/" + hold, "X-Qrv-Auth-Token");
    std::string error;
    EXPECT_TRUE(a.authenticate(error, [](const std::string&) {})) << error;
    const auto reqs = seen("/otp/held/" + hold);
    ASSERT_EQ(2u, reqs.size());
    EXPECT_NE(reqs[0].first, reqs[1].first) << "the second login repeats the first one's password";
  }

  // Runs `body` twice, each time under a key id of its own, with the
  // counter file, holding counter 30, in a directory of its own and a second
  // name for it in another: a symbolic link, then a hard link. `dirs` are
  // the two directories, the file's first.
  void with_a_counter_file_of_two_names(
      const std::function<void(bool symbolic, const std::vector<std::string>& dirs)>& body) {
    const std::string base = m_key_id;
    for (const bool symbolic : {true, false}) {
      SCOPED_TRACE(symbolic ? "a symbolic link" : "a hard link");
      m_key_id = base + (symbolic ? "-symbolic" : "-hard");
      const std::vector<std::string> dirs = {m_dir + "/" + m_key_id + "-file",
                                             m_dir + "/" + m_key_id + "-link"};
      for (const auto& dir : dirs) ASSERT_TRUE(fs::create_directory(dir)) << dir;
      const std::string file = dirs[0] + "/" + m_key_id + ".data";
      const std::string link = dirs[1] + "/" + m_key_id + ".data";
      spit(file, kKey + "\n30");
      if (symbolic) {
        fs::create_symlink(file, link);
      } else {
        fs::create_hard_link(file, link);
      }
      body(symbolic, dirs);
      if (HasFatalFailure()) return;
    }
  }

  std::vector<std::string> log_lines() {
    std::lock_guard<std::mutex> g(g_log_mutex);
    return g_log;
  }

  static testpeer::TestPki* s_pki;
  static testpeer::HttpPeer* s_peer;
  static int m_serial;
  std::string m_dir;
  std::string m_otp_dir;  // the directory of the counter file, as the credentials name it
  std::string m_key_id;
  vorn::Logger::LoggingFunction m_old_sink = nullptr;
};
testpeer::TestPki* OtpTest::s_pki = nullptr;
testpeer::HttpPeer* OtpTest::s_peer = nullptr;
int OtpTest::m_serial = 0;

TEST_F(OtpTest, PasswordIsHmacSha512OfTheBigEndianCounter) {
  OtpAuthenticator a;
  OtpAuthenticatorTestAccess t(a);
  t.key(kKey);
  for (int64_t counter : {int64_t(0), int64_t(1), int64_t(-1), int64_t(0x0102030405060708)}) {
    int64_t next = 0;
    std::string err;
    const std::string otp = t.generate(counter, next, err);
    EXPECT_EQ(expected_otp(kKey, counter), otp) << counter;
    EXPECT_EQ(128u, otp.size());
    EXPECT_EQ(counter + 1, next);
  }
}

TEST_F(OtpTest, KeyShorterThan64BytesIsAnError) {
  OtpAuthenticator a;
  OtpAuthenticatorTestAccess t(a);
  t.key(kKey.substr(0, 126));
  int64_t next = 5;
  std::string err;
  EXPECT_EQ("", t.generate(3, next, err));
  EXPECT_EQ("OTP key is shorter than 64 bytes", err);
  EXPECT_EQ(5, next);
}

TEST_F(OtpTest, CounterFileFormats) {
  struct Case {
    const char* content;
    bool valid;
    const char* key;
    int64_t counter;
  } cases[] = {
      {"ABCD\r\n42", true, "ABCD", 42}, {"ABCD\n42\n", true, "ABCD", 42},
      {"ABCD\n-7", true, "ABCD", -7},   {"ABCD\n", false, "", 0},
      {"ABCD", false, "", 0},           {"\n42", false, "", 0},
      {"ABCD\nxyz", false, "ABCD", 0},  // a counter that is not a number is refused, never read as
                                        // 0
  };
  for (const auto& c : cases) {
    OtpAuthenticator a;
    OtpAuthenticatorTestAccess t(a);
    const std::string path = m_dir + "/case.data";
    spit(path, c.content);
    t.counter_path(path);
    std::string key;
    int64_t counter = 0;
    EXPECT_EQ(c.valid, t.read_counter(key, counter)) << c.content;
    if (c.valid) {
      EXPECT_EQ(c.key, key);
      EXPECT_EQ(c.counter, counter);
    }
  }
  OtpAuthenticator a;
  OtpAuthenticatorTestAccess t(a);
  t.counter_path(m_dir + "/missing.data");
  std::string key;
  int64_t counter;
  EXPECT_FALSE(t.read_counter(key, counter));
}

TEST_F(OtpTest, CredentialsAreWrittenPrivatelyAndAnExistingFileWins) {
  OtpAuthenticator a;
  a.set_connection_info(info("10"), false);
  EXPECT_EQ(kKey + "\n10", slurp(counter_file()));
  struct stat st;
  ASSERT_EQ(0, stat(counter_file().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  OtpAuthenticator b;
  b.set_connection_info(info("99"), false);  // the file's counter is kept
  EXPECT_EQ(kKey + "\n10", slurp(counter_file()));

  OtpAuthenticator c;
  c.set_connection_info(info("99"), true);
  EXPECT_EQ(kKey + "\n99", slurp(counter_file()));
  // No temporary files are left behind.
  EXPECT_EQ(1, std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()));
}

// A counter file that cannot be read is an ERROR that names it, a missing
// one included; a first run then stores the values given and logs in without
// another, in place of a file too large or one the user may not read too.
// Only force_input, which does not read the file, logs nothing.
TEST_F(OtpTest, ACounterFileThatCannotBeReadIsLoggedAMissingOneIncluded) {
  struct Case {
    const char* what;
    bool directory;  // a directory in the counter file's place
    bool force_input;
    const char* cause;    // nullptr: no ERROR
    std::string content;  // of a file in the counter file's place; empty: none
    bool not_the_users;   // the file is one the user may not read
  } cases[] = {
      {"missing", false, false, "No such file or directory", "", false},
      {"a directory", true, false, "Is a directory", "", false},
      {"missing, force_input", false, true, nullptr, "", false},
      {"over 64 KiB", false, false, "File too large", std::string(70000, '7'), false},
      {"not the user's to read", false, false, "Permission denied", kKey + "\n500", true},
  };
  const UnprivilegedUser user = unprivileged_user();
  const UnprivilegedUser self = {geteuid(), getegid()};
  ReachableByEveryUser reach(m_dir, s_pki->ca());
  const char* not_run = nullptr;  // a case whose user's credentials could not be taken
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_key_id = "unread-" + std::to_string(&c - cases);
    m_otp_dir = m_dir;
    if (c.not_the_users) {
      m_otp_dir = m_dir + "/" + m_key_id;
      ASSERT_NO_FATAL_FAILURE(make_private_directory(m_otp_dir, user));
    }
    if (c.directory) fs::create_directory(counter_file());
    if (!c.content.empty()) spit(counter_file(), c.content);
    // Root's file, in the user's directory; a user who is not root runs the
    // case as itself, and may not read its own file of mode 0.
    if (c.not_the_users) {
      ASSERT_EQ(0, chmod(counter_file().c_str(), user.uid == self.uid ? 0 : 0600));
    }
    forget_errors();
    bool ok = false;
    std::string error;
    if (!run_as(c.not_the_users ? user : self, [&] {
          OtpAuthenticator a;
          a.set_connection_info(info("10"), c.force_input);
          ok = login(a, "ok", error);
        })) {
      not_run = c.what;
      continue;
    }
    EXPECT_EQ(!c.directory, ok) << error;
    // The values given replaced whatever was there, and the login advanced them.
    if (!c.directory) {
      EXPECT_EQ(kKey + "\n11", slurp(counter_file()));
    }
    std::lock_guard<std::mutex> g(g_log_mutex);
    if (c.cause == nullptr) {
      EXPECT_TRUE(g_errors.empty()) << g_errors.front();
      continue;
    }
    ASSERT_FALSE(g_errors.empty());
    EXPECT_EQ("Unable to read OTP counter file " + counter_file() + ": " + c.cause,
              g_errors.front());
    if (c.directory) {
      // Nor can the values given be stored in its place.
      ASSERT_LE(2u, g_errors.size());
      EXPECT_EQ(0u,
                g_errors[1].rfind(
                    "Unable to write to counter file " + counter_file() + ": Is a directory", 0))
          << g_errors[1];
    } else {
      EXPECT_EQ(1u, g_errors.size()) << g_errors.back();
    }
  }

  // A counter file gone before the login: each attempt says so.
  m_key_id = "unread-late";
  m_otp_dir = m_dir;
  OtpAuthenticator a;
  a.set_connection_info(info("10"), false);
  fs::remove(counter_file());
  {
    std::lock_guard<std::mutex> g(g_log_mutex);
    g_log.clear();
  }
  std::string error;
  EXPECT_FALSE(login(a, "ok", error));
  const std::vector<std::string> lines = log_lines();
  EXPECT_EQ(5, std::count(lines.begin(), lines.end(),
                          "Unable to read OTP counter file " + counter_file() +
                              ": No such file or directory"));
  EXPECT_TRUE(seen("/otp/ok/" + m_key_id).empty());
  if (not_run != nullptr) {
    GTEST_SKIP() << "not run, as the credentials of uid " << user.uid
                 << " cannot be taken: " << not_run;
  }
}

TEST_F(OtpTest, BadCounterArgumentsAreErrorsNotZero) {
  for (const char* bad : {" 1", "1a", "", "+", "99999999999999999999"}) {
    fs::remove(counter_file());
    OtpAuthenticator a;
    a.set_connection_info(info(bad), false);
    EXPECT_FALSE(fs::exists(counter_file())) << bad;
    std::string error;
    EXPECT_FALSE(login(a, "ok", error));
    EXPECT_EQ(std::string(bad) + " is not a valid counter value", error);
  }
  EXPECT_TRUE(seen("/otp/ok/" + m_key_id).empty());
}

// The key and the counter are given side by side: a key given in the
// counter's place is refused without its text reaching the error or the log.
TEST_F(OtpTest, AKeyGivenAsTheCounterNeverReachesTheLog) {
  for (const std::string& bad : {kKey, "1" + std::string(127, '0')}) {
    OtpAuthenticator a;
    a.set_connection_info(info(bad), true);
    std::string error;
    EXPECT_FALSE(login(a, "ok", error));
    EXPECT_NE(std::string::npos, error.find("is not a valid counter value")) << error;
    EXPECT_NE(std::string::npos, error.find("128 characters")) << error;
    EXPECT_EQ(std::string::npos, error.find(bad.substr(0, 32))) << error;
    for (const auto& line : log_lines()) {
      EXPECT_EQ(std::string::npos, line.find(bad.substr(0, 32))) << line;
    }
  }
  EXPECT_TRUE(seen("/otp/ok/" + m_key_id).empty());
}

TEST_F(OtpTest, KeyIdsThatNameOtherPathsAreRefused) {
  for (const char* bad : {"../escape", "a/b", ".."}) {
    OtpAuthenticator a;
    auto i = info("1");
    i.device_id = bad;
    a.set_connection_info(i, true);
    std::string error;
    EXPECT_FALSE(a.authenticate(error, [](const std::string&) {}));
    EXPECT_NE(std::string::npos, error.find("Invalid key id")) << error;
  }
  EXPECT_EQ(0, std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()));
  EXPECT_FALSE(fs::exists(fs::path(m_dir).parent_path() / "escape.data"));
}

TEST_F(OtpTest, UserTextMaySupplyTheSerial) {
  struct Case {
    const char* user;
    const char* serial;
    const char* want_user;
    const char* want_serial;
  } cases[] = {
      {"bob-77", "99", "bob", "77"},
      {"bob-77-x", "99", "bob", "77-x"},
      {"bob", "99", "bob", "99"},
  };
  for (const auto& c : cases) {
    OtpAuthenticator a;
    OtpAuthenticatorTestAccess t(a);
    auto i = info("1");
    i.user = c.user;
    i.serial = c.serial;
    a.set_connection_info(i, true);
    EXPECT_EQ(c.want_user, t.user());
    EXPECT_EQ(c.want_serial, t.serial());
  }
}

TEST_F(OtpTest, SuccessfulLoginStoresSessionAndAdvancesCounter) {
  OtpAuthenticator a;
  OtpAuthenticatorTestAccess t(a);
  a.set_connection_info(info("10"), false);
  std::string error;
  ASSERT_TRUE(login(a, "ok", error)) << error;
  EXPECT_EQ("tok-123", a.otp_auth_token());
  EXPECT_EQ("sess-9", t.session_id());
  EXPECT_EQ(kKey + "\n11", slurp(counter_file()));
  EXPECT_EQ("tok-123\nsess-9\n" + t.expiry(), slurp(session_file()));
  struct stat st;
  ASSERT_EQ(0, stat(session_file().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_NE(0xFFFFFFFFu, t.timer_id());

  const auto reqs = seen("/otp/ok/" + m_key_id);
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("{\"username\":\"alice\",\"serial\":\"77\",\"otp\":\"" + expected_otp(kKey, 10) +
                "\",\"keyId\":\"" + m_key_id + "\"}",
            reqs[0].first);

  // A second login replaces the renewal timer instead of adding another.
  ASSERT_TRUE(login(a, "ok", error)) << error;
  const std::string timers = t.timers();
  EXPECT_EQ(1, std::count(timers.begin(), timers.end(), '|')) << timers;
}

TEST_F(OtpTest, LoginBodyEscapesItsValues) {
  OtpAuthenticator a;
  auto i = info("1");
  i.user = "al\"ice";
  a.set_connection_info(i, true);
  std::string error;
  ASSERT_TRUE(login(a, "ok", error)) << error;
  const auto reqs = seen("/otp/ok/" + m_key_id);
  ASSERT_EQ(1u, reqs.size());
  rapidjson::Document body;
  body.Parse(reqs[0].first.c_str());
  ASSERT_TRUE(body.IsObject()) << reqs[0].first;
  EXPECT_STREQ("al\"ice", body["username"].GetString());
}

TEST_F(OtpTest, ServerErrorRepeatsTheSamePassword) {
  OtpAuthenticator a;
  a.set_connection_info(info("20"), false);
  std::string error;
  ASSERT_TRUE(login(a, "500then200", error)) << error;
  const auto reqs = seen("/otp/500then200/" + m_key_id);
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ(reqs[0].first, reqs[1].first);
  EXPECT_EQ(kKey + "\n21", slurp(counter_file()));
}

TEST_F(OtpTest, FailedLoginsAndTheirTexts) {
  struct Case {
    const char* scenario;
    const char* error;
    int64_t counter_after;  // from 30, after five attempts
    size_t requests;
    bool names_stored_values;  // a refusal says where the values given were stored
  } cases[] = {
      {"401", "OTP authentication failed", 35, 5, true},
      {"403", "Unexpected status 403", 35, 5, false},
      {"302", "Unexpected status 302", 35, 5, false},
      {"500", "OTP auth server internal error", 30, 5, false},
      {"expired", "OTP Authentication failed", 35, 5, false},
      {"nosession", "OTP Authentication failed", 35, 5, false},
      {"notoken", "OTP Authentication failed", 35, 5, false},
  };
  for (const auto& c : cases) {
    m_key_id = std::string("fail-") + c.scenario;
    {
      std::lock_guard<std::mutex> g(g_log_mutex);
      g_log.clear();
    }
    OtpAuthenticator a;
    a.set_connection_info(info("30"), true);
    std::string error;
    EXPECT_FALSE(login(a, c.scenario, error)) << c.scenario;
    // Whatever failed, the fifth failure ends with the same words.
    std::vector<std::string> closing;
    for (const auto& line : log_lines()) {
      if (line.rfind("OTP authentication failed 5 times", 0) == 0) closing.push_back(line);
    }
    ASSERT_EQ(1u, closing.size()) << c.scenario;
    EXPECT_EQ(0u, closing[0].rfind("OTP authentication failed 5 times, please check your "
                                   "credential or re-sync the OTP key and counter",
                                   0))
        << closing[0];
    EXPECT_EQ(c.error + (c.names_stored_values ? stored_hint() : ""), error) << c.scenario;
    EXPECT_EQ(kKey + "\n" + std::to_string(c.counter_after), slurp(counter_file())) << c.scenario;
    EXPECT_EQ(c.requests, seen("/otp/" + std::string(c.scenario) + "/" + m_key_id).size())
        << c.scenario;
  }
}

// The counter file can be read but not replaced: the name of the file that
// replaces it (the name and six more characters) is too long. Had a password
// gone out, its counter would live in this authenticator's memory only, and
// the next consumer or process would read the file and send that password
// again. No login sends one, and each says why.
TEST_F(OtpTest, NoPasswordIsSentWhileTheCounterFileCannotBeReplaced) {
  struct Case {
    const char* scenario;
    char key_id_letter;  // no hex digit: the key id never reads as a key
  } cases[] = {{"401", 'q'}, {"403", 'r'}, {"ok", 'p'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    m_key_id = std::string(246, c.key_id_letter);
    spit(counter_file(), kKey + "\n30");
    ASSERT_EQ(kKey + "\n30", slurp(counter_file()));
    const std::string why = "Unable to write OTP counter file " + counter_file() +
                            ": File name too long; no password is sent while the counter file "
                            "cannot take the next counter";
    std::string error;
    OtpAuthenticator a;
    a.set_connection_info(info("30"), false);
    EXPECT_FALSE(login(a, c.scenario, error));
    EXPECT_EQ(why, error);
    // The consumer gives the credentials again before every login.
    a.set_connection_info(info("30"), false);
    EXPECT_FALSE(login(a, c.scenario, error));
    EXPECT_EQ(why, error);
    OtpAuthenticator next;  // the next consumer, or the next process
    next.set_connection_info(info("30"), false);
    EXPECT_FALSE(login(next, c.scenario, error));
    EXPECT_EQ(why, error);
    EXPECT_TRUE(seen("/otp/" + std::string(c.scenario) + "/" + m_key_id).empty());
    EXPECT_EQ(kKey + "\n30", slurp(counter_file()));
  }
}

// The counter file could not take the next counter when the service
// accepted a login; it can by the next login. That login stores the counter
// the file missed and sends its password, never the one the service has seen.
TEST_F(OtpTest, ACounterTheFileMissedIsStoredAndUsedByTheNextLogin) {
  const std::string hold = "held-" + m_key_id;
  OtpAuthenticator a;
  a.set_connection_info(info("30"), false);
  ASSERT_NO_FATAL_FAILURE(login_while_the_counter_file_cannot_be_stored(a, hold));
  bool told = false;
  for (const auto& line : log_lines())
    told |= line.rfind("Unable to write OTP counter file " + counter_file(), 0) == 0;
  EXPECT_TRUE(told);

  // The file is back as it was before the login: it offers counter 30 again.
  spit(counter_file(), kKey + "\n30");
  ASSERT_NO_FATAL_FAILURE(log_in_again_without_a_password_twice(a, hold, info("30")));
  const auto reqs = seen("/otp/held/" + hold);
  EXPECT_NE(std::string::npos, reqs[1].first.find(expected_otp(kKey, 31))) << reqs[1].first;
  EXPECT_EQ(kKey + "\n32", slurp(counter_file()));
}

TEST_F(OtpTest, UnreachableServiceLeavesTheCounter) {
  OtpAuthenticator a;
  a.set_connection_info(info("40"), false);
  testpeer::RefusedPort refused;
  a.set_otp_endpoints("127.0.0.1:" + std::to_string(refused.port()), "/otp", "X-Qrv-Auth-Token");
  std::string error;
  EXPECT_FALSE(a.authenticate(error, [](const std::string&) {}));
  EXPECT_EQ("Error receiving response from OTP auth server", error);
  EXPECT_EQ(kKey + "\n40", slurp(counter_file()));
}

// Puts the process's CA file (the one CURLOPT_CAINFO names) into a broken
// state for the object's life, and back as it was afterwards.
class BrokenCaFile {
 public:
  enum Kind { NONE, MISSING, UNREADABLE, NOT_PEM };
  BrokenCaFile(const std::string& path, Kind kind) : m_path(path), m_saved(path + ".saved") {
    if (kind == NONE) return;
    fs::rename(m_path, m_saved);
    m_moved = true;
    if (kind == UNREADABLE) {
      if (geteuid() == 0) {
        // Root reads a file whatever its mode; a directory cannot be read as one.
        fs::create_directory(m_path);
      } else {
        fs::copy_file(m_saved, m_path);
        chmod(m_path.c_str(), 0);
      }
    } else if (kind == NOT_PEM) {
      spit(m_path, "not a certificate\n");
    }
  }
  ~BrokenCaFile() {
    if (!m_moved) return;
    fs::remove_all(m_path);
    fs::rename(m_saved, m_path);
  }
  BrokenCaFile(const BrokenCaFile&) = delete;
  BrokenCaFile& operator=(const BrokenCaFile&) = delete;

 private:
  std::string m_path;
  std::string m_saved;
  bool m_moved = false;
};

// A loopback port that answers every connection with a plain HTTP error,
// whatever it is sent, and closes it: an HTTPS client's handshake fails on it.
class PlainHttpPort {
 public:
  PlainHttpPort()
      : m_thread([this] {
          static const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
          for (;;) {
            const int c = accept(m_listener.fd(), nullptr, nullptr);
            if (c < 0) {
              if (errno == EINTR) continue;
              return;  // the listening socket was shut down
            }
            (void)!send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
            close(c);
          }
        }) {}
  ~PlainHttpPort() {
    shutdown(m_listener.fd(), SHUT_RDWR);
    m_thread.join();
  }
  PlainHttpPort(const PlainHttpPort&) = delete;
  PlainHttpPort& operator=(const PlainHttpPort&) = delete;
  int port() const { return m_listener.port(); }

 private:
  testpeer::SilentPort m_listener;  // listens; this object answers
  std::thread m_thread;
};

TEST_F(OtpTest, TlsFailuresNameTheirCauseAndAreNotToldAsARefusal) {
  // A server certificate for the right host, signed by a CA of the same name
  // that the client does not trust.
  testpeer::TestPki other_pki;
  other_pki.make_server_cert("otp", "DNS:localhost,IP:127.0.0.1");
  testpeer::HttpPeer untrusted(other_pki.cert("otp"), other_pki.key("otp"));
  PlainHttpPort plain;

  const std::string ca_unreadable =
      "Error receiving response from OTP auth server: the CA file cannot be read (curl 77, "
      "CURLE_SSL_CACERT_BADFILE); the environment variable CURLOPT_CAINFO must name a readable "
      "PEM file";
  const std::string not_verified =
      "Error receiving response from OTP auth server: the service's certificate failed "
      "verification (curl 60, CURLE_PEER_FAILED_VERIFICATION)";
  const std::string no_handshake =
      "Error receiving response from OTP auth server: the TLS handshake with the service failed "
      "(curl 35, CURLE_SSL_CONNECT_ERROR)";
  const std::string advice = "please check your credential or re-sync the OTP key and counter";
  struct Case {
    const char* name;
    BrokenCaFile::Kind ca;
    int port;  // 0: the trusted peer
    const char* scenario;
    std::string error_begins;
    bool names_ca_path;  // libcurl's detail names the CA file
    int64_t counter_after;
    bool refused;  // the service turned the credentials down
  } cases[] = {
      {"missing CA file", BrokenCaFile::MISSING, 0, "ok", ca_unreadable, true, 30, false},
      {"unreadable CA file", BrokenCaFile::UNREADABLE, 0, "ok", ca_unreadable, true, 30, false},
      {"CA file without a certificate", BrokenCaFile::NOT_PEM, 0, "ok", ca_unreadable, true, 30,
       false},
      {"certificate of another CA", BrokenCaFile::NONE, untrusted.port(), "ok", not_verified, false,
       30, false},
      {"plain HTTP endpoint", BrokenCaFile::NONE, plain.port(), "ok", no_handshake, false, 30,
       false},
      {"credentials refused", BrokenCaFile::NONE, 0, "401", "OTP authentication failed", false, 35,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_key_id = std::string("tls-") + std::to_string(&c - cases);
    {
      std::lock_guard<std::mutex> g(g_log_mutex);
      g_log.clear();
    }
    const int port = c.port != 0 ? c.port : s_peer->port();
    const std::string path = "/otp/" + std::string(c.scenario) + "/" + m_key_id;
    OtpAuthenticator a;
    a.set_connection_info(info("30"), true);
    a.set_otp_endpoints("localhost:" + std::to_string(port), path, "X-Qrv-Auth-Token");
    a.set_tiko_endpoints("localhost:" + std::to_string(port), "/tiko/ok");
    std::string error;
    std::string token_error;
    std::string token;
    {
      BrokenCaFile broken(s_pki->ca(), c.ca);
      EXPECT_FALSE(a.authenticate(error, [](const std::string&) {}));
      if (!c.refused) {
        EXPECT_FALSE(a.get_datafeed_token(token, token_error));
      }
    }
    EXPECT_EQ(0u, error.rfind(c.error_begins, 0)) << error;
    EXPECT_EQ(c.names_ca_path, error.find(s_pki->ca()) != std::string::npos) << error;
    EXPECT_EQ(std::string::npos, error.find(advice)) << error;
    if (!c.refused) {
      // The token request, sent where the login was, names the same cause.
      const std::string cause = c.error_begins.substr(c.error_begins.find(": "));
      EXPECT_EQ(0u, token_error.rfind("Error receiving response from tiko" + cause, 0))
          << token_error;
    }
    EXPECT_EQ(kKey + "\n" + std::to_string(c.counter_after), slurp(counter_file()));

    std::vector<std::string> attempts;
    std::vector<std::string> requests;
    std::string last;
    for (const auto& line : log_lines()) {
      if (line.rfind("Attempt #", 0) == 0) attempts.push_back(line);
      if (line.rfind("OTP authentication failed 5 times", 0) == 0) last = line;
      if (line.rfind("Error receiving response from OTP auth server, err:", 0) == 0)
        requests.push_back(line);
    }
    // Every attempt is made and told, a CA file that cannot be read included.
    ASSERT_EQ(5u, attempts.size());
    EXPECT_NE(std::string::npos, attempts[4].find(error)) << attempts[4];
    // The request that got no answer is shown with its header and its body,
    // the password censored.
    EXPECT_EQ(c.refused ? 0u : 5u, requests.size());
    for (const auto& line : requests) {
      EXPECT_NE(std::string::npos, line.find("POST https://localhost:")) << line;
      EXPECT_NE(std::string::npos, line.find("Content-Type: application/json")) << line;
      // The body's dump holds 16 characters a row.
      EXPECT_NE(std::string::npos, line.find("\"otp\":\"<censor")) << line;
      const std::string otp = expected_otp(kKey, 30);
      for (size_t at = 0; at + 8 <= otp.size(); ++at)
        ASSERT_EQ(std::string::npos, line.find(otp.substr(at, 8))) << line;
    }
    if (c.refused) {
      EXPECT_EQ("OTP authentication failed 5 times, " + advice + stored_hint(), last);
    } else {
      EXPECT_EQ("OTP authentication failed 5 times, " + advice + "; last error: " + error, last);
    }
  }
}

// Failures on this machine: each attempt fails before any password is
// sent, and each says so with the cause (the path and the errno, or the
// key's length), as does the error of the login.
TEST_F(OtpTest, LocalFailuresAreRetriedAndToldWithTheirCauseAndSendNothing) {
  const std::string plain_file = m_dir + "/plain-file";
  spit(plain_file, "not a directory\n");
  struct Case {
    const char* name;
    std::string otp_dir;
    std::string key;
    BrokenCaFile::Kind ca;
    std::vector<std::string> cause;  // every one of these in the error and each attempt's line
  } cases[] = {
      {"missing OTP directory",
       m_dir + "/no-such-dir",
       kKey,
       BrokenCaFile::NONE,
       {"Unable to write to counter file " + m_dir + "/no-such-dir/", "No such file or directory"}},
      {"OTP directory is a file",
       plain_file,
       kKey,
       BrokenCaFile::NONE,
       {plain_file, "Not a directory"}},
      {"unreadable CA file",
       m_dir,
       kKey,
       BrokenCaFile::UNREADABLE,
       {s_pki->ca(), "the CA file cannot be read"}},
      {"CA file not PEM",
       m_dir,
       kKey,
       BrokenCaFile::NOT_PEM,
       {s_pki->ca(), "the CA file cannot be read"}},
      {"key of 63 bytes",
       m_dir,
       kKey.substr(0, 126),
       BrokenCaFile::NONE,
       {"OTP key", "128 hexadecimal digits", "63 bytes"}},
      {"key with a letter that is no hex digit",
       m_dir,
       "G" + kKey.substr(1),
       BrokenCaFile::NONE,
       {"OTP key", "128 hexadecimal digits"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_key_id = std::string("local-") + std::to_string(&c - cases);
    const std::string path = "/otp/ok/" + m_key_id;
    {
      std::lock_guard<std::mutex> g(g_log_mutex);
      g_log.clear();
      g_errors.clear();
    }
    std::string error;
    bool ok;
    {
      BrokenCaFile broken(s_pki->ca(), c.ca);
      OtpAuthenticator a;
      auto i = info("30");
      i.counter_filepath = c.otp_dir;
      i.key = c.key;
      a.set_connection_info(i, false);
      a.set_otp_endpoints(host(), path, "X-Qrv-Auth-Token");
      ok = a.authenticate(error, [](const std::string&) {});
    }
    EXPECT_FALSE(ok);
    std::vector<std::string> attempts;
    std::string last;
    for (const auto& line : log_lines()) {
      if (line.rfind("Attempt #", 0) == 0) attempts.push_back(line);
      if (line.rfind("OTP authentication failed 5 times", 0) == 0) last = line;
    }
    ASSERT_EQ(5u, attempts.size());
    for (size_t n = 0; n < attempts.size(); ++n) {
      EXPECT_EQ(0u, attempts[n].rfind("Attempt #" + std::to_string(n + 1) +
                                          " to perform OTP authentication failed, err: ",
                                      0))
          << attempts[n];
    }
    for (const auto& part : c.cause) {
      EXPECT_NE(std::string::npos, error.find(part)) << part << " in " << error;
      for (const auto& line : attempts)
        EXPECT_NE(std::string::npos, line.find(part)) << part << " in " << line;
    }
    EXPECT_EQ(
        "OTP authentication failed 5 times, please check your credential or re-sync the OTP key "
        "and counter; last error: " +
            error,
        last);
    EXPECT_TRUE(seen(path).empty());
    // Nothing was stored from a key that cannot be used.
    if (c.key != kKey) {
      EXPECT_FALSE(fs::exists(counter_file()));
    }
  }
}

// A FIFO in the counter file's place is read by no one's clock: it must fail
// or be replaced at once, never wait for a writer that does not come.
TEST_F(OtpTest, AFifoInPlaceOfTheCounterFileNeverHangsTheLogin) {
  for (const bool before_credentials : {true, false}) {
    SCOPED_TRACE(before_credentials ? "FIFO before the credentials" : "FIFO before the login");
    m_key_id = before_credentials ? "fifo-early" : "fifo-late";
    const std::string path = "/otp/ok/" + m_key_id;
    if (before_credentials) {
      ASSERT_EQ(0, mkfifo(counter_file().c_str(), 0600));
    }
    std::string error;
    auto run = std::async(std::launch::async, [&] {
      OtpAuthenticator a;
      a.set_connection_info(info("30"), false);
      if (!before_credentials) {
        fs::remove(counter_file());
        if (mkfifo(counter_file().c_str(), 0600) != 0) return false;
      }
      a.set_otp_endpoints(host(), path, "X-Qrv-Auth-Token");
      return a.authenticate(error, [](const std::string&) {});
    });
    if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Release the reader so that the test can end.
      const int fd = ::open(counter_file().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the login waits on the FIFO";
    }
    const bool ok = run.get();
    bool named = false;
    for (const auto& line : log_lines()) {
      named |= line.find(counter_file()) != std::string::npos &&
               line.find("not a regular file") != std::string::npos;
    }
    EXPECT_TRUE(named);
    if (before_credentials) {
      // The unusable file is replaced by the values given, as a broken one is.
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(kKey + "\n31", slurp(counter_file()));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(std::string::npos, error.find("not a regular file")) << error;
      EXPECT_TRUE(seen(path).empty());
    }
  }
}

// A symbolic link in the counter file's place that names no regular file (a
// FIFO elsewhere) is replaced by the counter file; what it names is left alone.
TEST_F(OtpTest, ALinkToSomethingOtherThanAFileIsReplacedAndWhatItNamesKept) {
  const std::string fifo = m_dir + "/elsewhere-fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  fs::create_symlink(fifo, counter_file());
  OtpAuthenticator a;
  a.set_connection_info(info("30"), false);
  std::string error;
  EXPECT_TRUE(login(a, "ok", error)) << error;
  EXPECT_TRUE(fs::is_fifo(fifo));
  ASSERT_FALSE(fs::is_symlink(counter_file()));  // else reading it would wait on the FIFO
  EXPECT_EQ(kKey + "\n31", slurp(counter_file()));
}

// A counter file that is there wins over the key and counter given. When the
// service refuses the file's values, the error says where they came from and
// how to replace them.
TEST_F(OtpTest, ARefusalOfTheCounterFileValuesNamesTheFileAndForceInput) {
  std::string wrong = kKey;
  wrong[0] = '1';
  OtpAuthenticator forced;
  auto i = info("30");
  i.key = wrong;
  forced.set_connection_info(i, true);
  ASSERT_EQ(wrong + "\n30", slurp(counter_file()));

  OtpAuthenticator stored;
  stored.set_connection_info(info("30"), false);
  std::string error;
  EXPECT_FALSE(login(stored, "401", error));
  EXPECT_EQ(0u, error.find("OTP authentication failed")) << error;
  EXPECT_NE(std::string::npos, error.find(counter_file())) << error;
  EXPECT_NE(std::string::npos, error.find("force_input")) << error;
  EXPECT_EQ(wrong + "\n35", slurp(counter_file()));  // the file's key was the one sent
  bool logged = false;
  for (const auto& line : log_lines()) {
    logged |= line.find("OTP authentication failed 5 times") == 0 &&
              line.find(counter_file()) != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // Each refusal with the service's request key, which names the request
  // for the service's support and is no secret.
  const std::vector<std::string> lines = log_lines();
  EXPECT_EQ(5, std::count(lines.begin(), lines.end(),
                          "OTP Authentication failed, tiko request key: rk-7, status:401"));

  // Values given are not told as the file's: they were given, and stored there.
  OtpAuthenticator given;
  given.set_connection_info(info("40"), true);
  EXPECT_FALSE(login(given, "401", error));
  EXPECT_EQ("OTP authentication failed" + stored_hint(), error);
}

// The key and counter given are stored in the counter file when it is
// created or replaced from them, and from then on the file's values win over
// the arguments: the first refusal of them already says where they went and
// how to replace them, without the key.
TEST_F(OtpTest, ARefusalOfTheGivenValuesNamesTheFileTheyWereStoredInAndForceInput) {
  std::string wrong = kKey;
  wrong[0] = '1';
  const struct Case {
    const char* what;
    const char* file_before;  // nullptr: no counter file yet
    bool force_input;
  } cases[] = {
      {"first run", nullptr, false},
      {"forced over a valid file", "ABCD\n7", true},
      {"unusable file replaced", "ABCD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(counter_file());
    if (c.file_before != nullptr) spit(counter_file(), c.file_before);
    {
      std::lock_guard<std::mutex> g(g_log_mutex);
      g_log.clear();
    }
    OtpAuthenticator a;
    auto i = info("30");
    i.key = wrong;
    a.set_connection_info(i, c.force_input);
    ASSERT_EQ(wrong + "\n30", slurp(counter_file()));

    std::string error;
    EXPECT_FALSE(login(a, "401", error));
    // The file's path and force_input, and not a word of the key.
    EXPECT_EQ("OTP authentication failed" + stored_hint(), error);
    EXPECT_EQ(std::string::npos, error.find(wrong.substr(0, 16))) << error;
    bool logged = false;
    for (const auto& line : log_lines()) {
      logged |= line.find("OTP authentication failed 5 times") == 0 &&
                line.find(counter_file()) != std::string::npos &&
                line.find("force_input") != std::string::npos;
      EXPECT_EQ(std::string::npos, line.find(wrong.substr(0, 16))) << line;
    }
    EXPECT_TRUE(logged);
  }
}

TEST_F(OtpTest, MissingExpiryUsesTheDefaultSessionLength) {
  OtpAuthenticator a;
  OtpAuthenticatorTestAccess t(a);
  a.set_connection_info(info("1"), false);
  std::string error;
  ASSERT_TRUE(login(a, "noexpires", error)) << error;
  // "%a, %d-%b-%Y %H:%M:%S GMT"
  const std::string e = t.expiry();
  ASSERT_EQ(29u, e.size()) << e;
  EXPECT_EQ(", ", e.substr(3, 2));
  EXPECT_EQ(" GMT", e.substr(25));
}

TEST_F(OtpTest, DistantExpiryIsClampedToTheTimerRange) {
  OtpAuthenticator a;
  OtpAuthenticatorTestAccess t(a);
  a.set_connection_info(info("1"), false);
  std::string error;
  ASSERT_TRUE(login(a, "far", error)) << error;
  // 100 days in milliseconds does not fit 32 bits: the delay stops at the largest whole second.
  EXPECT_EQ(std::to_string(t.timer_id()) + "/4294967000/4294967000|", t.timers());
}

TEST_F(OtpTest, EmptyCallbackIsRefused) {
  OtpAuthenticator a;
  std::string error;
  EXPECT_FALSE(a.authenticate(error, OtpAuthenticator::RenewFailedCallback()));
  EXPECT_EQ("Callback must not be null", error);
}

TEST_F(OtpTest, SecretsNeverReachTheLog) {
  vorn::Logger::set_debug(vorn::DEB_APP);
  const vorn::LogLevel old_level = vorn::Logger::log_level(vorn::VORN_LOG_DEBUG);
  OtpAuthenticator a;
  a.set_connection_info(info("50"), false);
  std::string error;
  ASSERT_TRUE(login(a, "ok", error)) << error;
  EXPECT_FALSE(login(a, "500", error));
  a.set_tiko_endpoints(host(), "/tiko/ok");
  std::string token;
  EXPECT_TRUE(a.get_datafeed_token(token, error));
  vorn::Logger::clear_debug();
  vorn::Logger::log_level(old_level);

  bool saw_debug_body = false;
  bool saw_request = false;
  for (const auto& line : log_lines()) {
    EXPECT_EQ(std::string::npos, line.find(kKey)) << line;
    // The passwords of both logins, in any piece a dump of 16 characters a row can show.
    for (const int64_t counter : {int64_t(50), int64_t(51)}) {
      const std::string otp = expected_otp(kKey, counter);
      for (size_t at = 0; at + 8 <= otp.size(); ++at)
        ASSERT_EQ(std::string::npos, line.find(otp.substr(at, 8))) << line;
    }
    saw_request |= line.rfind("OTP auth server internal error, request: ", 0) == 0 &&
                   line.find("Content-Type: application/json") != std::string::npos;
    EXPECT_EQ(std::string::npos, line.find("tok-123")) << line;
    EXPECT_EQ(std::string::npos, line.find("df-token")) << line;
    EXPECT_EQ(std::string::npos, line.find("QrvSessionId=")) << line;
    saw_debug_body |= line.find("Body para is ") != std::string::npos;
  }
  EXPECT_TRUE(saw_debug_body);  // the debug trace is there, censored
  EXPECT_TRUE(saw_request);     // and the request, with its header and body
}

TEST_F(OtpTest, DatafeedTokenRequest) {
  OtpAuthenticator a;
  a.set_connection_info(info("1"), false);
  std::string error;
  ASSERT_TRUE(login(a, "ok", error)) << error;

  struct Case {
    const char* scenario;
    bool ok;
    const char* token;
    std::string error;
  } cases[] = {
      {"ok", true, "df-token\n", ""},
      {"empty", true, "", ""},
      {"401", false, "unchanged", "Error authenticating: Ticket Rejected"},
      // The service's reason reaches the error and the log as one bounded,
      // printable line.
      {"401long", false, "unchanged",
       "Error authenticating: " + std::string(128, 'r') + " ... (4872 more bytes not shown)"},
      {"401ctl", false, "unchanged", "Error authenticating: Bad\\x1B[2J"},
      {"403", false, "unchanged", "Could not communicate with tiko"},
      {"huge", false, "unchanged", "Error receiving response from tiko"},
  };
  for (const auto& c : cases) {
    a.set_tiko_endpoints(host(), std::string("/tiko/") + c.scenario);
    std::string token = "unchanged";
    error.clear();
    EXPECT_EQ(c.ok, a.get_datafeed_token(token, error)) << c.scenario;
    EXPECT_EQ(c.token, token) << c.scenario;
    EXPECT_EQ(c.error, error) << c.scenario;
  }
  const auto reqs = seen("/tiko/ok");
  ASSERT_FALSE(reqs.empty());
  const auto& headers = reqs.back().second;
  auto has = [&headers](const std::string& n, const std::string& v) {
    for (const auto& h : headers)
      if (h.first == n && h.second == v) return true;
    return false;
  };
  EXPECT_TRUE(has("X-Qrv-QrvSessionId", "sess-9"));
  EXPECT_TRUE(has("X-Qrv-Auth-Token", "tok-123"));
}

TEST_F(OtpTest, ClearingTheSessionCancelsTheTimerAndStaleTimersAreIgnored) {
  OtpAuthenticator a;
  OtpAuthenticatorTestAccess t(a);
  a.set_connection_info(info("1"), false);
  std::string error;
  ASSERT_TRUE(login(a, "ok", error)) << error;
  const uint32_t id = t.timer_id();
  t.renew(id + 1);  // not the session's timer: nothing changes
  EXPECT_EQ("tok-123", a.otp_auth_token());
  EXPECT_EQ(id, t.timer_id());

  a.clear_otp_session();
  EXPECT_EQ("", a.otp_auth_token());
  EXPECT_EQ(0xFFFFFFFFu, t.timer_id());
  EXPECT_EQ("", t.timers());
}

}  // namespace

namespace {

using testpeer::SilentPort;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(OtpTest, CounterAtItsLargestValueIsAnErrorAndNeverWraps) {
  const std::string top = "9223372036854775807";
  OtpAuthenticator a;
  OtpAuthenticatorTestAccess t(a);
  t.key(kKey);
  int64_t next = 5;
  std::string err;
  EXPECT_EQ("", t.generate(std::numeric_limits<int64_t>::max(), next, err));
  EXPECT_EQ(5, next);
  EXPECT_EQ("OTP counter is at its largest value and cannot advance", err);

  a.set_connection_info(info(top), true);
  std::string error;
  EXPECT_FALSE(login(a, "401", error));
  EXPECT_EQ("OTP counter is at its largest value and cannot advance" + stored_hint(), error);
  EXPECT_EQ(kKey + "\n" + top, slurp(counter_file()));
  EXPECT_TRUE(seen("/otp/401/" + m_key_id).empty());

  // One below the top still logs in once and stores the top.
  const std::string below = "9223372036854775806";
  m_key_id += "-below";
  OtpAuthenticator b;
  b.set_connection_info(info(below), true);
  EXPECT_FALSE(login(b, "401", error));
  EXPECT_EQ(kKey + "\n" + top, slurp(counter_file()));
  EXPECT_EQ(1u, seen("/otp/401/" + m_key_id).size());
}

TEST_F(OtpTest, SilentLoginServiceFailsWithinTheTimeLimit) {
  SilentPort silent;
  OtpAuthenticator a;
  a.set_time_limits(1, 2);
  a.set_connection_info(info("60"), false);
  a.set_otp_endpoints(silent.host(), "/otp", "X-Qrv-Auth-Token");
  std::string error;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(a.authenticate(error, [](const std::string&) {}));
  const double took = seconds_since(t0);
  EXPECT_EQ("Error receiving response from OTP auth server", error);
  EXPECT_GE(took, 1.5);
  EXPECT_LT(took, 4.5);
  EXPECT_EQ(kKey + "\n60", slurp(counter_file()));
  bool gave_up = false;
  for (const auto& line : log_lines())
    gave_up |= line.find("gave up after its time limit of 2 seconds") != std::string::npos;
  EXPECT_TRUE(gave_up);
}

TEST_F(OtpTest, SilentTokenServiceFailsWithinTheRequestLimit) {
  SilentPort silent;
  OtpAuthenticator a;
  a.set_time_limits(1, 0);
  a.set_tiko_endpoints(silent.host(), "/tiko/ok");
  std::string token = "unchanged";
  std::string error;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(a.get_datafeed_token(token, error));
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_EQ("Error receiving response from tiko", error);
  EXPECT_EQ("unchanged", token);
}

}  // namespace

// Whether the login service can be sent one password twice, and what a
// hostile answer can do to the log.
namespace {

// One authenticator, two counter files that could not take their next
// counters: the memory of the first survives a login with the second.
TEST_F(OtpTest, UnsavedCountersOfTwoCounterFilesAreBothRemembered) {
  const std::string first_id = "first-" + m_key_id;
  const std::string second_id = "second-" + m_key_id;
  OtpAuthenticator a;
  for (const std::string& id : {first_id, second_id}) {
    m_key_id = id;
    a.set_connection_info(info("30"), false);
    ASSERT_NO_FATAL_FAILURE(login_while_the_counter_file_cannot_be_stored(a, "two-" + id));
    // The file is back as it was before the login: it offers counter 30 again.
    spit(counter_file(), kKey + "\n30");
  }
  m_key_id = first_id;
  ASSERT_NO_FATAL_FAILURE(log_in_again_without_a_password_twice(a, "two-" + first_id, info("30")));
  EXPECT_EQ(kKey + "\n32", slurp(counter_file()));
}

// The memory holds the unsaved counters of at most 32 counter files: a 33rd
// file pushes out the oldest, and only it.
TEST_F(OtpTest, UnsavedCountersAreRememberedForTheLatest32CounterFilesOnly) {
  OtpAuthenticator a;
  vorn::OtpAuthenticatorTestAccess t(a);
  t.key(kKey);
  const auto file = [this](int i) { return m_dir + "/bound-" + std::to_string(i) + ".data"; };
  for (int i = 0; i <= 32; ++i) {
    t.counter_path(file(i));
    t.remember_unsaved(40);
  }
  for (const int i : {0, 1, 32}) {
    SCOPED_TRACE(i);
    t.counter_path(file(i));
    int64_t counter = 30;
    std::string error;
    ASSERT_TRUE(t.catch_up(counter, error)) << error;
    // A remembered counter replaces the file's older one and is stored.
    EXPECT_EQ(i == 0 ? 30 : 40, counter);
    EXPECT_EQ(i == 0 ? "" : kKey + "\n40", slurp(file(i)));
  }
}

// The memory of an unsaved counter goes by the key's bytes, not by its
// text: the same key in lower case makes the same passwords.
TEST_F(OtpTest, AnUnsavedCounterIsMatchedByTheKeyNotByItsSpelling) {
  const std::string hold = "case-" + m_key_id;
  OtpAuthenticator a;
  a.set_connection_info(info("30"), false);
  ASSERT_NO_FATAL_FAILURE(login_while_the_counter_file_cannot_be_stored(a, hold));

  // The caller gives the key again, spelt in lower case, with the counter
  // it started from; it is stored in a new counter file.
  auto again = info("30");
  for (char& c : again.key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_NO_FATAL_FAILURE(log_in_again_without_a_password_twice(a, hold, again));
}

// The memory of an unsaved counter goes by the counter file, not by the
// text of its path: the directory named another way, reached through a
// link, renamed, or made anew in its place still holds the file whose
// counter the service has seen.
TEST_F(OtpTest, AnUnsavedCounterIsMatchedByTheCounterFileNotByItsPathText) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> name_again;  // the directory, named again
  } cases[] = {
      {"a trailing slash", [](const std::string& dir) { return dir + "/"; }},
      {"a dot", [](const std::string& dir) { return dir + "/."; }},
      {"two slashes", [](const std::string& dir) { return dir + "//"; }},
      {"a symbolic link",
       [](const std::string& dir) {
         fs::create_directory_symlink(dir, dir + "-link");
         return dir + "-link";
       }},
      {"the directory renamed",
       [](const std::string& dir) {
         fs::rename(dir, dir + "-moved");
         return dir + "-moved";
       }},
      {"the directory made anew",
       [](const std::string& dir) {
         fs::remove_all(dir);
         fs::create_directory(dir);
         return dir;
       }},
  };
  const std::string base = m_key_id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_key_id = base + "-" + std::to_string(&c - cases);
    m_otp_dir = m_dir + "/" + m_key_id;
    ASSERT_TRUE(fs::create_directory(m_otp_dir));
    const std::string hold = "path-" + m_key_id;
    OtpAuthenticator a;
    a.set_connection_info(info("30"), false);
    ASSERT_NO_FATAL_FAILURE(login_while_the_counter_file_cannot_be_stored(a, hold));

    // The file is back as it was before the login, offering counter 30
    // again, in the directory as it is named now.
    m_otp_dir = c.name_again(m_otp_dir);
    spit(counter_file(), kKey + "\n30");
    ASSERT_NO_FATAL_FAILURE(log_in_again_without_a_password_twice(a, hold, info("30")));
    EXPECT_EQ(kKey + "\n32", slurp(counter_file()));
  }
}

// The counter file may have a second name: a symbolic link to it, or a
// hard link, in another directory. A login through either name leaves the
// next counter under both, so no later login through the other one sends a
// password the service has seen.
TEST_F(OtpTest, ACounterFileWithTwoNamesHoldsTheNextCounterUnderBoth) {
  with_a_counter_file_of_two_names([this](bool symbolic, const std::vector<std::string>& dirs) {
    const std::string file = dirs[0] + "/" + m_key_id + ".data";
    const std::string link = dirs[1] + "/" + m_key_id + ".data";
    for (int i = 0; i < 4; ++i) {
      m_otp_dir = dirs[(i + 1) % 2];  // the link first
      OtpAuthenticator a;
      a.set_connection_info(info("30"), false);
      std::string error;
      EXPECT_TRUE(login(a, "ok", error)) << error;
      EXPECT_EQ(kKey + "\n" + std::to_string(31 + i), slurp(file)) << i;
      EXPECT_EQ(kKey + "\n" + std::to_string(31 + i), slurp(link)) << i;
    }
    const auto reqs = seen("/otp/ok/" + m_key_id);
    ASSERT_EQ(4u, reqs.size());
    for (size_t i = 0; i < reqs.size(); ++i)
      EXPECT_NE(std::string::npos, reqs[i].first.find(expected_otp(kKey, 30 + i))) << i;
    EXPECT_EQ(symbolic, fs::is_symlink(link));
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
  });
}

// A crash at any moment of a store of the counter file, whether rewritten
// in place (the file has a second name) or replaced by a new file: the
// process that stores it is killed on its way into each call that changes a
// file, one run for each, until a run finishes. After every run the file
// reads as a valid counter file holding the old key with a counter no lower
// than the old one, or the new key with a counter no lower than its own,
// whether the new text is shorter or longer than the old, in its key or in
// its counter; a finished run leaves the new text alone. The next counter
// is stored by a log-in, a new key and counter by force_input. Where the
// file is rewritten in place, so does every file a power cut there could
// leave: the file's length and its text each as the last sync of the file
// put them on disk or as they are now.
TEST_F(OtpTest, ACrashWhileTheCounterFileIsStoredLeavesNoLowerOrMalformedCounter) {
  const std::string other_key(128, 'C');
  const std::string long_key = kKey + "4041";  // 66 bytes
  const struct Case {
    const char* what;
    bool in_place;
    std::string old_key;
    const char* old_counter;
    std::string new_key;      // empty: a log-in stores the next counter
    const char* new_counter;  // given with new_key
  } cases[] = {
      {"the next counter, -10 to -9, in place", true, kKey, "-10", "", nullptr},
      {"the next counter, -10 to -9, replaced", false, kKey, "-10", "", nullptr},
      {"the next counter, -1 to 0, in place", true, kKey, "-1", "", nullptr},
      {"the next counter, 99 to 100, in place", true, kKey, "99", "", nullptr},
      {"the next counter, -100 to -99, in place", true, kKey, "-100", "", nullptr},
      {"a new key with a shorter counter, in place", true, kKey, "-12345", other_key, "-9"},
      {"a new key with a shorter counter, replaced", false, kKey, "-12345", other_key, "-9"},
      {"a new key with a longer counter, in place", true, kKey, "7", other_key, "-12345"},
      {"a shorter new key, in place", true, long_key, "-5", kKey, "-4"},
      {"a longer new key, in place", true, kKey, "-5", long_key, "-4"},
  };
  const std::string ok_host = "127.0.0.1:" + std::to_string(s_peer->port());
  QuietLog quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_key_id = "crash-" + std::to_string(&c - cases);
    m_otp_dir = m_dir + "/" + m_key_id;
    const bool login = c.new_key.empty();
    const int64_t old_counter = std::stoll(c.old_counter);
    const std::string new_key = login ? c.old_key : c.new_key;
    const int64_t new_counter = login ? old_counter + 1 : std::stoll(c.new_counter);
    const auto store = [&] {
      OtpAuthenticator a;
      if (!login) {
        OtpAuthenticator::ConnectionInfo given = info(c.new_counter);
        given.key = new_key;
        a.set_connection_info(given, true);
        return true;  // the file tells how it went
      }
      a.set_connection_info(info(), false);  // the file's values
      a.set_otp_endpoints(ok_host, "/otp/ok/" + m_key_id, "X-Qrv-Auth-Token");
      std::string error;
      return a.authenticate(error, [](const std::string&) {});
    };
    bool finished = false;
    for (int kill_at = 1; !finished; ++kill_at) {
      ASSERT_LT(kill_at, 200) << "the store never finished";
      fs::remove_all(m_otp_dir);
      ASSERT_TRUE(fs::create_directory(m_otp_dir));
      std::string synced = c.old_key + "\n" + c.old_counter;  // on disk
      spit(counter_file(), synced);
      if (c.in_place) {
        ASSERT_EQ(0, link(counter_file().c_str(), (m_otp_dir + "/second-name").c_str()));
      }
      struct stat file;
      ASSERT_EQ(0, stat(counter_file().c_str(), &file));
      const auto same_file = [&file](const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
      };
      const auto on_sync = [&](pid_t pid, int fd) {
        const std::string open_file = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        if (same_file(open_file)) synced = slurp(open_file);
      };
      std::string why;
      const Ending ending = run_killed_at(kill_at, store, why, on_sync);
      if (ending == Ending::UNTRACEABLE) GTEST_SKIP() << "no process can be traced here";
      ASSERT_NE(Ending::FAILED, ending) << why << ", killed at call " << kill_at;
      finished = ending == Ending::FINISHED;

      const std::string text = slurp(counter_file());
      std::vector<std::string> states = {text};
      if (same_file(counter_file())) {
        for (const std::string& data : {synced, text}) {
          for (const size_t size : {synced.size(), text.size()}) {
            states.push_back(data);
            states.back().resize(size, '\0');  // a file's new bytes read as zeros
          }
        }
      }
      const std::string state_file = m_otp_dir + "/state";
      for (const std::string& state : states) {
        spit(state_file, state);
        OtpAuthenticator reader;
        OtpAuthenticatorTestAccess access(reader);
        access.counter_path(state_file);
        std::string key;
        int64_t counter = 0;
        ASSERT_TRUE(access.read_counter(key, counter))
            << "killed at call " << kill_at << ": " << state;
        const bool old_values = key == c.old_key && counter >= old_counter;
        const bool new_values = key == new_key && counter >= new_counter;
        EXPECT_TRUE(old_values || new_values) << "killed at call " << kill_at << ": " << state;
      }
    }
    EXPECT_EQ(new_key + "\n" + std::to_string(new_counter), slurp(counter_file()));
    struct stat st;
    ASSERT_EQ(0, stat(counter_file().c_str(), &st));
    EXPECT_EQ(c.in_place ? 2u : 1u, st.st_nlink);
  }
}

// The counter file is a symbolic link, in the user's own directory, to a
// file the user may write in a directory the user may not, where no file
// can be made beside it. Whether the values given are stored in it or the
// next counter is, the file is rewritten where it is, the password goes out
// and no other file is left beside the file or the link. The user's own file
// is made private; root's, writable by every user, keeps its owner and mode,
// which only root may change, and takes the counter all the same. Root's
// file the user may only read cannot take the next counter: no password
// goes out for a counter it would go on offering. In a directory like /tmp,
// whose sticky bit lets the user make files but not replace root's, a file
// beside root's can be made, yet only a rewrite in place stores the counter.
TEST_F(OtpTest, ALinkToAFileInADirectoryTheUserCannotWriteIsStoredThrough) {
  const struct Case {
    const char* what;
    bool force_input;
    int64_t counter_sent;  // the file's, 30, or the one given
    bool users_file;       // else root's
    mode_t mode;           // the file's before the login
    bool writable;         // by the user
    mode_t dir_mode;       // of root's directory that holds the file
  } cases[] = {
      {"the file's values", false, 30, true, 0600, true, 0555},
      {"values given with force_input", true, 50, true, 0600, true, 0555},
      {"the user's file, readable by every user", false, 30, true, 0644, true, 0555},
      {"root's file, writable by every user", false, 30, false, 0666, true, 0555},
      {"root's file, read-only to the user", false, 30, false, 0644, false, 0555},
      {"the user's file in a sticky directory", false, 30, true, 0600, true, 01777},
      {"root's file in a sticky directory, writable by every user", false, 30, false, 0666, true,
       01777},
      {"root's file in a sticky directory, read-only to the user", false, 30, false, 0644, false,
       01777},
  };
  const UnprivilegedUser user = unprivileged_user();
  ReachableByEveryUser reach(m_dir, s_pki->ca());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_key_id = "locked-" + std::to_string(&c - cases);
    const std::string home = m_dir + "/" + m_key_id + "-home";
    const std::string locked = m_dir + "/" + m_key_id + "-locked";
    const std::string file = locked + "/" + m_key_id + ".data";
    m_otp_dir = home;
    ASSERT_NO_FATAL_FAILURE(make_private_directory(home, user));
    ASSERT_TRUE(fs::create_directory(locked));
    spit(file, kKey + "\n30");
    if (c.users_file) {
      ASSERT_EQ(0, chown(file.c_str(), user.uid, user.gid));
    }
    ASSERT_EQ(0, chmod(file.c_str(), c.mode));
    ASSERT_EQ(0, chmod(locked.c_str(), c.dir_mode));
    fs::create_symlink(file, counter_file());

    bool ok = false;
    std::string error;
    const bool ran = give_key_and_log_in_as(user, "50", c.force_input, ok, error);
    chmod(locked.c_str(), 0755);  // removable again by a user who is not root
    if (!ran) GTEST_SKIP() << "cannot take the credentials of uid " << user.uid;
    // A user who is not root runs the case as itself, on its own file.
    if (!c.users_file && user.uid == geteuid()) continue;

    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(c.users_file ? 0600u : c.mode, st.st_mode & 0777);
    EXPECT_EQ(c.users_file ? user.uid : geteuid(), st.st_uid);
    EXPECT_EQ(std::vector<std::string>{m_key_id + ".data"}, names_in(locked));
    if (!c.writable) {
      EXPECT_FALSE(ok);
      EXPECT_EQ("Unable to write OTP counter file " + counter_file() +
                    ": Permission denied; no password is sent while the counter file "
                    "cannot take the next counter",
                error);
      EXPECT_TRUE(seen("/otp/ok/" + m_key_id).empty());
      EXPECT_EQ(kKey + "\n30", slurp(file));
      continue;
    }
    EXPECT_TRUE(ok) << error;
    const auto reqs = seen("/otp/ok/" + m_key_id);
    EXPECT_EQ(1u, reqs.size());
    if (!reqs.empty()) {
      EXPECT_NE(std::string::npos, reqs[0].first.find(expected_otp(kKey, c.counter_sent)))
          << reqs[0].first;
    }
    EXPECT_EQ(kKey + "\n" + std::to_string(c.counter_sent + 1), slurp(file));
    EXPECT_TRUE(fs::is_symlink(counter_file()));
    EXPECT_EQ((std::vector<std::string>{m_key_id + "-Session.data", m_key_id + ".data"}),
              names_in(home));
    // The session file is the library's own, whoever owns the counter file.
    ASSERT_EQ(0, stat((home + "/" + m_key_id + "-Session.data").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(user.uid, st.st_uid);
  }
}

// The OTP directory is one like /tmp, root's with the sticky bit, where the
// user may make files but not replace root's, and root's counter file lies
// in it under the counter file's name, holding another key. No other file
// can be put in its place, and another user's file the user did not link to
// (with a second name, so that it is rewritten in place) is no place for the
// user's key: with the user's key forced, nothing is stored, no password
// goes out, and the file is left as it was. Without it, the file's own key
// and counter are used: root's file, which the user may write, takes the
// next counter where it lies and keeps its owner and mode; root's file the
// user may only read sends nothing.
TEST_F(OtpTest, RootsCounterFileInAStickyDirectoryNeverTakesTheUsersKey) {
  const struct Case {
    const char* what;
    mode_t mode;
    bool second_name;
    bool force_input;
    const char* cause;  // nullptr: the login goes ahead
  } cases[] = {
      {"writable by every user", 0666, false, false, nullptr},
      {"read-only to the user", 0644, false, false, "Permission denied"},
      {"writable, with a second name", 0666, true, false, nullptr},
      {"writable, the user's key forced", 0666, false, true, kOthersFile},
      {"writable, with a second name, the user's key forced", 0666, true, true, kOthersFile},
  };
  const UnprivilegedUser user = unprivileged_user();
  if (user.uid == geteuid()) GTEST_SKIP() << "needs root to make root's file";
  ReachableByEveryUser reach(m_dir, s_pki->ca());
  const std::string roots_key(128, 'F');
  const std::string roots = roots_key + "\n30";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_key_id = "sticky-" + std::to_string(&c - cases);
    m_otp_dir = m_dir + "/" + m_key_id + "-shared";
    ASSERT_TRUE(fs::create_directory(m_otp_dir));
    ASSERT_EQ(0, chmod(m_otp_dir.c_str(), 01777));
    spit(counter_file(), roots);
    ASSERT_EQ(0, chmod(counter_file().c_str(), c.mode));
    std::vector<std::string> names{m_key_id + ".data"};
    if (c.second_name) {
      ASSERT_EQ(0, link(counter_file().c_str(), (m_otp_dir + "/other").c_str()));
      names.insert(names.begin(), "other");  // in sorted order
    }

    bool ok = true;
    std::string error;
    const bool ran = give_key_and_log_in_as(user, "50", c.force_input, ok, error);
    if (!ran) GTEST_SKIP() << "cannot take the credentials of uid " << user.uid;

    const auto reqs = seen("/otp/ok/" + m_key_id);
    if (c.cause == nullptr) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(1u, reqs.size());
      if (!reqs.empty()) {
        EXPECT_NE(std::string::npos, reqs[0].first.find(expected_otp(roots_key, 30)))
            << reqs[0].first;
      }
      EXPECT_EQ(roots_key + "\n31", slurp(counter_file()));
      names.push_back(m_key_id + "-Session.data");
      std::sort(names.begin(), names.end());
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(c.force_input
                    ? "Unable to write to counter file " + counter_file() + ": " + kOthersFile
                    : "Unable to write OTP counter file " + counter_file() + ": " + c.cause +
                          "; no password is sent while the counter file cannot take "
                          "the next counter",
                error);
      EXPECT_TRUE(reqs.empty());
      EXPECT_EQ(roots, slurp(counter_file()));
    }
    struct stat st;
    ASSERT_EQ(0, lstat(counter_file().c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(c.mode, st.st_mode & 0777);
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_EQ(names, names_in(m_otp_dir));
  }
}

// The counter file's name lies in a shared directory, root's with the
// sticky bit like /tmp, and is a symbolic link the user did not make, there
// before the user's first run. The user's key goes only where the user put
// it: into no other user's file, whether that file lies beside the link or
// in its owner's own directory, whoever made the link; and a link another
// user made in such a directory leads it nowhere, not even into the user's
// own file, which it would replace. Nothing is written where the link
// leads, the line of a counter file that cannot be made names the path, and
// no password goes out.
TEST_F(OtpTest, TheUsersKeyGoesIntoNoFileThroughALinkTheUserDidNotMake) {
  enum Target { BESIDE_THE_LINK, IN_ITS_OWNERS_DIRECTORY, THE_USERS_OWN_FILE };
  const struct Case {
    const char* what;
    bool by_directory_owner;  // the link's maker, else another user
    Target target;
    bool force_input;
  } cases[] = {
      {"another user's link to that user's file beside it", false, BESIDE_THE_LINK, false},
      {"another user's link to that user's file, the key forced", false, BESIDE_THE_LINK, true},
      {"another user's link to a file in that user's own directory", false, IN_ITS_OWNERS_DIRECTORY,
       false},
      {"the directory owner's link to another user's file", true, IN_ITS_OWNERS_DIRECTORY, false},
      {"another user's link to the user's own file", false, THE_USERS_OWN_FILE, false},
  };
  const UnprivilegedUser user = unprivileged_user();
  if (user.uid == geteuid()) GTEST_SKIP() << "needs root to make other users' files";
  const UnprivilegedUser other = {user.uid - 1, user.gid - 1};
  ReachableByEveryUser reach(m_dir, s_pki->ca());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_key_id = "planted-" + std::to_string(&c - cases);
    m_otp_dir = m_dir + "/" + m_key_id + "-shared";
    const std::string others = m_dir + "/" + m_key_id + "-other";
    const std::string home = m_dir + "/" + m_key_id + "-home";
    ASSERT_TRUE(fs::create_directory(m_otp_dir));
    ASSERT_EQ(0, chmod(m_otp_dir.c_str(), 01777));
    ASSERT_NO_FATAL_FAILURE(make_private_directory(others, other));
    ASSERT_EQ(0, chmod(others.c_str(), 0755));
    ASSERT_NO_FATAL_FAILURE(make_private_directory(home, user));
    std::string target = m_otp_dir + "/bait";
    UnprivilegedUser owner = other;
    mode_t mode = 0666;
    std::string content;  // the other user's bait is empty
    if (c.target == IN_ITS_OWNERS_DIRECTORY) target = others + "/bait";
    if (c.target == THE_USERS_OWN_FILE) {
      target = home + "/notes";
      owner = user;
      mode = 0600;
      content = "the user's own notes\n";
    }
    spit(target, content);
    ASSERT_EQ(0, chown(target.c_str(), owner.uid, owner.gid));
    ASSERT_EQ(0, chmod(target.c_str(), mode));
    fs::create_symlink(target, counter_file());
    if (!c.by_directory_owner) {
      ASSERT_EQ(0, lchown(counter_file().c_str(), other.uid, other.gid));
    }
    forget_errors();

    bool ok = true;
    std::string error;
    const bool ran = give_key_and_log_in_as(user, "50", c.force_input, ok, error);
    if (!ran) GTEST_SKIP() << "cannot take the credentials of uid " << user.uid;

    EXPECT_EQ(content, slurp(target));
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(mode, st.st_mode & 0777);
    EXPECT_EQ(owner.uid, st.st_uid);
    EXPECT_TRUE(fs::is_symlink(counter_file()));
    // Nor is any file left beside the link.
    std::vector<std::string> names{m_key_id + ".data"};
    if (c.target == BESIDE_THE_LINK) names.insert(names.begin(), "bait");  // in sorted order
    EXPECT_EQ(names, names_in(m_otp_dir));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(seen("/otp/ok/" + m_key_id).empty());
    std::lock_guard<std::mutex> g(g_log_mutex);
    EXPECT_EQ(1, errors_starting("Unable to write to counter file " + counter_file() + ": "));
  }
}

// The counter file is a symbolic link the user made, in the user's own
// directory, to a name in a shared directory, root's with the sticky bit
// like /tmp, where another user then left a link of their own: as the last
// link of the chain, or in place of a directory on the way. The user's link
// leads to that name, not to where the other user's link leads: the user's
// key goes into no file of that user's, whether given once or forced, the
// line of a counter file that cannot be made names the path, and no
// password goes out. A link the directory's owner left there is followed,
// as the user's own link is, to the user's own file.
TEST_F(OtpTest, ALinkAnotherUserLeftFurtherAlongTheUsersOwnLinkLeadsTheKeyNowhere) {
  const struct Case {
    const char* what;
    bool directory_on_the_way;  // else the last link of the chain
    bool by_directory_owner;    // the planted link's maker, else another user
    bool force_input;
  } cases[] = {
      {"the last link of the chain", false, false, false},
      {"the last link of the chain, the key forced", false, false, true},
      {"a directory on the way", true, false, false},
      {"a directory on the way, the key forced", true, false, true},
      {"the directory owner's link to a directory of the user's", true, true, false},
  };
  const UnprivilegedUser user = unprivileged_user();
  if (user.uid == geteuid()) GTEST_SKIP() << "needs root to make other users' files";
  const UnprivilegedUser other = {user.uid - 1, user.gid - 1};
  ReachableByEveryUser reach(m_dir, s_pki->ca());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_key_id = "chain-" + std::to_string(&c - cases);
    m_otp_dir = m_dir + "/" + m_key_id + "-home";
    const std::string shared = m_dir + "/" + m_key_id + "-shared";
    const std::string elsewhere = m_dir + "/" + m_key_id + "-elsewhere";
    const std::string bait = elsewhere + "/bait";
    const UnprivilegedUser owner = c.by_directory_owner ? user : other;
    ASSERT_NO_FATAL_FAILURE(make_private_directory(m_otp_dir, user));
    ASSERT_TRUE(fs::create_directory(shared));
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));
    ASSERT_NO_FATAL_FAILURE(make_private_directory(elsewhere, owner));
    ASSERT_EQ(0, chmod(elsewhere.c_str(), 0755));
    spit(bait, "");
    ASSERT_EQ(0, chown(bait.c_str(), owner.uid, owner.gid));
    ASSERT_EQ(0, chmod(bait.c_str(), 0666));
    const std::string planted = shared + (c.directory_on_the_way ? "/dir" : "/counter");
    fs::create_symlink(c.directory_on_the_way ? elsewhere : bait, planted);
    if (!c.by_directory_owner) {
      ASSERT_EQ(0, lchown(planted.c_str(), other.uid, other.gid));
    }
    fs::create_symlink(c.directory_on_the_way ? planted + "/bait" : planted, counter_file());
    ASSERT_EQ(0, lchown(counter_file().c_str(), user.uid, user.gid));
    forget_errors();

    bool ok = !c.by_directory_owner;
    std::string error;
    const bool ran = give_key_and_log_in_as(user, "50", c.force_input, ok, error);
    if (!ran) GTEST_SKIP() << "cannot take the credentials of uid " << user.uid;

    EXPECT_TRUE(fs::is_symlink(counter_file()));
    EXPECT_EQ(std::vector<std::string>{"bait"}, names_in(elsewhere));
    struct stat st;
    ASSERT_EQ(0, stat(bait.c_str(), &st));
    EXPECT_EQ(owner.uid, st.st_uid);
    const auto reqs = seen("/otp/ok/" + m_key_id);
    if (c.by_directory_owner) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(1u, reqs.size());
      EXPECT_EQ(kKey + "\n51", slurp(bait));
      EXPECT_EQ(0600u, st.st_mode & 0777);
      continue;
    }
    EXPECT_EQ("", slurp(bait));
    EXPECT_EQ(0666u, st.st_mode & 0777);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(reqs.empty());
    std::lock_guard<std::mutex> g(g_log_mutex);
    EXPECT_EQ(1, errors_starting("Unable to write to counter file " + counter_file() + ": "));
  }
}

// Run by root, who may change any file's mode: another user's file made
// 0600 is still readable by its owner. Where such a file lies under the
// name of the counter file or the session file, in a shared directory with
// the sticky bit, with a second name or in that user's own such directory,
// so that it would be rewritten in place, it takes neither root's key,
// given once or forced, nor the session's token: it is left as it was,
// the line of the file that cannot be written names the path, and no
// password goes out for a key that could not be stored.
TEST_F(OtpTest, AnotherUsersFileTakesNoKeyOrTokenOfRootEither) {
  const struct Case {
    const char* what;
    bool session_file;  // else the counter file
    bool second_name;   // else in the other user's own shared directory
    bool force_input;
  } cases[] = {
      {"the counter file, with a second name", false, true, false},
      {"the counter file, with a second name, the key forced", false, true, true},
      {"the counter file, in the other user's shared directory", false, false, false},
      {"the session file, with a second name", true, true, false},
      {"the session file, in the other user's shared directory", true, false, false},
  };
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const UnprivilegedUser other = unprivileged_user();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_key_id = "roots-" + std::to_string(&c - cases);
    m_otp_dir = m_dir + "/" + m_key_id + "-shared";
    ASSERT_TRUE(fs::create_directory(m_otp_dir));
    if (!c.second_name) {
      ASSERT_EQ(0, chown(m_otp_dir.c_str(), other.uid, other.gid));
    }
    ASSERT_EQ(0, chmod(m_otp_dir.c_str(), 01777));
    const std::string others = c.session_file ? session_file() : counter_file();
    spit(others, "");
    ASSERT_EQ(0, chown(others.c_str(), other.uid, other.gid));
    ASSERT_EQ(0, chmod(others.c_str(), 0666));
    if (c.second_name) {
      ASSERT_EQ(0, link(others.c_str(), (m_otp_dir + "/other").c_str()));
    }
    forget_errors();

    OtpAuthenticator a;
    a.set_connection_info(info("50"), c.force_input);
    std::string error;
    const bool ok = login(a, "ok", error);

    EXPECT_EQ("", slurp(others));
    struct stat st;
    ASSERT_EQ(0, stat(others.c_str(), &st));
    EXPECT_EQ(0666u, st.st_mode & 0777);
    EXPECT_EQ(other.uid, st.st_uid);
    const auto reqs = seen("/otp/ok/" + m_key_id);
    std::lock_guard<std::mutex> g(g_log_mutex);
    if (c.session_file) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(1u, reqs.size());
      EXPECT_EQ(kKey + "\n51", slurp(counter_file()));
      EXPECT_EQ(1, std::count(g_errors.begin(), g_errors.end(), "Unable to write to " + others));
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(reqs.empty());
    EXPECT_EQ(1, errors_starting("Unable to write to counter file " + counter_file() + ": "));
  }
}

// A counter file the user may write, where no file can be put in its place
// or where a new one would leave another name with the old counter: a hard
// link, in the user's own directory, to root's file, which every user may
// write; the user's own file in a directory the user may not write, the
// user's own or root's. The file is rewritten where it lies: the password
// goes out and its counter is stored, and root's file keeps its owner and
// mode, which only root may change. No other file is left beside it. The
// values given with force_input are stored in the user's own file the same
// way.
TEST_F(OtpTest, ACounterFileTheUserMayWriteTakesTheNextCounterWhereItLies) {
  const struct Case {
    const char* what;
    bool hard_link;   // else the user's own file, named directly
    bool users_dir;   // the directory holding the file is the user's, else root's
    mode_t dir_mode;  // of that directory
    bool force_input;
    int64_t counter_sent;  // the file's, 30, or the one given
  } cases[] = {
      {"a hard link in the user's own directory to root's file, writable by every user", true,
       false, 0555, false, 30},
      {"the user's own file in the user's own read-only directory", false, true, 0500, false, 30},
      {"the user's own file in root's read-only directory", false, false, 0555, false, 30},
      {"values given with force_input, the user's own file in root's read-only directory", false,
       false, 0555, true, 50},
  };
  const UnprivilegedUser user = unprivileged_user();
  if (user.uid == geteuid())
    GTEST_SKIP() << "needs root to make directories the user may not write";
  ReachableByEveryUser reach(m_dir, s_pki->ca());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_key_id = "in-place-" + std::to_string(&c - cases);
    const std::string dir = m_dir + "/" + m_key_id + "-dir";
    const std::string file = dir + "/" + (c.hard_link ? "roots.data" : m_key_id + ".data");
    ASSERT_TRUE(fs::create_directory(dir));
    if (c.users_dir) {
      ASSERT_EQ(0, chown(dir.c_str(), user.uid, user.gid));
    }
    spit(file, kKey + "\n30");
    const UnprivilegedUser owner = c.hard_link ? UnprivilegedUser{geteuid(), getegid()} : user;
    const mode_t mode = c.hard_link ? 0666 : 0600;
    ASSERT_EQ(0, chown(file.c_str(), owner.uid, owner.gid));
    ASSERT_EQ(0, chmod(file.c_str(), mode));
    m_otp_dir = dir;
    if (c.hard_link) {
      m_otp_dir = m_dir + "/" + m_key_id + "-home";
      ASSERT_NO_FATAL_FAILURE(make_private_directory(m_otp_dir, user));
      ASSERT_EQ(0, link(file.c_str(), counter_file().c_str()));
    }
    ASSERT_EQ(0, chmod(dir.c_str(), c.dir_mode));

    bool ok = false;
    std::string error;
    const bool ran = give_key_and_log_in_as(user, "50", c.force_input, ok, error);
    if (!ran) GTEST_SKIP() << "cannot take the credentials of uid " << user.uid;

    EXPECT_TRUE(ok) << error;
    const auto reqs = seen("/otp/ok/" + m_key_id);
    EXPECT_EQ(1u, reqs.size());
    if (!reqs.empty()) {
      EXPECT_NE(std::string::npos, reqs[0].first.find(expected_otp(kKey, c.counter_sent)))
          << reqs[0].first;
    }
    EXPECT_EQ(kKey + "\n" + std::to_string(c.counter_sent + 1), slurp(counter_file()));
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(mode, st.st_mode & 0777);
    EXPECT_EQ(owner.uid, st.st_uid);
    EXPECT_EQ(c.hard_link ? 2u : 1u, st.st_nlink);
    EXPECT_EQ(std::vector<std::string>{fs::path(file).filename().string()}, names_in(dir));
  }
}

// The counter file is a hard link the user made, in the user's own private
// directory, to root's file, which every user may write. A key given, at a
// first run (root's file holds no counter file) or with force_input, goes
// into another user's file only through a symbolic link the user made:
// nothing is stored, no password goes out, and the one line says so rather
// than blame the directory, which exists and is writable.
TEST_F(OtpTest, AKeyGivenThroughAHardLinkToAnotherUsersFileIsRefusedForThatCause) {
  const struct Case {
    const char* what;
    const char* roots;  // what root's file holds
    bool force_input;
  } cases[] = {
      {"the user's first run", "", false},
      {"the user's key forced", "root's key\n30", true},
  };
  const UnprivilegedUser user = unprivileged_user();
  if (user.uid == geteuid()) GTEST_SKIP() << "needs root to make root's file";
  ReachableByEveryUser reach(m_dir, s_pki->ca());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_key_id = "hard-" + std::to_string(&c - cases);
    m_otp_dir = m_dir + "/" + m_key_id + "-home";
    const std::string roots = m_dir + "/" + m_key_id + "-roots.data";
    ASSERT_NO_FATAL_FAILURE(make_private_directory(m_otp_dir, user));
    spit(roots, c.roots);
    ASSERT_EQ(0, chmod(roots.c_str(), 0666));
    forget_errors();

    int link_err = -1;
    bool ok = true;
    std::string error;
    const bool ran = run_as(user, [&] {
      link_err = link(roots.c_str(), counter_file().c_str()) == 0 ? 0 : errno;
      if (link_err != 0) return;
      OtpAuthenticator a;
      a.set_connection_info(info("50"), c.force_input);
      ok = login(a, "ok", error);
    });
    if (!ran) GTEST_SKIP() << "cannot take the credentials of uid " << user.uid;
    ASSERT_EQ(0, link_err) << "the user cannot link root's file: " << std::strerror(link_err);

    const std::string line =
        "Unable to write to counter file " + counter_file() + ": " + kOthersFile;
    EXPECT_FALSE(ok);
    EXPECT_EQ(line, error);
    EXPECT_TRUE(seen("/otp/ok/" + m_key_id).empty());
    EXPECT_EQ(c.roots, slurp(roots));
    struct stat st;
    ASSERT_EQ(0, stat(roots.c_str(), &st));
    EXPECT_EQ(0666u, st.st_mode & 0777);
    EXPECT_EQ(geteuid(), st.st_uid);
    std::lock_guard<std::mutex> g(g_log_mutex);
    EXPECT_EQ(1, std::count(g_errors.begin(), g_errors.end(), line));
  }
}

// The session file is a link from the user's directory to root's file,
// writable by every user, in a directory the user cannot write. The counter
// file may be stored through such a link, but the session's token is no
// text for a file every user may read: it is not stored there, which is
// logged, and the log-in goes ahead.
TEST_F(OtpTest, ASessionFileLinkedToAnotherUsersOpenFileTakesNoToken) {
  const UnprivilegedUser user = unprivileged_user();
  if (user.uid == geteuid()) GTEST_SKIP() << "needs root to make root's file";
  ReachableByEveryUser reach(m_dir, s_pki->ca());
  const std::string home = m_dir + "/session-home";
  const std::string locked = m_dir + "/session-locked";
  const std::string roots = locked + "/session";
  m_otp_dir = home;
  ASSERT_NO_FATAL_FAILURE(make_private_directory(home, user));
  ASSERT_TRUE(fs::create_directory(locked));
  spit(roots, "root's\n");
  ASSERT_EQ(0, chmod(roots.c_str(), 0666));
  ASSERT_EQ(0, chmod(locked.c_str(), 0555));
  fs::create_symlink(roots, session_file());

  bool ok = false;
  std::string error;
  const bool ran = give_key_and_log_in_as(user, "50", true, ok, error);
  chmod(locked.c_str(), 0755);
  if (!ran) GTEST_SKIP() << "cannot take the credentials of uid " << user.uid;

  EXPECT_TRUE(ok) << error;
  EXPECT_EQ(1u, seen("/otp/ok/" + m_key_id).size());
  EXPECT_EQ(kKey + "\n51", slurp(counter_file()));
  EXPECT_EQ("root's\n", slurp(roots));
  struct stat st;
  ASSERT_EQ(0, stat(roots.c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 0777);
  EXPECT_EQ(geteuid(), st.st_uid);
  EXPECT_TRUE(fs::is_symlink(session_file()));
  std::lock_guard<std::mutex> g(g_log_mutex);
  EXPECT_EQ(1,
            std::count(g_errors.begin(), g_errors.end(), "Unable to write to " + session_file()));
}

// A counter file whose counter is remembered may be moved away with its
// directory, and another directory made in its place, where another key's
// counter file then lies under the same name. Whatever is done there leaves
// the moved file's counter in the memory, and the newcomer's own counter is
// found beside it.
TEST_F(OtpTest, AnUnsavedCounterOutlivesAnotherCounterFileInItsOldPlace) {
  const std::string other_key(128, 'A');
  struct Case {
    const char* what;
    std::function<void(OtpAuthenticatorTestAccess&)> newcomer;
  } cases[] = {
      {"its unsaved counter remembered",
       [](OtpAuthenticatorTestAccess& t) { t.remember_unsaved(50); }},
      {"its counter stored", [](OtpAuthenticatorTestAccess& t) { t.forget_unsaved(); }},
      {"its unsaved counter remembered and caught up",
       [](OtpAuthenticatorTestAccess& t) {
         t.remember_unsaved(50);
         int64_t counter = 30;
         std::string error;
         EXPECT_TRUE(t.catch_up(counter, error)) << error;
         EXPECT_EQ(50, counter);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = m_dir + "/place-" + std::to_string(&c - cases);
    const std::string moved = dir + "-moved";
    ASSERT_TRUE(fs::create_directory(dir));
    OtpAuthenticator a;
    vorn::OtpAuthenticatorTestAccess t(a);
    t.key(kKey);
    t.counter_path(dir + "/k.data");
    t.remember_unsaved(40);
    fs::rename(dir, moved);
    ASSERT_TRUE(fs::create_directory(dir));
    t.key(other_key);
    c.newcomer(t);

    t.key(kKey);
    t.counter_path(moved + "/k.data");
    int64_t counter = 30;
    std::string error;
    ASSERT_TRUE(t.catch_up(counter, error)) << error;
    EXPECT_EQ(40, counter);
    EXPECT_EQ(kKey + "\n40", slurp(moved + "/k.data"));
  }
}

// The memory of an unsaved counter knows the counter file by any of its
// names: the login that missed the counter went through a link to the file,
// the next one names the file itself.
TEST_F(OtpTest, AnUnsavedCounterIsMatchedThroughEveryNameOfTheCounterFile) {
  with_a_counter_file_of_two_names([this](bool, const std::vector<std::string>& dirs) {
    const std::string hold = "name-" + m_key_id;
    OtpAuthenticator a;
    m_otp_dir = dirs[1];
    a.set_connection_info(info("30"), false);
    // Takes the link's place only: the file keeps counter 30.
    ASSERT_NO_FATAL_FAILURE(login_while_the_counter_file_cannot_be_stored(a, hold));
    m_otp_dir = dirs[0];
    ASSERT_EQ(kKey + "\n30", slurp(counter_file()));
    ASSERT_NO_FATAL_FAILURE(log_in_again_without_a_password_twice(a, hold, info("30")));
    EXPECT_EQ(kKey + "\n32", slurp(counter_file()));
  });
}

// The request key of a refusal and the expiry of a session cookie are the
// service's text: however long or strange, they must not make the log's
// lines unbounded or break them.
TEST_F(OtpTest, AHostileRequestKeyOrExpiryIsLoggedBoundedAndOnOneLine) {
  struct Case {
    const char* scenario;
    const char* line;  // the start of the line that shows the service's text
    bool logged_in;
    size_t lines;  // one per answer
  } cases[] = {
      {"401longkey", "OTP Authentication failed, tiko request key: ", false, 5},
      {"401ctlkey", "OTP Authentication failed, tiko request key: ", false, 5},
      {"longexpires", "Current OTP session expires at ", true, 1},
      {"ctlexpires", "Current OTP session expires at ", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    m_key_id = std::string("rk-") + c.scenario;
    {
      std::lock_guard<std::mutex> g(g_log_mutex);
      g_log.clear();
    }
    OtpAuthenticator a;
    a.set_connection_info(info("30"), false);
    std::string error;
    EXPECT_EQ(c.logged_in, login(a, c.scenario, error)) << error;
    EXPECT_EQ(c.lines, seen("/otp/" + std::string(c.scenario) + "/" + m_key_id).size());
    size_t shown = 0;
    for (const auto& line : log_lines()) {
      if (line.rfind(c.line, 0) != 0) continue;
      ++shown;
      EXPECT_GE(1024u, line.size()) << line.substr(0, 200);
      const auto control = std::find_if(line.begin(), line.end(), [](char ch) {
        return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F;
      });
      EXPECT_TRUE(control == line.end())
          << "control character " << int(*control) << " in " << line.substr(0, 200);
    }
    EXPECT_EQ(c.lines, shown);
  }
}

}  // namespace
