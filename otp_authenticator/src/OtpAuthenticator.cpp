#include "OtpAuthenticator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>
#include <curl/curl.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <vorn/HttpClient2.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/Logger.h>
#include <vorn/sys/networking.h>

#include "OtpTexts.h"
#include "util/printable_excerpt.h"

namespace vorn {

namespace {

constexpr uint32_t kNoTimer = 0xFFFFFFFFu;
constexpr int kNoAnswer = -61;
constexpr int kLoginFailed = -64;
constexpr int kAttempts = 5;
// A person is waiting for the login: a silent service must fail it in seconds,
// not after the HTTP client's generic ten-minute limit.
constexpr int kDefaultRequestLimitSecs = 10;
constexpr int kDefaultLoginLimitSecs = 30;
constexpr long kDefaultSessionSecs = 43199;
// The timer manager counts in 32-bit milliseconds.
constexpr long long kMaxDelaySecs = 4294967;
constexpr size_t kHmacKeyBytes = 64;
// A key of 128 digits, a line feed and a counter, with room to spare.
constexpr size_t kMaxCounterFileBytes = 64 * 1024;
// The longest counter argument an error repeats: a sign and 20 digits, with
// room for a few more.
constexpr size_t kMaxCounterTextShown = 24;
// Counter files whose unsaved counters one authenticator remembers.
constexpr size_t kMaxUnsavedCounters = 32;

// Strict decimal: optional sign, at least one digit, nothing else, in range.
bool parse_counter_argument(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || end != s.c_str() + s.size()) return false;
  out = static_cast<int64_t>(v);
  return true;
}

// What a store puts into the file, which decides whether another user's
// file that the user may write but not make private may take it, keeping
// its owner and mode (only its owner may change them):
// - a session token never: it must stay private;
// - a key the file does not hold yet only where the user's own link leads
//   there (see StoreTarget): the user's key goes only where the user put it;
// - the next counter of a key read from that very file always, as the file
//   holds that key already; elsewhere as a new key.
enum class Stored { SESSION, NEW_KEY, NEXT_COUNTER };

struct StoreRule {
  Stored what;
  // NEXT_COUNTER: the file the key was read from, by device and inode.
  bool key_file_known = false;
  uint64_t key_device = 0;
  uint64_t key_inode = 0;
};

// Where a store of a path goes (see store_target).
struct StoreTarget {
  std::string path;
  StoreRule rule;
  bool exists = false;  // a regular file is there
  bool in_place = false;
  bool through_link = false;
  bool users_link = false;  // through a link the user made
  int refused = 0;          // the errno the store fails with before it starts
};

// Whether another user's file `st`, opened for `target`, may take what the
// store puts there although it cannot be made private (see Stored).
bool keeps_foreign_mode(const StoreTarget& target, const struct stat& st) {
  switch (target.rule.what) {
    case Stored::SESSION:
      return false;
    case Stored::NEXT_COUNTER:
      if (target.rule.key_file_known &&
          static_cast<uint64_t>(st.st_dev) == target.rule.key_device &&
          static_cast<uint64_t>(st.st_ino) == target.rule.key_inode)
        return true;
      return target.users_link;
    case Stored::NEW_KEY:
      return target.users_link;
  }
  return false;
}

// make_private's refusal of another user's file that may not take what the
// store puts there (see Stored): no call failed, and the line of a key that
// cannot be stored names this cause; elsewhere it is told as EPERM.
constexpr int kAnotherUsersFile = -2;

// Makes the open file `fd` readable by its owner only. 0 on success, else the
// errno of the failure or kAnotherUsersFile. Another user's file that this
// user may write keeps its mode where `target` allows it (see Stored);
// `target` is null for a file the store has just made. Whose file it is, is
// asked of the file, not of a failed change of mode: root may change any
// file's mode, and another user's file made 0600 is still that user's to read.
int make_private(int fd, const StoreTarget* target) {
  struct stat st;
  if (target != nullptr) {
    if (::fstat(fd, &st) != 0) return errno;
    if (st.st_uid != geteuid()) {
      if (!keeps_foreign_mode(*target, st)) return kAnotherUsersFile;
      if (fchmod(fd, S_IRUSR | S_IWUSR) == 0 || errno == EPERM) return 0;
      return errno;
    }
  }
  if (fchmod(fd, S_IRUSR | S_IWUSR) == 0) return 0;
  return errno;
}

// Makes the open file `fd` hold `content` alone, readable by the owner only
// where the user may make it so (see make_private), and closes it. 0 on
// success, else the errno of the step that failed. A crash at any moment
// leaves the old text or the new one. In a file longer than the content,
// the old text's last characters, left behind the content until the cut,
// would extend its counter ("-10" rewritten as "-9" would read "-90"): there
// the content goes in with a line feed behind it, where the readers of both
// files stop, in one write, and the file is cut only once that is on disk.
// A file shorter than the content is first made as long as the content,
// its new bytes zeros, where the counter's reader stops too, and that is on
// disk before the content goes in: else the disk may take the content
// before the file's new length, leaving only its first characters ("99"
// rewritten as "100" would read "10").
int fill_private_file(int fd, const std::string& content, const StoreTarget* target) {
  int err = make_private(fd, target);
  struct stat st;
  if (err == 0 && ::fstat(fd, &st) != 0) err = errno;
  const off_t size = static_cast<off_t>(content.size());
  const bool longer = err == 0 && st.st_size > size;
  // A file with no text yet (a new one) has nothing a crash could cut.
  const bool grows = err == 0 && st.st_size > 0 && st.st_size < size;
  if (grows && ::ftruncate(fd, size) != 0) err = errno;
  if (err == 0 && grows && fsync(fd) != 0) err = errno;
  const std::string text = longer ? content + "\n" : content;
  size_t done = 0;
  while (err == 0 && done < text.size()) {
    const ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == SYS_ERROR_EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Else the disk may take the cut before the text, leaving the old counter's
  // first characters alone: "-1" cut to "-".
  if (err == 0 && longer && fsync(fd) != 0) err = errno;
  if (err == 0 && ::ftruncate(fd, size) != 0) err = errno;
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

// Writes `content` to a new file beside `path`, named as the file that
// replaces `path` is named, readable by the owner only. 0 with that name in
// `tmp`, else the errno of the step that failed; a failure leaves no file.
// `made` tells whether the file could be made at all.
int write_replacement(const std::string& path, const std::string& content, std::string& tmp,
                      bool& made) {
  tmp = path + ".XXXXXX";
  const int fd = mkstemp(&tmp[0]);  // created with mode 0600
  made = fd >= 0;
  if (fd < 0) return errno;
  const int err = fill_private_file(fd, content, nullptr);
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

// The directory a counter file path lies in.
std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the name `path` (with status `st`, taken without following a
// link) is another user's in a sticky directory, as /tmp, where only its
// owner or the directory's may replace it: a file beside it can be made
// there, but not renamed over it.
bool sticky_refuses_replace(const std::string& path, const struct stat& st) {
  if (st.st_uid == geteuid()) return false;
  struct stat dir;
  return ::stat(directory_of(path).c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 &&
         dir.st_uid != geteuid();
}

// The path the symbolic link at `path` names, read from the link itself so
// that it goes with the owner it is judged by; false where the link is not
// followed. The store resolves links itself, out of reach of the kernel's
// protection of shared directories, so it applies that rule itself: in a
// directory every user may write that has the sticky bit (as /tmp), a link
// is followed only if the user or the directory's owner made it; elsewhere
// only those who may write the directory can have put it there.
// `users_link`: the user made it.
bool followed_link(const std::string& path, std::string& named, bool& users_link) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat link;
  char text[PATH_MAX];
  ssize_t n = -1;
  if (::fstat(fd, &link) == 0 && S_ISLNK(link.st_mode)) n = ::readlinkat(fd, "", text, sizeof text);
  ::close(fd);
  if (n <= 0 || static_cast<size_t>(n) == sizeof text) return false;
  const std::string dir_path = directory_of(path);
  struct stat dir;
  if (::stat(dir_path.c_str(), &dir) != 0) return false;
  const bool own = link.st_uid == geteuid();
  const mode_t shared = S_ISVTX | S_IWOTH;
  if (!own && (dir.st_mode & shared) == shared && dir.st_uid != link.st_uid) return false;
  named.assign(text, static_cast<size_t>(n));
  if (named[0] != '/') named = dir_path + "/" + named;
  users_link = own;
  return true;
}

// Pushes the names of `path` onto `names`, the first one last, where the
// walk of resolve_followed takes it next.
void push_names(const std::string& path, std::vector<std::string>& names) {
  size_t end = path.size();
  while (end > 0) {
    const size_t slash = path.rfind('/', end - 1);
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (end > start) names.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    end = slash;
  }
}

// What `path` names, as an absolute path with no symbolic link left in it,
// every link on the way, as the last name or in a directory's place, judged as
// followed_link judges the counter file's own: a link another user left in
// a shared directory must not lead a store further along the user's own
// link either. 0 with `resolved`, kLinkNotFollowed where such a link lies
// on the way, else the errno of the step that failed.
constexpr int kLinkNotFollowed = -1;
int resolve_followed(const std::string& path, std::string& resolved) {
  constexpr int kMaxLinks = 40;  // the kernel's bound
  std::vector<std::string> names;
  push_names(path, names);
  if (path[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return errno;
    push_names(cwd, names);
    std::free(cwd);
  }
  std::string done;  // no link in it; empty for "/"
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.back());
    names.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (!done.empty()) done.erase(done.rfind('/'));
      continue;
    }
    std::string next = done + "/" + name;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return ELOOP;
      std::string named;
      bool own = false;
      if (!followed_link(next, named, own)) return kLinkNotFollowed;
      push_names(named, names);  // absolute
      done.clear();
      continue;
    }
    if (!S_ISDIR(st.st_mode) && !names.empty()) return ENOTDIR;
    done = std::move(next);
  }
  resolved = done.empty() ? "/" : done;
  return 0;
}

// Where a store of `path` goes. A new file put in place of a symbolic link,
// or of a file with more than one name, would leave the other names
// offering the old counter, whose password the service has seen: a link is
// followed to the file it names, and a file with several names is
// rewritten in place. So is another user's file in a sticky directory,
// where none may be put in its place; and where no file can be made beside
// the file (the directory is not the user's to write, or the file a link
// names lies in such a directory), it is rewritten in place too. A link
// that is not followed (see followed_link) is replaced itself where the
// directory allows, as is a link to anything but a regular file (or to
// nothing), leaving what it names alone; one met further along the counter
// file's own link refuses the store (see resolve_followed).
StoreTarget store_target(const std::string& path, const StoreRule& rule) {
  StoreTarget target{path, rule};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return target;
  if (S_ISLNK(st.st_mode)) {
    std::string named;
    bool users_link = false;
    if (!followed_link(path, named, users_link)) {
      // The replacement would be made first and then refused its place.
      if (sticky_refuses_replace(path, st)) target.refused = EPERM;
      return target;
    }
    std::string resolved;
    const int resolve_err = resolve_followed(named, resolved);
    if (resolve_err == kLinkNotFollowed) {
      // Refused as the kernel refuses such a link where it applies the rule.
      target.refused = EACCES;
      return target;
    }
    // Only a regular file offers a counter.
    if (resolve_err != 0 || ::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return target;
    target.path = resolved;
    target.through_link = true;
    target.users_link = users_link;
  }
  target.exists = S_ISREG(st.st_mode);
  target.in_place = target.exists && (st.st_nlink > 1 || sticky_refuses_replace(target.path, st));
  return target;
}

// Whether a store that could not make a file beside the target (`made`
// false, with `err`) rewrites the target in place instead.
bool rewrites_in_place_instead(const StoreTarget& target, bool made, int err) {
  return !made && target.exists && (target.through_link || err == EACCES);
}

// The file at `path` opened for a rewrite in place, or -1 with errno set.
int open_in_place(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

// Rewrites the file `target` names in place, readable by the owner only
// where the user may make it so. 0 on success, else the errno of the step
// that failed.
int rewrite_in_place(const StoreTarget& target, const std::string& content) {
  const int fd = open_in_place(target.path);
  if (fd < 0) return errno;
  return fill_private_file(fd, content, &target);
}

// Replaces `path` with `content`, readable by the owner only, atomically
// unless the file is rewritten in place (see StoreTarget). 0 on success,
// else the errno of the step that failed.
int write_private_file(const std::string& path, const std::string& content, const StoreRule& rule) {
  const StoreTarget target = store_target(path, rule);
  if (target.refused != 0) return target.refused;
  if (target.in_place) return rewrite_in_place(target, content);
  std::string tmp;
  bool made = false;
  int err = write_replacement(target.path, content, tmp, made);
  if (rewrites_in_place_instead(target, made, err)) return rewrite_in_place(target, content);
  if (err == 0 && ::rename(tmp.c_str(), target.path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
  }
  return err;
}

// 0 when write_private_file could replace the counter file `path` with
// `content` now, else the errno it would fail with: the replacement is
// written and removed again (or the file opened and made private for a
// rewrite), and `path` itself is left as it is.
int check_replaceable(const std::string& path, const std::string& content, const StoreRule& rule) {
  const StoreTarget target = store_target(path, rule);
  if (target.refused != 0) return target.refused;
  if (!target.in_place) {
    std::string tmp;
    bool made = false;
    const int err = write_replacement(target.path, content, tmp, made);
    if (err == 0) ::unlink(tmp.c_str());
    if (!rewrites_in_place_instead(target, made, err)) return err;
  }
  const int fd = open_in_place(target.path);
  if (fd < 0) return errno;
  // A rewrite makes the file private first: should that fail, found only
  // after the password went out, the file would go on offering its counter.
  const int err = make_private(fd, &target);
  ::close(fd);
  return err;
}

// read_small_file's result for a path that is there but is no regular file.
constexpr int kNotRegularFile = -1;

// Reads the whole of a small file, whose status goes to `file`. 0 on
// success, else an errno or kNotRegularFile; a file larger than `limit` is
// EFBIG (a counter file is a key and a number).
int read_small_file(const std::string& path, size_t limit, std::string& content,
                    struct stat& file) {
  content.clear();
  // Non-blocking: a FIFO in the file's place must not stall the login until
  // someone writes to it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat& st = file;
  int stat_err = ::fstat(fd, &st) != 0 ? errno : 0;
  if (stat_err == 0 && !S_ISREG(st.st_mode)) {
    stat_err = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
  }
  if (stat_err != 0) {
    ::close(fd);
    return stat_err;
  }
  int err = 0;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == SYS_ERROR_EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > limit) {
      err = EFBIG;
      break;
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err != 0) content.clear();
  return err;
}

std::string errno_text(int err) {
  if (err == kAnotherUsersFile) err = EPERM;
  char buf[256];
  // The GNU strerror_r: the text is in buf or a static string it returns.
  return strerror_r(err, buf, sizeof buf);
}

// The number of bytes a key's text decodes to, the way the password
// generator decodes it.
size_t key_bytes(const std::string& key_text) {
  std::string bytes;
  CryptoPP::StringSource decode(key_text, true,
                                new CryptoPP::HexDecoder(new CryptoPP::StringSink(bytes)));
  const size_t n = bytes.size();
  CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(&bytes[0]), bytes.size());
  return n;
}

// What tells keys apart in the memory of unsaved counters: a digest of the
// 64 bytes the passwords are made from, so that two spellings of one key
// (letter case, skipped characters) match, and no further copy of the key
// is kept. Empty for a key shorter than that, which makes no password.
std::string key_fingerprint(const std::string& key_text) {
  std::string bytes;
  CryptoPP::StringSource decode(key_text, true,
                                new CryptoPP::HexDecoder(new CryptoPP::StringSink(bytes)));
  std::string digest;
  if (bytes.size() >= kHmacKeyBytes) {
    CryptoPP::SHA512 sha;
    digest.resize(sha.DigestSize());
    sha.CalculateDigest(reinterpret_cast<CryptoPP::byte*>(&digest[0]),
                        reinterpret_cast<const CryptoPP::byte*>(bytes.data()), kHmacKeyBytes);
  }
  CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(&bytes[0]), bytes.size());
  return digest;
}

// One cookie attribute: the text after the first "=" that follows the first
// occurrence of `key`, up to the next ";" (or the end).
void find_session_value(std::string& value, std::string& cookie, const std::string& key,
                        const std::string& delimiter, const std::string& end_mark) {
  value.clear();
  const size_t at = cookie.find(key);
  if (at == std::string::npos) return;
  const size_t eq = cookie.find(delimiter, at);
  if (eq == std::string::npos) return;
  const size_t start = eq + delimiter.size();
  const size_t end = cookie.find(end_mark, start);
  value = cookie.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string login_body(bool machine_account, const std::string& user, const std::string& serial,
                       const std::string& otp, const std::string& key_id) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  auto member = [&w](const char* name, const std::string& value) {
    w.Key(name);
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  };
  w.StartObject();
  member("username", user);
  member("serial", serial);
  member("otp", otp);
  if (machine_account) {
    member("keyId", key_id);
  } else {
    member("appId", "STAT");
    member("deviceId", "00000000-0000-0000-0000-000000000000");
  }
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

HttpRequest2 https_request(HttpMethod method, const std::string& host, const std::string& service) {
  HttpRequest2 req;
  req.method(method);
  req.version(HTTPVERSION_11);
  req.url().protocol("https");
  req.url().host(host);
  req.url().path(service);
  return req;
}

HttpRequest2 login_request(const std::string& host, const std::string& service,
                           const std::string& body) {
  HttpRequest2 req = https_request(HTTPMETHOD_POST, host, service);
  req.header().set_helper("Content-Type", "application/json");
  req.set_content(body);
  return req;
}

std::string body_text(const HttpResponse2& rsp) {
  // The body's text up to its first NUL byte.
  const char* p = reinterpret_cast<const char*>(rsp.body().data());
  if (p == nullptr) return std::string();
  return std::string(p, strnlen(p, rsp.body().size()));
}

// A failed request's error text: `base`, and for a TLS failure its cause, so
// that a CA file that cannot be read is never taken for a refused password.
std::string transfer_error(const char* base, int rc, const HttpResponse2& rsp) {
  const char* cause = nullptr;
  switch (rc) {
    case CURLE_SSL_CACERT_BADFILE:
      cause = OtpText::CA_FILE_UNREADABLE;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      cause = OtpText::PEER_NOT_VERIFIED;
      break;
    case CURLE_SSL_CONNECT_ERROR:
      cause = OtpText::TLS_HANDSHAKE_FAILED;
      break;
    default:
      return base;
  }
  std::string text = std::string(base) + OtpText::CAUSE_SEP + cause;
  // libcurl's own words name the file or the certificate problem.
  if (!rsp.reason().empty()) text += OtpText::DETAIL_SEP + rsp.reason();
  return text;
}

// libcurl's name for a transfer failure, in parentheses; empty for codes of
// the HTTP client's own.
std::string transfer_code_text(int rc) {
  if (rc <= 0 || rc >= CURL_LAST) return std::string();
  return std::string(" (") + curl_easy_strerror(static_cast<CURLcode>(rc)) + ")";
}

}  // namespace

OtpAuthenticator::OtpAuthenticator()
    : m_otp_expire_timer_id(kNoTimer),
      m_counter(0),
      m_machine_account(false),
      m_values_from_file(false),
      m_values_stored_from_input(false),
      m_request_limit_secs(kDefaultRequestLimitSecs),
      m_login_limit_secs(kDefaultLoginLimitSecs),
      m_attempt_limit_secs(kDefaultRequestLimitSecs) {}

OtpAuthenticator::~OtpAuthenticator() = default;

void OtpAuthenticator::set_connection_info(const ConnectionInfo& info, bool force_input) {
  m_device_id = info.device_id;
  m_machine_account = info.machine_account;
  m_input_error.clear();
  m_values_from_file = false;
  m_values_stored_from_input = false;

  // The key id names files: it must not lead anywhere but the given directory.
  if (info.device_id.find('/') != std::string::npos ||
      info.device_id.find("..") != std::string::npos) {
    m_input_error = OtpText::INVALID_KEY_ID + info.device_id;
    VORN_LOG(VORN_LOG_ERROR, m_input_error);
    m_counter_filepath.clear();
    m_session_filepath.clear();
  } else {
    std::string base;
    if (!info.counter_filepath.empty()) base = info.counter_filepath + "/";
    base += m_device_id;
    m_counter_filepath = base + ".data";
    m_session_filepath = base + "-Session.data";

    std::string unusable;  // why the counter file cannot be used
    int read_err = ENOENT;
    if (!force_input && load_counter_file(m_key, m_counter, unusable, read_err, nullptr)) {
      m_values_from_file = true;
      VORN_LOG(VORN_LOG_INFO, OtpText::FOUND_COUNTER_FILE);
    } else {
      // A missing file is told as any file that cannot be read; the INFO
      // line below says that a new one is made from the values given.
      if (!force_input) VORN_LOG(VORN_LOG_ERROR, unusable);
      m_key = info.key;
      const size_t key_size = key_bytes(m_key);
      if (!parse_counter_argument(info.counter, m_counter)) {
        // Never fall back to 0: that would replay passwords the service has seen.
        // A text longer than any counter may be the key given in the
        // counter's place: only its length is told.
        m_input_error = info.counter.size() <= kMaxCounterTextShown
                            ? info.counter
                            : OtpText::COUNTER_OF + std::to_string(info.counter.size()) +
                                  OtpText::COUNTER_OF_TAIL;
        m_input_error += OtpText::NOT_VALID_COUNTER;
        VORN_LOG(VORN_LOG_ERROR, m_input_error);
      } else if (key_size < kHmacKeyBytes) {
        // Refused before it reaches the counter file, where it would replace
        // a key that works.
        m_input_error = OtpText::BAD_KEY + std::to_string(key_size) + OtpText::BAD_KEY_TAIL;
        VORN_LOG(VORN_LOG_ERROR, m_input_error);
      } else {
        VORN_LOG(VORN_LOG_INFO, (force_input ? OtpText::FORCED : OtpText::NO_COUNTER_FILE));
        const int write_err = write_private_file(m_counter_filepath, counter_file_text(m_counter),
                                                 StoreRule{Stored::NEW_KEY});
        if (write_err == 0) {
          m_values_stored_from_input = true;
          // The caller's own values replace what this process remembers of
          // the file, as they replace the file.
          if (force_input) forget_unsaved_counter(counter_file_id());
          VORN_LOG(VORN_LOG_INFO, OtpText::CREATED_COUNTER_FILE << m_counter_filepath);
        } else {
          // Every login would read the file that could not be written (or an
          // older one, against force_input): none is attempted. A file that
          // was there and could not be read names the cause best.
          const std::string cause = write_err == kAnotherUsersFile
                                        ? std::string(OtpText::ANOTHER_USERS_FILE)
                                        : errno_text(write_err) + OtpText::DIRECTORY_HINT +
                                              directory_of(m_counter_filepath) +
                                              OtpText::DIRECTORY_HINT_TAIL;
          const std::string unwritten =
              OtpText::UNABLE_TO_WRITE_TO_COUNTER + m_counter_filepath + OtpText::CAUSE_SEP + cause;
          VORN_LOG(VORN_LOG_ERROR, unwritten);
          m_input_error = read_err != ENOENT && read_err != 0 ? unusable : unwritten;
        }
      }
    }
  }

  const size_t dash = info.user.find('-');
  if (dash != std::string::npos) {
    m_user = info.user.substr(0, dash);
    m_serial = info.user.substr(dash + 1);
  } else {
    m_user = info.user;
    m_serial = info.serial;
  }
}

std::string OtpAuthenticator::counter_file_text(int64_t counter) const {
  return m_key + "\n" + std::to_string(counter);
}

bool OtpAuthenticator::load_counter_file(std::string& key, std::string& counter, std::string& why,
                                         int& err, FileIdentity* source) {
  key.clear();
  counter.clear();
  std::string content;
  struct stat file;
  err = read_small_file(m_counter_filepath, kMaxCounterFileBytes, content, file);
  if (err != 0) {
    why = OtpText::UNABLE_TO_READ_COUNTER + m_counter_filepath + OtpText::CAUSE_SEP +
          (err == kNotRegularFile ? std::string(OtpText::NOT_REGULAR_FILE) : errno_text(err));
    return false;
  }
  const size_t lf = content.find('\n');
  if (lf == std::string::npos || lf + 1 == content.size()) {
    why = OtpText::MALFORMED_COUNTER + m_counter_filepath;
    return false;
  }
  key = content.substr(0, lf);
  if (!key.empty() && key.back() == '\r') key.pop_back();
  counter = content.substr(lf + 1);
  if (key.empty()) {
    why = OtpText::MALFORMED_COUNTER + m_counter_filepath;
    return false;
  }
  if (source != nullptr) {
    source->known = true;
    source->device = static_cast<uint64_t>(file.st_dev);
    source->inode = static_cast<uint64_t>(file.st_ino);
  }
  return true;
}

bool OtpAuthenticator::load_counter_file(std::string& key, int64_t& counter, std::string& why,
                                         int& err, FileIdentity* source) {
  std::string counter_text;
  if (!load_counter_file(key, counter_text, why, err, source)) return false;
  std::istringstream in(counter_text);
  long long value = 0;
  if (!(in >> value)) {
    // A counter that does not read as a number is refused rather than read as 0.
    why = OtpText::MALFORMED_COUNTER + m_counter_filepath;
    return false;
  }
  counter = static_cast<int64_t>(value);
  return true;
}

bool OtpAuthenticator::read_counter_file(std::string& key, int64_t& counter) {
  std::string why;
  int err = 0;
  if (load_counter_file(key, counter, why, err, nullptr)) return true;
  VORN_LOG(VORN_LOG_ERROR, why);
  return false;
}

bool OtpAuthenticator::write_counter_file(int64_t counter, const FileIdentity& key_file) {
  const int err = write_private_file(
      m_counter_filepath, counter_file_text(counter),
      StoreRule{Stored::NEXT_COUNTER, key_file.known, key_file.device, key_file.inode});
  if (err != 0) {
    VORN_LOG(VORN_LOG_ERROR, OtpText::UNABLE_TO_WRITE_COUNTER
                                 << m_counter_filepath << OtpText::CAUSE_SEP << errno_text(err));
    return false;
  }
  return true;
}

OtpAuthenticator::CounterFileId OtpAuthenticator::counter_file_id() const {
  CounterFileId id;
  const size_t slash = m_counter_filepath.rfind('/');
  id.name = slash == std::string::npos ? m_counter_filepath : m_counter_filepath.substr(slash + 1);
  struct stat st;
  if (::stat(m_counter_filepath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    id.has_file_inode = true;
    id.file_device = static_cast<uint64_t>(st.st_dev);
    id.file_inode = static_cast<uint64_t>(st.st_ino);
  }
  const std::string dir = directory_of(m_counter_filepath);
  if (::stat(dir.c_str(), &st) == 0) {
    id.has_inode = true;
    id.dir_device = static_cast<uint64_t>(st.st_dev);
    id.dir_inode = static_cast<uint64_t>(st.st_ino);
  }
  char* real = ::realpath(dir.c_str(), nullptr);
  id.dir_path = real != nullptr ? real : dir;
  std::free(real);
  return id;
}

// Taking two names for one file skips counters, which is harmless, while
// taking one file for two would send a password the service has seen. The
// inode follows a renamed directory, the resolved path one made anew in the
// old one's place, the file's own inode a link to it from elsewhere.
bool OtpAuthenticator::CounterFileId::same_file(const CounterFileId& other) const {
  if (has_file_inode && other.has_file_inode && file_device == other.file_device &&
      file_inode == other.file_inode)
    return true;
  if (name != other.name) return false;
  if (has_inode && other.has_inode && dir_device == other.dir_device &&
      dir_inode == other.dir_inode)
    return true;
  return dir_path == other.dir_path;
}

// Only what is certainly this place may be dropped: a directory's inode
// names it alone while it is there, whereas the path may by now lead to
// another directory, and a file's inode to another file.
bool OtpAuthenticator::CounterFileId::same_place(const CounterFileId& other) const {
  if (name != other.name) return false;
  if (has_inode && other.has_inode)
    return dir_device == other.dir_device && dir_inode == other.dir_inode;
  return dir_path == other.dir_path;
}

void OtpAuthenticator::remember_unsaved_counter(const CounterFileId& file, int64_t counter) {
  forget_unsaved_counter(file);
  // Only a new key id or directory adds an entry, a few per consumer: the
  // bound is far above that, and when it is reached the oldest entry goes.
  if (m_unsaved.size() >= kMaxUnsavedCounters) m_unsaved.erase(m_unsaved.begin());
  m_unsaved.push_back(UnsavedCounter{file, key_fingerprint(m_key), counter});
}

void OtpAuthenticator::forget_unsaved_counter(const CounterFileId& file) {
  m_unsaved.erase(
      std::remove_if(m_unsaved.begin(), m_unsaved.end(),
                     [&file](const UnsavedCounter& u) { return u.file.same_place(file); }),
      m_unsaved.end());
}

bool OtpAuthenticator::catch_up_unsaved_counter(const CounterFileId& file,
                                                const FileIdentity& key_file, int64_t& counter,
                                                std::string& error) {
  // Several entries may take the file for theirs: the highest counter for
  // this key is the one the file must reach.
  const std::string fingerprint = key_fingerprint(m_key);
  int64_t unsaved = counter;
  for (const UnsavedCounter& u : m_unsaved) {
    if (u.key_fingerprint == fingerprint && u.file.same_file(file))
      unsaved = std::max(unsaved, u.counter);
  }
  if (unsaved == counter) return true;
  // The file still offers a counter the service has seen: it must hold the
  // next one before any password is sent, or a later run would send them again.
  const int err = write_private_file(
      m_counter_filepath, counter_file_text(unsaved),
      StoreRule{Stored::NEXT_COUNTER, key_file.known, key_file.device, key_file.inode});
  if (err != 0) {
    error = OtpText::COUNTER_NOT_SAVED + m_counter_filepath + OtpText::CAUSE_SEP + errno_text(err) +
            OtpText::COUNTER_NOT_SAVED_TAIL;
    return false;
  }
  counter = unsaved;
  forget_unsaved_counter(file);
  return true;
}

bool OtpAuthenticator::write_session_file(const std::string& auth_token,
                                          const std::string& session_id,
                                          const std::string& expire_datetime) {
  if (write_private_file(m_session_filepath,
                         auth_token + "\n" + session_id + "\n" + expire_datetime,
                         StoreRule{Stored::SESSION}) != 0) {
    VORN_LOG(VORN_LOG_ERROR, OtpText::UNABLE_TO_WRITE << m_session_filepath);
    return false;
  }
  return true;
}

bool OtpAuthenticator::read_session_file(std::string& auth_token, std::string& session_id,
                                         std::string& expire_datetime) {
  std::ifstream in(m_session_filepath);
  if (!in) {
    VORN_LOG(VORN_LOG_ERROR, OtpText::UNABLE_TO_READ << m_session_filepath);
    return false;
  }
  auth_token.clear();
  session_id.clear();
  expire_datetime.clear();
  std::getline(in, auth_token);
  std::getline(in, session_id);
  std::getline(in, expire_datetime);
  if (!auth_token.empty() && !session_id.empty() && !expire_datetime.empty()) return true;
  VORN_LOG(VORN_LOG_ERROR,
           OtpText::SESSION_VALUE_EMPTY << m_device_id << OtpText::SESSION_VALUE_EMPTY_TAIL);
  return false;
}

std::string OtpAuthenticator::generate_otp(int64_t counter, int64_t& new_counter,
                                           std::string& error) {
  if (counter == std::numeric_limits<int64_t>::max()) {
    // The next counter would wrap to a negative value and replay old passwords.
    error = OtpText::COUNTER_EXHAUSTED;
    return std::string();
  }
  uint8_t message[8];
  const uint64_t u = static_cast<uint64_t>(counter);
  for (int i = 0; i < 8; ++i) message[i] = static_cast<uint8_t>(u >> (56 - 8 * i));

  std::string key_bytes;
  CryptoPP::StringSource decode(m_key, true,
                                new CryptoPP::HexDecoder(new CryptoPP::StringSink(key_bytes)));
  if (key_bytes.size() < kHmacKeyBytes) {
    // The key is always taken as 64 bytes: a shorter one would be read past its end.
    error = OtpText::SHORT_KEY;
    return std::string();
  }

  CryptoPP::HMAC<CryptoPP::SHA512> hmac(reinterpret_cast<const CryptoPP::byte*>(key_bytes.data()),
                                        kHmacKeyBytes);
  CryptoPP::SecByteBlock digest(hmac.DigestSize());
  hmac.CalculateDigest(digest, message, sizeof message);
  std::string otp;
  CryptoPP::StringSource encode(digest.data(), digest.size(), true,
                                new CryptoPP::HexEncoder(new CryptoPP::StringSink(otp), true, 0));
  CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(&key_bytes[0]), key_bytes.size());

  VORN_DEBUG(DEB_APP, OtpText::GENERATED_OTP << otp.size() << OtpText::GENERATED_OTP_TAIL);
  new_counter = counter + 1;
  return otp;
}

void OtpAuthenticator::set_otp_endpoints(const std::string& host, const std::string& service,
                                         const std::string& token_header) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_otp_host = host;
  m_otp_service = service;
  m_otp_token_header = token_header;
}

void OtpAuthenticator::set_tiko_endpoints(const std::string& host, const std::string& service) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_tiko_host = host;
  m_tiko_service = service;
}

void OtpAuthenticator::set_time_limits(int request_secs, int login_secs) {
  m_request_limit_secs = request_secs > 0 ? request_secs : kDefaultRequestLimitSecs;
  m_login_limit_secs = login_secs > 0 ? login_secs : kDefaultLoginLimitSecs;
}

std::string OtpAuthenticator::otp_auth_token() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_otp_auth_token;
}

bool OtpAuthenticator::authenticate(std::string& error, RenewFailedCallback cb) {
  if (!cb) {
    error = OtpText::CALLBACK_NULL;
    return false;
  }
  m_renew_failed_cb = std::move(cb);
  return authenticate_otp(error) == 0;
}

int OtpAuthenticator::authenticate_otp(std::string& error) {
  typedef std::chrono::steady_clock Clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(m_login_limit_secs);
  int rc = 0;
  bool refused = false;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const auto left_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left_ms <= 0) {
      VORN_LOG(VORN_LOG_ERROR, OtpText::LOGIN_TIME_LIMIT
                                   << m_login_limit_secs << OtpText::LOGIN_TIME_LIMIT_AFTER
                                   << attempt - 1 << OtpText::LOGIN_TIME_LIMIT_TAIL);
      return rc;
    }
    // Whole seconds, rounded up: the HTTP client counts in seconds.
    const long long left_secs = (left_ms + 999) / 1000;
    m_attempt_limit_secs = static_cast<int>(std::min<long long>(m_request_limit_secs, left_secs));
    bool attempt_refused = false;
    rc = make_otp_request(error, attempt_refused);
    m_attempt_limit_secs = m_request_limit_secs;
    if (rc == 0) return 0;
    refused |= attempt_refused;
    VORN_LOG(VORN_LOG_ERROR, OtpText::ATTEMPT << attempt << OtpText::ATTEMPT_FAILED << error);
  }
  // Operators grep for this line as it stands. When the service never
  // turned the credentials down, the last error follows it, so that a TLS or
  // transport failure is not taken for a credential problem.
  if (refused) {
    VORN_LOG(VORN_LOG_ERROR, OtpText::ALL_ATTEMPTS_FAILED << kAttempts
                                                          << OtpText::ALL_ATTEMPTS_FAILED_TAIL
                                                          << stored_values_hint());
  } else {
    VORN_LOG(VORN_LOG_ERROR, OtpText::ALL_ATTEMPTS_FAILED << kAttempts
                                                          << OtpText::ALL_ATTEMPTS_FAILED_TAIL
                                                          << OtpText::LAST_ERROR << error);
  }
  return rc;
}

std::string OtpAuthenticator::stored_values_hint() const {
  if (m_values_from_file)
    return OtpText::FROM_COUNTER_FILE + m_counter_filepath + OtpText::FROM_COUNTER_FILE_TAIL;
  // Values given that the service refuses are in the file now and win over
  // the next run's arguments: this first refusal is where to say so.
  if (m_values_stored_from_input)
    return OtpText::STORED_FROM_INPUT + m_counter_filepath + OtpText::STORED_FROM_INPUT_TAIL;
  return std::string();
}

int OtpAuthenticator::make_otp_request(std::string& error, bool& refused) {
  refused = false;
  // Bad credentials were reported when they were given: no attempt can use them.
  if (!m_input_error.empty()) {
    error = m_input_error;
    return kNoAnswer;
  }

  int64_t counter = 0;
  std::string why;
  int read_err = 0;
  FileIdentity key_file;
  if (!load_counter_file(m_key, counter, why, read_err, &key_file)) {
    VORN_LOG(VORN_LOG_ERROR, why);
    error = OtpText::FAILED_TO_READ_COUNTER + (OtpText::CAUSE_SEP + why);
    return kNoAnswer;
  }
  // Taken now, while the file's directory is there: the answer may find it gone.
  const CounterFileId file = counter_file_id();
  // The file may still offer a counter whose password the service has seen.
  if (!catch_up_unsaved_counter(file, key_file, counter, error)) return kNoAnswer;
  int64_t next_counter = counter;
  const std::string otp = generate_otp(counter, next_counter, error);
  if (otp.empty()) {
    error += stored_values_hint();
    return kNoAnswer;
  }
  // The next counter is stored only once the service has answered. Should
  // the file be unable to take it then, the service would have seen a
  // password whose counter the file still offers to every other consumer
  // and process: nothing is sent unless the file can be replaced now.
  const int replace_err = check_replaceable(
      m_counter_filepath, counter_file_text(next_counter),
      StoreRule{Stored::NEXT_COUNTER, key_file.known, key_file.device, key_file.inode});
  if (replace_err != 0) {
    error = OtpText::UNABLE_TO_WRITE_COUNTER + m_counter_filepath + OtpText::CAUSE_SEP +
            errno_text(replace_err) + OtpText::NOTHING_SENT;
    return kNoAnswer;
  }

  HttpRequest2 req = login_request(
      m_otp_host, m_otp_service, login_body(m_machine_account, m_user, m_serial, otp, m_device_id));
  const std::string censored_body =
      login_body(m_machine_account, m_user, m_serial, OtpText::CENSORED_OTP, m_device_id);
  VORN_DEBUG(DEB_APP, OtpText::BODY_PARA << censored_body);

  HttpResponse2 rsp;
  int rc;
  {
    HttpClient2 client;
    client.max_body_size(HttpClient2::kCredentialMaxBodySize);
    rc = client.send_request(rsp, req, m_attempt_limit_secs);
  }
  if (rc != 0) {
    error = transfer_error(OtpText::NO_RESPONSE, rc, rsp);
    // The request with its header and body, the password censored.
    VORN_LOG(VORN_LOG_ERROR,
             OtpText::NO_RESPONSE_ERR
                 << rc << transfer_code_text(rc) << OtpText::REQUEST_SEP
                 << HttpRequestPrinter(login_request(m_otp_host, m_otp_service, censored_body)));
    return kNoAnswer;
  }
  const int status = static_cast<int>(rsp.status());
  if (status == 500) {
    VORN_LOG(VORN_LOG_ERROR, OtpText::INTERNAL_ERROR_REQUEST << HttpRequestPrinter(
                                 login_request(m_otp_host, m_otp_service, censored_body)));
    error = OtpText::INTERNAL_ERROR;
    return kNoAnswer;
  }

  // The service saw this password: never send it again.
  const bool saved = write_counter_file(next_counter, key_file);
  m_counter = next_counter;
  if (saved) {
    forget_unsaved_counter(file);
  } else {
    // The next attempt, and the next login, would read the counter just sent.
    remember_unsaved_counter(file, next_counter);
  }

  if (status == 401) {
    // The request key names the request for the service's support; it is no secret.
    std::string request_key;
    rsp.header().get_helper(OtpText::REQUEST_KEY_HEADER, request_key);
    VORN_LOG(VORN_LOG_ERROR, OtpText::AUTH_FAILED_REQUEST_KEY << printable_excerpt(request_key)
                                                              << OtpText::STATUS_SEP << status);
    error = OtpText::AUTH_FAILED_401 + stored_values_hint();
    refused = true;
    return kLoginFailed;
  }
  if (status != 200) {
    VORN_LOG(VORN_LOG_ERROR, OtpText::UNKNOWN_STATUS << status);
    error = OtpText::UNEXPECTED_STATUS + std::to_string(status);
    return kLoginFailed;
  }

  const bool has_token = rsp.header().get_helper(OtpText::TOKEN_HEADER, m_otp_auth_token);
  std::string cookie;
  const bool has_cookie = rsp.header().get_helper("Set-Cookie", cookie);
  if (has_cookie) m_otp_cookie = cookie;
  if (!has_token || !has_cookie) {
    VORN_LOG(VORN_LOG_ERROR, OtpText::NO_COOKIE_OR_TOKEN << status);
    error = OtpText::AUTH_FAILED;
    return kLoginFailed;
  }
  VORN_LOG(VORN_LOG_INFO, OtpText::AUTH_SUCCESSFUL);
  VORN_DEBUG(DEB_APP,
             OtpText::COOKIE_CENSORED << m_otp_cookie.size() << OtpText::COOKIE_CENSORED_TAIL);

  return take_session_cookie(error);
}

// Reads the session's expiry and id out of the login's cookie, starts the
// renewal timer and stores the session.
int OtpAuthenticator::take_session_cookie(std::string& error) {
  find_session_value(m_otp_expire_datetime, m_otp_cookie, "Expires", "=", ";");
  if (!m_otp_expire_datetime.empty()) {
    VORN_LOG(VORN_LOG_INFO,
             OtpText::SESSION_EXPIRES_AT << printable_excerpt(m_otp_expire_datetime));
  } else {
    VORN_LOG(VORN_LOG_ERROR,
             OtpText::NO_EXPIRE_TIME << kDefaultSessionSecs << OtpText::NO_EXPIRE_TIME_TAIL);
  }
  if (setup_otp_session_renew() == EXPIRED) {
    VORN_LOG(VORN_LOG_ERROR, OtpText::COOKIE_ALREADY_EXPIRED);
    error = OtpText::AUTH_FAILED;
    return kLoginFailed;
  }
  find_session_value(m_qrv_session_id, m_otp_cookie, "QrvSessionId", "=", ";");
  if (m_qrv_session_id.empty()) {
    VORN_LOG(VORN_LOG_ERROR, OtpText::NO_SESSION_ID);
    error = OtpText::AUTH_FAILED;
    return kLoginFailed;
  }
  write_session_file(m_otp_auth_token, m_qrv_session_id, m_otp_expire_datetime);
  return 0;
}

OtpAuthenticator::SetTimerResult OtpAuthenticator::setup_otp_session_renew() {
  // A new login's timer replaces the last one rather than piling up beside it.
  cancel_otp_timer();
  const time_t now = std::time(nullptr);
  time_t expiry = curl_getdate(m_otp_expire_datetime.c_str(), nullptr);
  SetTimerResult result = GOOD;
  long long delay_secs;
  if (expiry < 0) {
    expiry = now + kDefaultSessionSecs;
    struct tm utc;
    gmtime_r(&expiry, &utc);
    char buf[30];
    std::strftime(buf, sizeof buf, "%a, %d-%b-%Y %H:%M:%S GMT", &utc);
    m_otp_expire_datetime = buf;
    delay_secs = kDefaultSessionSecs;
    result = DEFAULT;
  } else if (expiry <= now) {
    return EXPIRED;
  } else {
    delay_secs = static_cast<long long>(expiry) - static_cast<long long>(now);
  }
  if (delay_secs > kMaxDelaySecs) delay_secs = kMaxDelaySecs;
  unsigned id = kNoTimer;
  m_timers.add_timer(static_cast<unsigned>(delay_secs * 1000),
                     &OtpAuthenticator::on_otp_session_expire, this, &id);
  m_otp_expire_timer_id = id;
  return result;
}

void OtpAuthenticator::cancel_otp_timer() {
  if (m_otp_expire_timer_id != kNoTimer) {
    const int rc = m_timers.remove_timer(m_otp_expire_timer_id);
    if (rc != 0) {
      VORN_LOG(VORN_LOG_ERROR, OtpText::REMOVE_TIMER_FAILED << rc);
    }
  }
  m_otp_expire_timer_id = kNoTimer;
}

void OtpAuthenticator::clear_otp_session() {
  m_otp_cookie.clear();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_otp_auth_token.clear();
  }
  m_qrv_session_id.clear();
  m_otp_expire_datetime.clear();
  cancel_otp_timer();
}

void OtpAuthenticator::on_otp_session_expire(unsigned int timer_id, void* closure, sys_time_t,
                                             int) {
  static_cast<OtpAuthenticator*>(closure)->renew_otp_session(timer_id);
}

void OtpAuthenticator::renew_otp_session(unsigned int timer_id) {
  if (m_otp_expire_timer_id == kNoTimer) {
    VORN_LOG(VORN_LOG_ERROR, OtpText::INVALID_TIMER_ID);
    clear_otp_session();
    if (m_renew_failed_cb) m_renew_failed_cb(OtpText::INVALID_TIMER_ID);
    return;
  }
  if (timer_id != m_otp_expire_timer_id) {
    VORN_LOG(VORN_LOG_ERROR, OtpText::WRONG_TIMER << timer_id << OtpText::WRONG_TIMER_MID
                                                  << m_otp_expire_timer_id
                                                  << OtpText::WRONG_TIMER_TAIL);
    return;
  }
  VORN_LOG(VORN_LOG_INFO, OtpText::SESSION_RENEWING);
  clear_otp_session();
  std::string error;
  if (authenticate_otp(error) != 0) {
    VORN_LOG(VORN_LOG_ERROR, OtpText::RENEW_FAILED);
    if (m_renew_failed_cb) m_renew_failed_cb(error);
  } else {
    VORN_LOG(VORN_LOG_INFO, OtpText::SESSION_RENEWED << printable_excerpt(m_otp_expire_datetime));
  }
}

bool OtpAuthenticator::get_datafeed_token(std::string& datafeed_token, std::string& error) {
  HttpRequest2 req = https_request(HTTPMETHOD_GET, m_tiko_host, m_tiko_service);
  req.header().set_helper(OtpText::SESSION_HEADER, std::string(m_qrv_session_id.c_str()));
  req.header().set_helper(OtpText::TOKEN_HEADER, std::string(m_otp_auth_token.c_str()));

  HttpResponse2 rsp;
  int rc;
  {
    HttpClient2 client;
    client.max_body_size(HttpClient2::kCredentialMaxBodySize);
    rc = client.send_request(rsp, req, m_request_limit_secs);
  }
  if (rc != 0) {
    error = transfer_error(OtpText::TIKO_NO_RESPONSE, rc, rsp);
    VORN_LOG(VORN_LOG_ERROR, error << OtpText::ERR_SEP << rc);
    return false;
  }
  const int status = static_cast<int>(rsp.status());
  if (status == 200) {
    datafeed_token = body_text(rsp);
    return true;
  }
  if (status == 401) {
    // The reason is the service's own text: kept to one bounded, printable
    // line, as it reaches the log and the application's error.
    std::ostringstream reason;
    reason << printable_excerpt(rsp.reason());
    error = OtpText::TIKO_AUTH + reason.str();
  } else {
    error = OtpText::TIKO_OTHER;
  }
  VORN_LOG(VORN_LOG_ERROR, error);
  return false;
}

}  // namespace vorn
