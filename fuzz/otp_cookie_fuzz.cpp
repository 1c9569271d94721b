// The one-time-password login over the Set-Cookie value of its answer: the
// session's expiry date and id are read out of it, the renewal timer is set
// from the expiry and the session is stored. Any cookie must end in a
// stored session with a timer, or in a refusal with a reason and no timer.
#include <OtpAuthenticator.h>
#include <vorn/Logger.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace vorn {

class OtpAuthenticatorTestAccess {
 public:
  static int take_cookie(OtpAuthenticator& a, const std::string& cookie,
                         const std::string& session_path, std::string& error) {
    a.m_otp_cookie = cookie;
    a.m_session_filepath = session_path;
    return a.take_session_cookie(error);
  }
  static bool has_timer(const OtpAuthenticator& a) {
    return a.m_otp_expire_timer_id != 0xFFFFFFFFu;
  }
};

}  // namespace vorn

namespace {

struct SessionFile {
  SessionFile() {
    char p[] = "/tmp/otp_cookie_fuzz_XXXXXX";
    const int fd = ::mkstemp(p);
    if (fd < 0) std::abort();
    ::close(fd);
    path = p;
  }
  ~SessionFile() { ::unlink(path.c_str()); }
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SessionFile file;
  static vorn::OtpAuthenticator* auth = [] {
    vorn::Logger::log_level(vorn::VORN_LOG_NONE);
    return new vorn::OtpAuthenticator();
  }();
  const std::string cookie(reinterpret_cast<const char*>(data), size);
  std::string error;
  const int r = vorn::OtpAuthenticatorTestAccess::take_cookie(*auth, cookie, file.path, error);
  if (r == 0 && !vorn::OtpAuthenticatorTestAccess::has_timer(*auth)) std::abort();
  if (r != 0 && error.empty()) std::abort();
  auth->clear_otp_session();
  if (vorn::OtpAuthenticatorTestAccess::has_timer(*auth)) std::abort();
  return 0;
}
