// Request identity, ticket headers and the system-ticket program runner.
#include <vorn/HttpPrincipal.h>

#include <vorn/DynBuffer.h>
#include <vorn/HttpHeader2.h>
#include <vorn/Logger.h>
#include <vorn/sys/networking.h>
#include <vorn/tiko_utils.h>

#include "http/http_internal.h"
#include "http/HttpTexts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <sstream>

namespace vorn {

// Holds the identity fields. It is allocated only when a field is first set; with no Impl, every
// getter returns an empty string or its default.
struct HttpPrincipal::Impl {
  std::string m_user;
  std::string m_client;
  std::string m_serial;
  std::string m_real_user;
  HttpAuthType m_auth_type = HTTPAUTHTYPE_UNDEFINED;
  UserType m_user_type = HTTPUSERTYPE_UNKNOWN;
  bool m_morphed = false;
};

namespace {

// This is the program set_system_ticket runs unless LLD_TOKEN_BINARY names another.
const char k_default_token_program[] = "/home/qrv/svc_tiko/bin/tiko_token";
// Shared by all principals and read once per set_system_ticket call, so a change made meanwhile
// applies from the next call on. The default is 30000 ms.
std::atomic<unsigned> s_ticket_timeout_ms{30000};

// Fixed on first use for the life of the process.
const std::string& token_program_path() {
  static const std::string path = [] {
    const char* env = std::getenv("LLD_TOKEN_BINARY");
    return std::string(env != nullptr ? env : k_default_token_program);
  }();
  return path;
}

// Keeps a failure code nonzero, so a failed call that left errno at 0 is not mistaken for success
// by callers that treat 0 as success.
int errno_or_minus_one() { return errno != 0 ? errno : -1; }

// Uses monotonic milliseconds, so deadlines do not move when the wall clock is changed.
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Kills the child and waits for it, retrying when the wait is interrupted, so no zombie is left
// behind.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == SYS_ERROR_EINTR) {
  }
}

}  // namespace

HttpPrincipal::HttpPrincipal(HttpHeader2& hdr) : m_hdr(hdr) {}

// Makes a deep copy: the copy gets its own Impl, or none if the source has none.
HttpPrincipal::HttpPrincipal(const HttpPrincipal& other)
    : m_impl(other.m_impl ? new Impl(*other.m_impl) : nullptr), m_hdr(other.m_hdr) {}

// Only the identity is copied. m_hdr is not assigned, so this object keeps its own header.
HttpPrincipal& HttpPrincipal::operator=(const HttpPrincipal& other) {
  if (this == &other) return *this;
  if (other.m_impl)
    impl() = *other.m_impl;
  else
    m_impl.reset();
  return *this;
}

HttpPrincipal::~HttpPrincipal() { clear(); }

void HttpPrincipal::clear() { m_impl.reset(); }

// Creates the Impl on first write; every setter goes through here.
HttpPrincipal::Impl& HttpPrincipal::impl() {
  if (!m_impl) m_impl.reset(new Impl());
  return *m_impl;
}

const std::string& HttpPrincipal::user() const { return m_impl ? m_impl->m_user : m_empty; }
const std::string& HttpPrincipal::client() const { return m_impl ? m_impl->m_client : m_empty; }
const std::string& HttpPrincipal::serial() const { return m_impl ? m_impl->m_serial : m_empty; }
const std::string& HttpPrincipal::real_user() const {
  return m_impl ? m_impl->m_real_user : m_empty;
}
HttpAuthType HttpPrincipal::auth_type() const {
  return m_impl ? m_impl->m_auth_type : HTTPAUTHTYPE_UNDEFINED;
}
HttpPrincipal::UserType HttpPrincipal::user_type() const {
  return m_impl ? m_impl->m_user_type : HTTPUSERTYPE_UNKNOWN;
}
bool HttpPrincipal::morphed() const { return m_impl ? m_impl->m_morphed : false; }

HttpPrincipal& HttpPrincipal::user(const std::string& v) {
  impl().m_user = v;
  return *this;
}
HttpPrincipal& HttpPrincipal::client(const std::string& v) {
  impl().m_client = v;
  return *this;
}
HttpPrincipal& HttpPrincipal::serial(const std::string& v) {
  impl().m_serial = v;
  return *this;
}
HttpPrincipal& HttpPrincipal::real_user(const std::string& v) {
  impl().m_real_user = v;
  return *this;
}
HttpPrincipal& HttpPrincipal::auth_type(HttpAuthType v) {
  impl().m_auth_type = v;
  return *this;
}
HttpPrincipal& HttpPrincipal::user_type(UserType v) {
  impl().m_user_type = v;
  return *this;
}
HttpPrincipal& HttpPrincipal::morphed(bool v) {
  impl().m_morphed = v;
  return *this;
}

// Switches to basic authentication and resets every other identity field, so nothing from an
// earlier ticket survives.
HttpPrincipal& HttpPrincipal::basic_auth(const std::string& user) {
  Impl& i = impl();
  i.m_auth_type = HTTPAUTHTYPE_BASIC;
  i.m_user = user;
  i.m_client.clear();
  i.m_serial.clear();
  i.m_real_user.clear();
  i.m_user_type = HTTPUSERTYPE_UNKNOWN;
  i.m_morphed = false;
  return *this;
}

// user joins client and serial with a dash, and real_user is built the same way from real_user and
// real_serial: client "abc" with serial "12" gives "abc-12", and an empty serial gives "abc". A
// user_type other than the three known texts leaves m_user_type as it was.
HttpPrincipal& HttpPrincipal::quorvel_auth(const std::string& client, const std::string& serial,
                                           const std::string& real_user,
                                           const std::string& real_serial,
                                           const std::string& user_state,
                                           const std::string& user_type) {
  Impl& i = impl();
  i.m_auth_type = HTTPAUTHTYPE_QUORVEL_TICKET;
  i.m_client = client;
  i.m_serial = serial;
  i.m_user = serial.empty() ? client : client + "-" + serial;
  i.m_real_user = real_serial.empty() ? real_user : real_user + "-" + real_serial;
  if (user_type == "CLIENT")
    i.m_user_type = HTTPUSERTYPE_CLIENT;
  else if (user_type == "SYSTEM")
    i.m_user_type = HTTPUSERTYPE_SYSTEM;
  else if (user_type == "EMPLOYEE")
    i.m_user_type = HTTPUSERTYPE_EMPLOYEE;
  i.m_morphed = user_state == "MORPHED";
  return *this;
}

// Fills the identity from the x-tiko-* lines of m_hdr. An absent header clears its field, and a
// user type that is not one of the three known values becomes unknown.
void HttpPrincipal::ticket_from_header() {
  Impl& i = impl();
  i.m_auth_type = HTTPAUTHTYPE_QUORVEL_TICKET;
  std::string v;
  // For a system caller, x-tiko-system names the user, but a non-empty x-tiko-username later
  // replaces it with client and serial.
  if (m_hdr.get_lower("x-tiko-usertype", &v) && v == "SYSTEM") {
    i.m_user_type = HTTPUSERTYPE_SYSTEM;
    if (!m_hdr.get_lower("x-tiko-system", &i.m_user)) i.m_user.clear();
  } else if (v == "CLIENT") {
    i.m_user_type = HTTPUSERTYPE_CLIENT;
  } else if (v == "EMPLOYEE") {
    i.m_user_type = HTTPUSERTYPE_EMPLOYEE;
  } else {
    i.m_user_type = HTTPUSERTYPE_UNKNOWN;
  }
  if (!m_hdr.get_lower("x-tiko-username", &i.m_client)) i.m_client.clear();
  if (!m_hdr.get_lower("x-tiko-serial", &i.m_serial)) i.m_serial.clear();
  if (!m_hdr.get_lower("x-tiko-original-username", &i.m_real_user)) i.m_real_user.clear();
  std::string real_serial;
  if (m_hdr.get_lower("x-tiko-original-serial", &real_serial) && !real_serial.empty())
    i.m_real_user += "-" + real_serial;
  std::string state;
  i.m_morphed = m_hdr.get_lower("x-tiko-userstate", &state) && state == "MORPHED";
  if (!i.m_client.empty())
    i.m_user = i.m_serial.empty() ? i.m_client : i.m_client + "-" + i.m_serial;
}

void HttpPrincipal::set_ticket_timeout_ms(unsigned ms) { s_ticket_timeout_ms = ms; }
unsigned HttpPrincipal::ticket_timeout_ms() { return s_ticket_timeout_ms; }

// Runs the token program and reads everything it writes to standard output until end of file. It
// then waits for the program to exit and parses the output as header lines added to m_hdr; on
// success the identity is read back through ticket_from_header. Returns 0, an errno value, a
// SYS_ERROR_* code, the program's nonzero exit status, or -1.
int HttpPrincipal::set_system_ticket() {
  int fds[2];
  // Close-on-exec keeps both ends out of programs that other threads start
  // meanwhile; the child's copy on descriptor 1 is made by dup2 and stays.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int e = errno_or_minus_one();
    VORN_LOG(VORN_LOG_ERROR, HttpText::TKT_PIPE << e);
    return e;
  }
  const std::string& path = token_program_path();
  // Everything the child needs is prepared before the fork: after it, the
  // child of a multi-threaded process only rearranges descriptors and execs.
  char arg0[] = "/home/qrv/svc_tiko/bin/tiko_token";
  // argv[1] is an empty argument, and argv[2] asks for a system ticket.
  char arg1[] = "";
  char arg2[] = "system";
  char* const argv[] = {arg0, arg1, arg2, nullptr};
  const unsigned timeout = s_ticket_timeout_ms;
  // One deadline covers both reading the output and waiting for exit. With the default 30000 ms, a
  // program that finishes writing after 20 s has 10 s left to exit.
  const long long deadline = now_ms() + timeout;

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno_or_minus_one();
    ::close(fds[0]);
    ::close(fds[1]);
    VORN_LOG(VORN_LOG_ERROR, HttpText::TKT_FORK << e);
    return e;
  }
  if (pid == 0) {
    // dup2 onto the same descriptor would leave close-on-exec set, and the write end would vanish
    // at exec. So when the pipe already sits on descriptor 1, the flag is cleared instead.
    if (fds[1] != 1) {
      if (::dup2(fds[1], 1) < 0) ::_exit(1);
    } else {
      ::fcntl(1, F_SETFD, 0);
    }
    ::execv(path.c_str(), argv);
    ::_exit(1);
  }
  ::close(fds[1]);

  // Collects the child's whole output. The loop ends on end of file, a poll or read error, or the
  // deadline.
  DynBuffer out(1024);
  int code = 0;
  bool timed_out = false;
  for (;;) {
    // The remaining time is recomputed on each pass, so a poll that times out (pr == 0) comes back
    // here and ends the loop as a timeout.
    const long long left = deadline - now_ms();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p = {fds[0], POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(left));
    if (pr < 0) {
      if (errno == SYS_ERROR_EINTR) continue;
      code = errno_or_minus_one();
      break;
    }
    if (pr == 0) continue;
    unsigned char* w = out.reserve_write(1024);
    const ssize_t n = ::read(fds[0], w, 1024);
    if (n > 0) {
      out.commit_write(static_cast<size_t>(n));
    } else if (n == 0) {
      // End of file is the only normal way out; SYS_ERROR_ECLOSED marks it as success for the
      // check below.
      code = SYS_ERROR_ECLOSED;
      break;
    } else if (errno != SYS_ERROR_EINTR) {
      code = errno_or_minus_one();
      break;
    }
  }
  ::close(fds[0]);
  if (timed_out) {
    VORN_LOG(VORN_LOG_ERROR, HttpText::TKT_TIMEOUT << timeout << HttpText::TKT_MS_KILLED);
    kill_and_reap(pid);
    return SYS_ERROR_ETIMEDOUT;
  }
  // Any other code is a poll or read error.
  if (code != SYS_ERROR_ECLOSED) {
    VORN_LOG(VORN_LOG_ERROR, HttpText::TKT_READ << code);
    kill_and_reap(pid);
    return code;
  }

  // After end of file, the child is polled without blocking every 5 ms until the same deadline. A
  // program that closes its output but never exits is therefore killed rather than waited on
  // forever.
  siginfo_t info;
  for (;;) {
    // si_pid is zeroed before each call, so a return that found no exited child reads as 0 below.
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
      if (errno == SYS_ERROR_EINTR) continue;
      const int e = errno_or_minus_one();
      VORN_LOG(VORN_LOG_ERROR,
               HttpText::TKT_CHILD << HttpText::TKT_WAITID << HttpText::TKT_ERR << e);
      kill_and_reap(pid);
      return e;
    }
    if (info.si_pid != 0) break;
    if (now_ms() >= deadline) {
      VORN_LOG(VORN_LOG_ERROR, HttpText::TKT_TIMEOUT << timeout << HttpText::TKT_MS_KILLED);
      kill_and_reap(pid);
      return SYS_ERROR_ETIMEDOUT;
    }
    const timespec nap = {0, 5 * 1000 * 1000};
    ::nanosleep(&nap, nullptr);
  }
  // Death by a signal returns -1. si_status then holds the signal number, which is only logged.
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    VORN_LOG(VORN_LOG_ERROR, HttpText::TKT_CHILD << HttpText::TKT_RECVD_SIGNAL << info.si_status
                                                 << HttpText::TKT_ERR << -1);
    return -1;
  }
  // A normal exit with a nonzero status returns that status.
  if (info.si_status != 0) {
    VORN_LOG(VORN_LOG_ERROR, HttpText::TKT_CHILD << HttpText::TKT_EXITED_ERROR << info.si_status
                                                 << HttpText::TKT_ERR << info.si_status);
    return info.si_status;
  }

  // Success needs three things: the parse did not fail, it took all of the output, and m_hdr
  // gained at least one line. Comparing counts allows m_hdr to hold lines already before the call.
  const size_t lines_before = m_hdr.count();
  const char* text = out.c_str();
  size_t consumed = 0;
  const int r = m_hdr.deserialize(text, &consumed);
  if (r != -1 && consumed == out.size() && m_hdr.count() != lines_before) {
    ticket_from_header();
    return 0;
  }
  // A parse that fails outright gives SYS_ERROR_EPROTO, while a partial or empty result gives -1.
  // The logged output goes through censor_header_lines first.
  const int e = r == -1 ? SYS_ERROR_EPROTO : 0;
  VORN_LOG(VORN_LOG_ERROR, HttpText::TKT_FAILED
                               << e << HttpText::TKT_NCONSUMED << consumed << HttpText::TKT_SIZE
                               << out.size() << HttpText::REQ_BODY_TAIL
                               << http_detail::censor_header_lines(text, out.size()));
  return e != 0 ? e : -1;
}

// Any value not listed prints as unknown.
std::ostream& operator<<(std::ostream& os, HttpPrincipal::UserType t) {
  switch (t) {
    case HttpPrincipal::HTTPUSERTYPE_CLIENT:
      return os << "client";
    case HttpPrincipal::HTTPUSERTYPE_EMPLOYEE:
      return os << "employee";
    case HttpPrincipal::HTTPUSERTYPE_SYSTEM:
      return os << "system";
    default:
      return os << "unknown";
  }
}

// auth_type is printed as its numeric value.
std::ostream& operator<<(std::ostream& os, const HttpPrincipal& p) {
  return os << "user:" << p.user() << " real_user:" << p.real_user()
            << " morphed:" << (p.morphed() ? 1 : 0) << " user_type:" << p.user_type()
            << " auth_type:" << static_cast<int>(p.auth_type()) << " client:" << p.client()
            << " serial:" << p.serial();
}

}  // namespace vorn
