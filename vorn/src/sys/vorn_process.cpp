// Child-process creation and process identity.
//
// Everything the child needs (argument vector, environment, descriptor plan)
// is built before fork: after fork only the forking thread exists in the
// child, and any lock another thread held (the allocator's, the logger's)
// stays held forever, so the child makes only raw system calls until exec
// (a child made by clone skipped even the C library's and the sanitizers'
// fork preparation, so one of their wrappers could wait forever). The child
// reports its failures as small records over a close-on-exec pipe, which the
// parent reads and logs. Sources are duplicated straight onto their
// destinations (no free number needed, so a start near the descriptor limit
// gets its streams); only a source that an earlier destination overwrites is
// copied out of the way first. A clone made with CLONE_VFORK returns only once the
// child has run its program or ended, so its records are all in the pipe by
// then and the parent reads just those; after a plain fork the parent reads
// until the pipe closes (exec succeeded or the child ended).
#include <vorn/sys/process.h>
#include <vorn/sys/networking.h>

#include <vorn/Logger.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <pwd.h>
#include <set>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/sys_internal.h"
#include "sys/sys_process.h"
#include "sys/SysTexts.h"

extern char** environ;

namespace vorn {

using sys_detail::last_error;

// ---- Options ------------------------------------------------------------------

CreateProcessOptions& CreateProcessOptions::name(const std::string& v) {
  m_name = v;
  return *this;
}

CreateProcessOptions& CreateProcessOptions::path(const std::string& v) {
  m_path = v;
  return *this;
}

CreateProcessOptions& CreateProcessOptions::cwd(const std::string& v) {
  m_cwd = v;
  return *this;
}

CreateProcessOptions& CreateProcessOptions::arg(const std::string& arg) {
  m_args.push_back(arg);
  return *this;
}

CreateProcessOptions& CreateProcessOptions::arg(const std::string& arg, const std::string& val) {
  m_args.push_back(arg);
  m_args.push_back(val);
  return *this;
}

CreateProcessOptions& CreateProcessOptions::args(const Args& v) {
  if (&v != &m_args) m_args = v;
  return *this;
}

CreateProcessOptions& CreateProcessOptions::cmdline(const Args& cmdline) {
  if (cmdline.empty()) return *this;
  Args rest(cmdline.begin() + 1, cmdline.end());
  m_path = cmdline.front();
  m_args.swap(rest);
  return *this;
}

CreateProcessOptions& CreateProcessOptions::env(const std::string& key, const std::string& val) {
  m_env[key] = val;
  return *this;
}

CreateProcessOptions& CreateProcessOptions::env(const std::string& key_val) {
  std::string::size_type eq = key_val.find('=');
  if (eq == std::string::npos)
    m_env[key_val] = std::string();
  else
    m_env[key_val.substr(0, eq)] = key_val.substr(eq + 1);
  return *this;
}

CreateProcessOptions& CreateProcessOptions::env(const EnvMap& v) {
  if (&v != &m_env) m_env = v;
  return *this;
}

CreateProcessOptions& CreateProcessOptions::unsetenv(const std::string& key) {
  m_env.erase(key);
  return *this;
}

CreateProcessOptions& CreateProcessOptions::fd_dup(int dest, int source) {
  m_fd_to_dup.insert(FdDupMap::value_type(dest, source));
  return *this;
}

void CreateProcessOptions::clear_fdmap() { m_fd_to_dup.clear(); }

CreateProcessOptions& CreateProcessOptions::fork_cb(ForkCB cb) {
  m_fork_cb = std::move(cb);
  return *this;
}

CreateProcessOptions& CreateProcessOptions::closure(void* c) {
  m_closure = c;
  return *this;
}

int CreateProcessOptions::on_fork(sys_pid_t child) {
  return m_fork_cb ? m_fork_cb(child, *this) : 0;
}

// ---- Child start ----------------------------------------------------------------

namespace {

enum ChildFailure : int { CHILD_DUP2 = 1, CHILD_CLOSE, CHILD_CHDIR, CHILD_EXEC };

struct ChildReport {
  int kind;
  int error;
};

// A zero-terminated vector over strings that outlive it.
class CStringVector {
 public:
  void add(const std::string& s) { m_items.push_back(s); }
  char* const* build() {
    m_ptrs.clear();
    for (std::string& s : m_items) m_ptrs.push_back(&s[0]);
    m_ptrs.push_back(nullptr);
    return m_ptrs.data();
  }

 private:
  std::vector<std::string> m_items;
  std::vector<char*> m_ptrs;
};

void build_argv(const CreateProcessOptions& p, CStringVector& argv) {
  argv.add(p.name().empty() ? p.path() : p.name());
  for (const std::string& a : p.args()) argv.add(a);
}

// The calling process's environment with the options' variables set.
// Returns false (and logs) when a variable cannot be set.
bool build_envp(const CreateProcessOptions& p, CStringVector& envp) {
  bool ok = true;
  const CreateProcessOptions::EnvMap& vars = p.env();
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    std::string name = eq ? std::string(*e, static_cast<size_t>(eq - *e)) : std::string(*e);
    if (vars.find(name) == vars.end()) envp.add(*e);
  }
  for (const auto& kv : vars) {
    // Names setenv would refuse.
    if (kv.first.empty() || kv.first.find('=') != std::string::npos) {
      VORN_LOG(VORN_LOG_ERROR,
               SysText::PROC_ENV << kv.first << SysText::PROC_ENV_ASSIGN << kv.second);
      ok = false;
      continue;
    }
    envp.add(kv.first + "=" + kv.second);
  }
  return ok;
}

// What the child does with its descriptors, worked out before fork.
struct DescriptorPlan {
  std::vector<std::pair<int, int>> moves;  // (dest, source), ascending dest
  // Per move: whether an earlier move's destination overwrites its source
  // (a swap 1<->3), so that the source is copied out of the way first, and
  // the copy the child made. Every other source is duplicated straight onto
  // its destination, which needs no free descriptor number.
  std::vector<char> stage;
  std::vector<int> staged;
  std::vector<unsigned> keep;  // ascending: survive into the new program
  int first_free = 3;          // above every descriptor the plan touches
  // A descriptor that cannot be set up ends the child before its program
  // runs, instead of leaving it with whatever it inherited there.
  bool required = false;
};

void plan_descriptors(const CreateProcessOptions& p, DescriptorPlan& plan) {
  int highest = 2;
  std::set<unsigned> keep = {0, 1, 2};
  std::set<int> overwritten;
  for (const auto& m : p.fd_dup()) {
    plan.moves.push_back(m);
    plan.stage.push_back(overwritten.count(m.second) != 0);
    if (m.first != m.second) overwritten.insert(m.first);
    if (m.first >= 0) keep.insert(static_cast<unsigned>(m.first));
    highest = std::max(highest, std::max(m.first, m.second));
  }
  plan.staged.assign(plan.moves.size(), -1);
  plan.keep.assign(keep.begin(), keep.end());
  plan.first_free = highest + 1;
}

void report(int fd, int kind, int error) {
  ChildReport r{kind, error};
  long n;
  do {
    n = ::syscall(SYS_write, fd, &r, sizeof(r));
  } while (n < 0 && errno == SYS_ERROR_EINTR);
}

[[noreturn]] void child_exit(int status) {
  for (;;) ::syscall(SYS_exit_group, status);
}

int child_errno() { return errno ? errno : -1; }

bool kept(const std::vector<unsigned>& keep, unsigned fd) {
  return std::binary_search(keep.begin(), keep.end(), fd);
}

// Listing-based closing for kernels without close_range: collect a batch,
// close it, and list again until a pass finds nothing more to close.
int close_listed_but(const std::vector<unsigned>& keep) {
  const int dir = static_cast<int>(
      ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) return -1;
  for (;;) {
    int batch[256];
    size_t count = 0;
    bool more = false;
    ::syscall(SYS_lseek, dir, 0, SEEK_SET);
    alignas(8) char buf[4096];
    for (;;) {
      long n = ::syscall(SYS_getdents64, dir, buf, sizeof(buf));
      if (n < 0) {
        ::syscall(SYS_close, dir);
        return -1;
      }
      if (n == 0) break;
      for (long off = 0; off < n;) {
        unsigned short reclen;
        std::memcpy(&reclen, buf + off + 16, sizeof(reclen));
        const char* name = buf + off + 19;
        off += reclen;
        if (name[0] < '0' || name[0] > '9') continue;
        unsigned fd = 0;
        for (const char* c = name; *c >= '0' && *c <= '9'; ++c)
          fd = fd * 10 + static_cast<unsigned>(*c - '0');
        if (static_cast<int>(fd) == dir || kept(keep, fd)) continue;
        if (count < sizeof(batch) / sizeof(batch[0]))
          batch[count++] = static_cast<int>(fd);
        else
          more = true;
      }
    }
    for (size_t i = 0; i < count; ++i) ::syscall(SYS_close, batch[i]);
    if (!more) break;
  }
  ::syscall(SYS_close, dir);
  return 0;
}

// Closes every descriptor not in `keep` (ascending), with raw system calls only.
int close_all_but(const std::vector<unsigned>& keep) {
  unsigned lo = 0;
  for (unsigned k : keep) {
    if (k > lo && ::syscall(SYS_close_range, lo, k - 1, 0) != 0)
      return errno == ENOSYS ? close_listed_but(keep) : -1;
    if (k + 1 > lo) lo = k + 1;
  }
  if (::syscall(SYS_close_range, lo, ~0u, 0) != 0)
    return errno == ENOSYS ? close_listed_but(keep) : -1;
  return 0;
}

[[noreturn]] void run_child(CreateProcessOptions& p, DescriptorPlan& plan, bool env_ok,
                            const char* path, char* const* argv, char* const* envp, int report_fd) {
  int r = p.on_fork(0);
  if (r != 0) child_exit(r);

  // A failed duplication is reported; where the descriptors are required,
  // the child then ends before its program could run on streams not its own.
  auto dup_failed = [&] {
    const int e = child_errno();
    report(report_fd, CHILD_DUP2, e);
    if (plan.required) child_exit(e);
  };
  for (size_t i = 0; i < plan.moves.size(); ++i) {
    if (!plan.stage[i]) continue;
    plan.staged[i] = static_cast<int>(
        ::syscall(SYS_fcntl, plan.moves[i].second, F_DUPFD_CLOEXEC, plan.first_free));
    if (plan.staged[i] < 0) dup_failed();
  }
  for (size_t i = 0; i < plan.moves.size(); ++i) {
    const int dest = plan.moves[i].first;
    const int source = plan.moves[i].second;
    if (dest == source) {
      // Asked to appear in the new program: not closed on exec.
      ::syscall(SYS_fcntl, dest, F_SETFD, 0);
      continue;
    }
    if (plan.stage[i] && plan.staged[i] < 0) continue;  // reported above
    if (::syscall(SYS_dup2, plan.stage[i] ? plan.staged[i] : source, dest) < 0) dup_failed();
  }
  if (!env_ok) child_exit(-1);
  if (close_all_but(plan.keep) != 0) report(report_fd, CHILD_CLOSE, child_errno());
  if (!p.cwd().empty() && ::syscall(SYS_chdir, p.cwd().c_str()) != 0)
    report(report_fd, CHILD_CHDIR, child_errno());
  ::syscall(SYS_execve, path, argv, envp);
  int e = child_errno();
  report(report_fd, CHILD_EXEC, e);
  child_exit(e);
}

void log_child_report(const CreateProcessOptions& p, const ChildReport& r) {
  switch (r.kind) {
    case CHILD_DUP2:
      VORN_LOG(VORN_LOG_ERROR, SysText::PROC_DUP_2 << std::strerror(r.error));
      break;
    case CHILD_CLOSE:
      VORN_LOG(VORN_LOG_ERROR, SysText::PROC_CLOSE << std::strerror(r.error));
      break;
    case CHILD_CHDIR:
      VORN_LOG(VORN_LOG_ERROR,
               SysText::PROC_CHDIR << p.cwd() << SysText::PROC_CHDIR_ERR << r.error);
      break;
    case CHILD_EXEC:
      VORN_LOG(VORN_LOG_ERROR, SysText::QUOTE << p.path() << SysText::QUOTE << SysText::PROC_EXEC
                                              << r.error << SysText::PROC_EXEC_END
                                              << std::strerror(r.error));
      break;
    default:
      break;
  }
}

// A close-on-exec pipe whose ends lie above `min_fd`, clear of every
// descriptor number the child will write to.
int open_report_pipe(int min_fd, int fds[2]) {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) return last_error();
  for (int i = 0; i < 2; ++i) {
    fds[i] = raw[i] >= min_fd ? raw[i] : ::fcntl(raw[i], F_DUPFD_CLOEXEC, min_fd);
    if (fds[i] < 0) {
      int e = last_error();
      if (i == 1 && fds[0] != raw[0]) ::close(fds[0]);
      ::close(raw[0]);
      ::close(raw[1]);
      return e;
    }
  }
  for (int i = 0; i < 2; ++i)
    if (fds[i] != raw[i]) ::close(raw[i]);
  return 0;
}

// Whether waitid can wait through a process descriptor (Linux 5.4 on): a
// descriptor that cannot be open gives EBADF there, an unknown id type
// EINVAL before (a negative one would give EINVAL everywhere).
bool can_wait_on_descriptors() {
  static const bool yes = [] {
    siginfo_t info{};
    return ::waitid(P_PIDFD, static_cast<id_t>(INT_MAX), &info, WEXITED | WNOHANG) != 0 &&
           errno == EBADF;
  }();
  return yes;
}

// Refusals that mean "not this way here" (an older kernel, or a sandbox that
// filters the call), as opposed to a fork that failed (EAGAIN, ENOMEM).
bool refused(int err) { return err == ENOSYS || err == EPERM || err == EINVAL; }

// Forks, with a process descriptor of the child in *pidfd when `pidfd` is
// not null and the system gives one (else -1). Returns as fork does, with
// *settled true when the child had already run its program or ended by
// then. CLONE_VFORK without CLONE_VM: the child still gets a copy of the
// memory, and only the calling thread waits for it.
pid_t fork_child(int* pidfd, bool* settled) {
  *settled = false;
  if (pidfd == nullptr) return ::fork();
  *pidfd = -1;
  const sys_detail::ChildStart newest = sys_detail::newest_child_start.load();
  if (newest != sys_detail::ChildStart::fork && can_wait_on_descriptors()) {
    if (newest == sys_detail::ChildStart::clone3) {
      clone_args args{};
      args.flags = CLONE_PIDFD | CLONE_VFORK;
      args.pidfd = reinterpret_cast<uintptr_t>(pidfd);
      args.exit_signal = SIGCHLD;
      const long pid = ::syscall(SYS_clone3, &args, sizeof(args));
      *settled = pid > 0;
      if (pid >= 0 || !refused(errno)) return static_cast<pid_t>(pid);
    }
    // x86-64 argument order: flags, stack, parent's descriptor, child tid, tls.
    const long pid = ::syscall(SYS_clone, CLONE_PIDFD | CLONE_VFORK | SIGCHLD, 0, pidfd, 0, 0);
    *settled = pid > 0;
    if (pid >= 0 || !refused(errno)) return static_cast<pid_t>(pid);
    *pidfd = -1;
  }
  return ::fork();
}

int start_process(CreateProcessOptions& p_args, int* c_pid, int* pidfd) {
  if (p_args.path().empty()) {
    VORN_LOG(VORN_LOG_ERROR, SysText::PROC_NO_PATH);
    return SYS_ERROR_EINVAL;
  }
  CStringVector argv_store, envp_store;
  build_argv(p_args, argv_store);
  const bool env_ok = build_envp(p_args, envp_store);
  char* const* argv = argv_store.build();
  char* const* envp = envp_store.build();
  const std::string path = p_args.path();
  DescriptorPlan plan;
  plan_descriptors(p_args, plan);
  plan.required = pidfd != nullptr;

  int report_pipe[2];
  int rc = open_report_pipe(plan.first_free, report_pipe);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, SysText::PROC_FORK << SysText::QUOTE << path << SysText::QUOTE
                                                << SysText::PROC_FORK_FAILED << rc);
    return rc;
  }
  plan.first_free = std::max(report_pipe[0], report_pipe[1]) + 1;
  plan.keep.insert(
      std::upper_bound(plan.keep.begin(), plan.keep.end(), static_cast<unsigned>(report_pipe[1])),
      static_cast<unsigned>(report_pipe[1]));

  bool settled = false;
  pid_t pid = fork_child(pidfd, &settled);
  *c_pid = pid;
  if (pid == 0) run_child(p_args, plan, env_ok, path.c_str(), argv, envp, report_pipe[1]);
  ::close(report_pipe[1]);
  if (pid < 0) {
    int e = last_error();
    ::close(report_pipe[0]);
    VORN_LOG(VORN_LOG_ERROR, SysText::PROC_FORK << SysText::QUOTE << path << SysText::QUOTE
                                                << SysText::PROC_FORK_FAILED << e);
    return e;
  }
  // Another process may hold the write end too: one forked without exec by
  // another thread while the pipe was open. Reading until the pipe closes
  // would wait for that process as well, so a settled child's records are
  // read only as far as they are there. After a plain fork nothing tells
  // when the child is done but the pipe closing: that fallback reads until
  // then, and can still wait for such a process.
  if (settled) ::fcntl(report_pipe[0], F_SETFL, O_NONBLOCK);
  ChildReport r;
  int dup_error = 0;
  for (;;) {
    ssize_t n = ::read(report_pipe[0], &r, sizeof(r));
    if (n < 0 && errno == SYS_ERROR_EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof(r))) break;
    log_child_report(p_args, r);
    if (r.kind == CHILD_DUP2 && dup_error == 0) dup_error = r.error;
  }
  ::close(report_pipe[0]);
  if (!plan.required || dup_error == 0) return 0;
  // The child ended without running its program: reap it, and fail.
  siginfo_t info;
  int w;
  do {
    w = *pidfd >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(*pidfd), &info, WEXITED)
                    : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
  } while (w != 0 && errno == SYS_ERROR_EINTR);
  if (*pidfd >= 0) ::close(*pidfd);
  *pidfd = -1;
  *c_pid = -1;
  errno = dup_error;
  return dup_error;
}

}  // namespace

std::atomic<sys_detail::ChildStart> sys_detail::newest_child_start{sys_detail::ChildStart::clone3};

int sys_create_process(CreateProcessOptions& p_args, int* c_pid) {
  return start_process(p_args, c_pid, nullptr);
}

int sys_detail::create_process_with_descriptor(CreateProcessOptions& p_args, int* c_pid,
                                               int* pidfd) {
  *pidfd = -1;
  return start_process(p_args, c_pid, pidfd);
}

int sys_exec(const CreateProcessOptions& p_args) {
  CStringVector argv_store;
  build_argv(p_args, argv_store);
  ::execv(p_args.path().c_str(), argv_store.build());
  int e = last_error();
  VORN_LOG(VORN_LOG_ERROR, SysText::QUOTE << p_args.path() << SysText::QUOTE << SysText::PROC_EXEC
                                          << e << SysText::PROC_EXEC_END << std::strerror(e));
  return e;
}

int close_fd(int fd) {
  // On Linux the descriptor is released even when close is interrupted;
  // closing it again could close a descriptor another thread just opened.
  if (::close(fd) == 0 || errno == SYS_ERROR_EINTR) return 0;
  return -1;
}

int close_all_files(const std::set<int>* allowed_to_stay) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  const int own = ::dirfd(dir);
  std::vector<int> to_close;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) {
        ::closedir(dir);
        return -1;
      }
      break;
    }
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own || (allowed_to_stay && allowed_to_stay->count(fd))) continue;
    to_close.push_back(fd);
  }
  for (int fd : to_close) close_fd(fd);
  ::closedir(dir);
  return 0;
}

void sys_exit_no_cleanup(int exit_status) { ::_exit(exit_status); }

std::string sys_getusername() {
  const uid_t uid = ::getuid();
  std::vector<char> work(1024);
  for (;;) {
    passwd entry;
    passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &entry, work.data(), work.size(), &found);
    // A long entry needs a larger work buffer, not a failure.
    if (rc == ERANGE && work.size() < (1u << 20)) {
      work.resize(work.size() * 2);
      continue;
    }
    if (rc == 0 && found) return found->pw_name;
    VORN_LOG(VORN_LOG_ERROR, SysText::PROC_USERNAME << rc << SysText::PROC_USERNAME_UID << uid);
    return "error";
  }
}

std::string sys_getexename() {
  // Grows until the whole path fits: a cut path would name another file.
  for (size_t size = 512; size <= (1u << 20); size *= 2) {
    std::vector<char> buf(size);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) break;
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
  }
  VORN_LOG(VORN_LOG_ERROR, SysText::PROC_EXENAME << last_error());
  return "error";
}

}  // namespace vorn
