// The logger's reach outside the process: notification mail through the
// system's mail program, and a shell command's output copied into the log.
//
// Mail runs the program with an argument vector, never through a shell, so
// nothing in a subject or recipient can expand or start another command.
#include <vorn/Logger.h>

#include <vorn/sys/networking.h>
#include <vorn/sys/process.h>

#include "log/vorn_LoggerInternal.h"
#include "log/LogTexts.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace vorn {

namespace {

// Appended to every recipient name without an "@".
const char* const kDefaultMailDomain = "@localhost";

std::mutex s_mail_program_mu;
std::string& mail_program() {
  static std::string* program = new std::string("/bin/mailx");
  return *program;
}

std::atomic<time_t> s_last_send_time{0};

// Writes the whole buffer; a reader that went away yields EPIPE instead of
// a SIGPIPE that would end the process.
int write_all_nosignal(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  int err = 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == SYS_ERROR_EINTR) continue;
      err = errno != 0 ? errno : -1;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == EPIPE) {
    // Consume the SIGPIPE raised for this thread before unblocking it.
    const struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return err;
}

void* mail_thread(void* arg) {
  Mail* mail = static_cast<Mail*>(arg);
  const int rc = mail->send();
  if (rc != 0)
    VORN_LOG(VORN_LOG_ERROR, LogText::MAIL_SEND_ERROR << mail->m_subj << LogText::MAIL_E << rc);
  delete mail;
  return nullptr;
}

}  // namespace

std::string Logger::set_mail_program(const std::string& path) {
  std::lock_guard<std::mutex> lk(s_mail_program_mu);
  std::string old = mail_program();
  mail_program() = path;
  return old;
}

std::string Logger::get_mail_program() {
  std::lock_guard<std::mutex> lk(s_mail_program_mu);
  return mail_program();
}

Mail::Mail(const std::string& d, const std::string& s, const std::string& b)
    : m_dest(d), m_subj(s), m_body(b) {}

std::string Mail::enquote(const std::string& s) {
  std::string r("\"");
  for (char c : s) {
    if (c == '\\' || c == '"') r += '\\';
    r += c;
  }
  r += '"';
  return r;
}

int Mail::send() {
  const std::vector<std::string> recipients = logger_detail::split_trimmed(m_dest, ',');
  if (recipients.empty()) return SYS_ERROR_EINVAL;

  CreateProcessOptions opts;
  opts.path(Logger::get_mail_program());
  opts.arg("-s", m_subj);
  opts.arg("--");  // recipients are never options
  for (const std::string& r : recipients)
    opts.arg(r.find('@') == std::string::npos ? r + kDefaultMailDomain : r);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    const int e = errno != 0 ? errno : -1;
    VORN_LOG(VORN_LOG_ERROR, LogText::MAILX_ERROR << e);
    return e;
  }
  opts.fd_dup(0, fds[0]);
  int pid = -1;
  const int rc = sys_create_process(opts, &pid);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    VORN_LOG(VORN_LOG_ERROR, LogText::MAILX_ERROR << rc);
    return rc;
  }
  const int werr = write_all_nosignal(fds[1], m_body.data(), m_body.size());
  close(fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == SYS_ERROR_EINTR) {
  }
  if (werr != 0) return werr;
  // A mail program that failed did not send the mail: say so.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

void Logger::send_mail(const std::string& dest, const std::string& subj, const std::string& b,
                       size_t limit_seconds) {
  const time_t now = time(nullptr);
  time_t last = s_last_send_time.load();
  // Unsigned difference: a clock set back lets the mail through.
  while (static_cast<size_t>(static_cast<unsigned long>(now - last)) >= limit_seconds) {
    if (!s_last_send_time.compare_exchange_weak(last, now)) continue;
    Mail* mail = new Mail(dest, subj, b);
    pthread_t thr;
    const int rc = pthread_create(&thr, nullptr, &mail_thread, mail);
    if (rc != 0) {
      VORN_LOG(VORN_LOG_ERROR, LogText::MAIL_SEND_ERROR << subj << LogText::MAIL_E << rc);
      delete mail;
    } else {
      pthread_detach(thr);
    }
    return;
  }
  VORN_LOG(VORN_LOG_ERROR, LogText::MAIL_DROPPING << subj << " " << b);
}

void Logger::log_shell_cmd(const char* cmd) {
  errno = 0;
  FILE* p = popen(cmd, "r");
  if (p == nullptr) {
    const int e = errno != 0 ? errno : -1;
    VORN_LOG(VORN_LOG_ERROR, LogText::MAIL_UNABLE_TO_RUN << cmd << LogText::MAIL_ERR << e);
    return;
  }
  char buf[2047];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) log(buf, n);
  log("\n", 1);
  pclose(p);
}

}  // namespace vorn
