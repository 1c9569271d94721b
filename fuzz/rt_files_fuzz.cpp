// Files the record library and the one-time-password login read: the input
// (after a selector byte) is written to a file in a private directory and
// handed to the loader, the other files of a load being small valid ones.
//   0  product map;  1, 2, 3  the user map's product, feature or user file;
//   4  the property store and a connection string taken from a file (its
//      RT_CONNECTION may name the file itself through "@SELF@", so the
//      depth bound runs);
//   5  the password login's counter and session files.
// Schemes that would leave the directory (other files, the registry, HTTP)
// are disarmed first, so no outside text picks what else is read.
#include <OtpAuthenticator.h>

#include <vorn/Logger.h>
#include <vorn/RT_ConnectionProtocol.h>
#include <vorn/RT_ProductMap.h>
#include <vorn/RT_UserMap.h>
#include <vorn/rt_api.h>

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace vorn {
// The login keeps its file readers private; the tests reach them the same way.
class OtpAuthenticatorTestAccess {
 public:
  explicit OtpAuthenticatorTestAccess(OtpAuthenticator& a) : m_a(a) {}
  bool read_session(std::string& token, std::string& id, std::string& expiry) {
    return m_a.read_session_file(token, id, expiry);
  }

 private:
  OtpAuthenticator& m_a;
};
}  // namespace vorn

namespace {

const char* const kProducts =
    "<Products>\n"
    "  <Product name=\"Equities\" id=\"101\" rt=\"11\" dly=\"12\" eod=\"13\"/>\n"
    "  <AccessRecord perm_id=\"11\" caccess=\"EQ1\"/>\n"
    "</Products>\n";
const char* const kFeatures =
    "<Features>\n  <Feature name=\"Nine\" id=\"9\" access=\"FEAT9\"/>\n</Features>\n";
const char* const kUsers =
    "<Users>\n"
    "  <User name=\"alice\" passwd=\"AQIDBAUGBwgJpIXWlaEzYpjs5I0lZ7c7vpIfVHx3+ZpeGlmiKl+HPgk=\" "
    "serial=\"S-1\">\n  <Caccess> EQ1, FEAT9 </Caccess>\n  </User>\n"
    "</Users>\n";

void remove_dir();

// Never destroyed, so that the exit handler can still name it.
const std::string& dir() {
  static const std::string* d = [] {
    char t[] = "/tmp/rt_files_fuzz_XXXXXX";
    if (::mkdtemp(t) == nullptr) std::abort();
    std::atexit(&remove_dir);
    return new std::string(t);
  }();
  return *d;
}

// The directory goes with the process: every run makes its own.
void remove_dir() {
  std::error_code ec;
  std::filesystem::remove_all(dir(), ec);
}

std::string put(const std::string& name, const std::string& text) {
  const std::string path = dir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return path;
}

// "file:", "reg:" and "http(s):" lose their colon, in any case.
std::string disarm(std::string text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ':') continue;
    size_t b = i;
    while (b > 0 && std::isalpha(static_cast<unsigned char>(text[b - 1]))) --b;
    std::string word = text.substr(b, i - b);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == "file" || word == "reg" || word == "http" || word == "https") text[i] = '_';
  }
  return text;
}

void products(const std::string& text) {
  vorn::RT_ProductMap map;
  if (map.load(put("p.xml", text).c_str()) != vorn::RT_NO_ERROR) return;
  map.get_perm_id(101, 'r');
  map.get_perm_id(101, 'e');
  unsigned n = 0;
  const unsigned* ids = map.get_perm_ids("EQ1", &n);
  if (n != 0 && ids == nullptr) std::abort();
  for (unsigned i = 0; i < n; ++i)
    if (ids[i] > map.get_max_perm_id()) std::abort();
}

void users(const std::string& text, int which) {
  const std::string p = put("p.xml", which == 0 ? text : kProducts);
  const std::string f = put("f.xml", which == 1 ? text : kFeatures);
  const std::string u = put("u.xml", which == 2 ? text : kUsers);
  vorn::RT_UserMap map;
  if (map.load(p, f, u) != vorn::RT_NO_ERROR) return;
  for (const char* name : {"alice", "bob", ""}) {
    vorn::RT_User user(name, "", "secret1");
    map.authenticate(user);
    size_t n = 0;
    user.get_caccess(&n);
    user.is_permissioned(11);
    user.is_feature_permissioned(9);
  }
}

void properties(const std::string& raw) {
  std::string text = disarm(raw);
  const std::string self = "file://" + dir() + "/c.cfg";
  for (size_t at; (at = text.find("@SELF@")) != std::string::npos;) text.replace(at, 6, self);
  const std::string path = put("c.cfg", text);
  if (vorn::QVB::load_properties(path.c_str(), false) == vorn::RT_NO_ERROR) {
    char value[vorn::QVB::MAX_PROPERTY_SIZE];
    vorn::QVB::get_property("RT_HOST", value, "");
  }
  std::unique_ptr<vorn::RT_ConnectionProtocol> p(
      vorn::RT_ConnectionProtocol::create(self.c_str(), nullptr));
  if (p && p->host.empty()) std::abort();
  // Properties name the parts when a connection string names none.
  std::unique_ptr<vorn::RT_ConnectionProtocol> q(
      vorn::RT_ConnectionProtocol::create(nullptr, nullptr, nullptr));
  if (q && q->host.empty()) std::abort();
  vorn::QVB::load_properties((dir() + "/empty.cfg").c_str(), false);
}

void otp(const std::string& text) {
  const size_t cut = text.find('\f');
  put("dev.data", text.substr(0, cut));
  put("dev-Session.data", cut == std::string::npos ? text : text.substr(cut + 1));
  vorn::OtpAuthenticator a;
  vorn::OtpAuthenticator::ConnectionInfo info;
  info.user = "u-1";
  info.device_id = "dev";
  info.counter = "7";
  info.key = std::string(128, 'a');
  info.counter_filepath = dir();
  a.set_connection_info(info, false);
  vorn::OtpAuthenticatorTestAccess access(a);
  std::string token, id, expiry;
  if (access.read_session(token, id, expiry) &&
      (token.empty() || id.empty() || expiry.empty() || token.find('\n') != std::string::npos))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet =
      (vorn::Logger::log_level(vorn::VORN_LOG_NONE), put("empty.cfg", ""), true);
  (void)quiet;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      products(text);
      break;
    case 1:
    case 2:
    case 3:
      users(text, data[0] % 6 - 1);
      break;
    case 4:
      properties(text);
      break;
    default:
      otp(text);
      break;
  }
  return 0;
}
