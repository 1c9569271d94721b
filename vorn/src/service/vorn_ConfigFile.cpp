#include <vorn/ConfigFile.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>

#include <vorn/HttpClient3.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/Logger.h>
#include <vorn/utils/string_utils.h>
#include <vorn/utils/url.h>

#include "service/ConfigTexts.h"
#include "service/config_secrets.h"

namespace vorn {

namespace {

// Every wait of a configuration fetch; a service must not hang at start-up
// on a configuration server that accepts and never answers.
constexpr int k_http_inactivity_sec = 10;

// Bounds of one expand_variables() call. Real configurations nest a few
// levels and grow by kilobytes; a file that chains thousands of references
// or doubles its text at every level would otherwise overflow the stack or
// exhaust memory.
constexpr size_t k_max_expansion_depth = 1000;
constexpr size_t k_max_expansion_growth = 16u << 20;

int errno_or_minus_one() { return errno != 0 ? errno : -1; }

// Closes the descriptor on every path out of read_whole_file.
class FdHolder {
 public:
  explicit FdHolder(int fd) : m_fd(fd) {}
  ~FdHolder() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FdHolder(const FdHolder&) = delete;
  FdHolder& operator=(const FdHolder&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// The whole file, or the errno that stopped the read. Reading it whole before
// parsing is what keeps a file that fails half-way (or a directory given as
// a file) from replacing the configuration with a partial one.
int read_whole_file(const std::string& path, std::string* out) {
  errno = 0;
  FdHolder fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno_or_minus_one();
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_or_minus_one();
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

std::string trim_blanks(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

// Parameters whose values are credentials (the Basic accounts in USERS,
// passwords, tokens, keys). Services log the whole configuration at INFO,
// and log files travel much further than configuration files.
bool config_holds_credentials(const std::string& name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "USERS") return true;
  if (upper.size() > 7 && upper.compare(upper.size() - 7, 7, "::USERS") == 0) return true;
  static const char* const k_markers[] = {"PASSWORD",   "PASSWD", "SECRET",  "TOKEN",
                                          "CREDENTIAL", "APIKEY", "API_KEY", "PRIVATE_KEY"};
  for (const char* marker : k_markers)
    if (upper.find(marker) != std::string::npos) return true;
  return false;
}

ConfigFile::ConfigFile() = default;
ConfigFile::ConfigFile(const ConfigFile& other) = default;
ConfigFile& ConfigFile::operator=(const ConfigFile& other) = default;
ConfigFile::~ConfigFile() = default;

int ConfigFile::read(const std::string& uri, bool append, bool expand) {
  return read(uri.c_str(), append, expand);
}

int ConfigFile::read(const char* uri, bool append, bool expand) {
  const char* text = uri != nullptr ? uri : "";
  std::string scheme;
  std::string path;
  split_url(text, &scheme, nullptr, nullptr, nullptr, &path, nullptr, nullptr);
  int rc = 0;
  if (scheme.empty() || scheme == ConfigText::SCHEME_FILE) {
    rc = read_file(path, append);
  } else if (scheme == ConfigText::SCHEME_REG) {
    rc = read_registry(path, append);
  } else if (scheme == ConfigText::SCHEME_HTTP) {
    rc = read_http(text, append);
  } else {
    VORN_LOG(VORN_LOG_ERROR, ConfigText::UNKNOWN_PROTOCOL << scheme << ConfigText::URI << text);
    return EINVAL;
  }
  if (rc == 0 && expand) expand_variables();
  return rc;
}

int ConfigFile::read(std::istream& in, bool append, bool expand) {
  const int rc = read_stream(in, ConfigText::STREAM_SOURCE, append);
  if (rc == 0 && expand) expand_variables();
  return rc;
}

int ConfigFile::read_file(const std::string& path, bool append) {
  std::string content;
  const int rc = read_whole_file(path, &content);
  if (rc != 0) return rc;
  std::istringstream in(content);
  return read_stream(in, path, append);
}

int ConfigFile::read_http(const std::string& url, bool append) {
  HttpRequest2 request(url);
  request.method(HTTPMETHOD_GET);
  request.version(HTTPVERSION_10);
  request.header().set_connection_close();
  request.header().set_helper("Connection", "close");
  HttpResponse2 response;
  int rc = 0;
  {
    HttpClient3 client;
    rc = client.send_request(response, request, k_http_inactivity_sec);
  }
  // The configuration is replaced only by a body that arrived whole: a
  // server that is down or answers an error must not leave the service
  // with an empty configuration.
  if (rc != 0) return rc;
  if (response.status() != HTTPSTATUS_OK) return static_cast<int>(response.status());
  std::istringstream in(std::string(response.body().c_str(), response.body().size()));
  return read_stream(in, url, append);
}

int ConfigFile::read_registry(const std::string&, bool) { return EINVAL; }

int ConfigFile::read_stream(std::istream& in, const std::string& source, bool append) {
  if (!append) clear();
  // The parameter that continuation lines add to; map nodes stay put.
  const std::string* current_name = nullptr;
  ValueList* current = nullptr;
  size_t line_no = 0;
  std::string line;
  auto close_current = [&]() {
    if (current != nullptr && current->empty()) {
      VORN_LOG(VORN_LOG_WARN, ConfigText::PREFIX << source << ConfigText::LINE << line_no
                                                 << ConfigText::EMPTY_PARAM << *current_name);
      current->emplace_back();
    }
  };
  while (std::getline(in, line)) {
    ++line_no;
    if (line.empty()) continue;
    // A comment line is dropped before the scan so that its text never
    // draws warnings about '=' signs.
    if (line[0] == '#') continue;

    bool quoted = false;
    size_t separator = std::string::npos;
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (quoted) {
        continue;
      } else if (c == '=') {
        if (separator == std::string::npos) {
          separator = i;
        } else {
          VORN_LOG(VORN_LOG_WARN, ConfigText::PREFIX << source << ConfigText::LINE << line_no
                                                     << ConfigText::ONE_EQUALS);
        }
      } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
        line.resize(i);
        break;
      }
    }
    if (line.empty()) continue;

    size_t scan_from = 0;
    if (separator != std::string::npos) {
      close_current();
      const std::string name = trim_blanks(line.substr(0, separator));
      auto found = params.find(name);
      if (found == params.end()) {
        m_param_names.push_back(name);
        found = params.emplace(name, ValueList()).first;
      } else {
        VORN_LOG(VORN_LOG_WARN, ConfigText::PREFIX << source << ConfigText::LINE << line_no
                                                   << ConfigText::DUPLICATE_PARAM << name);
        found->second.clear();
      }
      current_name = &found->first;
      current = &found->second;
      scan_from = separator + 1;
    } else if (current == nullptr) {
      VORN_LOG(VORN_LOG_WARN, ConfigText::PREFIX << source << ConfigText::LINE_NO_BLANK << line_no
                                                 << ConfigText::EXPECTED_EQUALS);
      continue;
    }

    // Values are the quoted texts; whatever lies between them is ignored.
    size_t pos = scan_from;
    for (;;) {
      const size_t open = line.find('"', pos);
      if (open == std::string::npos) break;
      const size_t close = line.find('"', open + 1);
      if (close == std::string::npos) {
        const bool secret = config_holds_credentials(*current_name);
        VORN_LOG(VORN_LOG_WARN,
                 ConfigText::PREFIX
                     << source << ConfigText::LINE << line_no << ConfigText::UNTERMINATED_STRING
                     << (secret ? "\"" + std::string(ConfigText::HIDDEN) : line.substr(open)));
        current->push_back(line.substr(open + 1));
        break;
      }
      current->push_back(line.substr(open + 1, close - open - 1));
      pos = close + 1;
    }
  }
  close_current();
  return 0;
}

int ConfigFile::write(const std::string& file, bool append) const {
  // The format has no escapes: a quote or a line break in a value would come
  // back as other values, or as parameters nobody set. Such a file is not
  // written at all rather than written wrong.
  for (const auto& param : params) {
    const bool bad_name = param.first.find('\n') != std::string::npos;
    for (const std::string& v : param.second) {
      if (bad_name || v.find_first_of("\"\n") != std::string::npos) {
        VORN_LOG(VORN_LOG_ERROR, ConfigText::UNABLE_TO_WRITE << file << ConfigText::UNWRITABLE_VALUE
                                                             << param.first);
        return EINVAL;
      }
    }
  }
  errno = 0;
  std::ofstream out(file, append ? std::ios::out | std::ios::app : std::ios::out | std::ios::trunc);
  if (!out.is_open()) {
    const int err = errno_or_minus_one();
    VORN_LOG(VORN_LOG_ERROR, ConfigText::UNABLE_TO_OPEN << file << ConfigText::ERR << errno);
    return err;
  }
  for (const std::string& name : m_param_names) {
    out << name << " = ";
    auto found = params.find(name);
    if (found != params.end()) {
      bool first = true;
      for (const std::string& v : found->second) {
        if (!first) out << ", ";
        out << '"' << v << '"';
        first = false;
      }
    }
    out << '\n';
    out.flush();
  }
  out.close();
  // A full disk must not look like a saved configuration.
  if (out.fail()) {
    const int err = errno_or_minus_one();
    VORN_LOG(VORN_LOG_ERROR, ConfigText::UNABLE_TO_WRITE << file << ConfigText::ERR << errno);
    return err;
  }
  return 0;
}

struct ConfigFile::ExpandState {
  std::set<std::string> visited;
  size_t growth_left = k_max_expansion_growth;
};

void ConfigFile::expand_variables() {
  ExpandState state;
  for (auto& param : params) {
    std::set<std::string> in_progress;
    expand_name(param.first, &state, &in_progress);
  }
}

std::string ConfigFile::expand_name(const std::string& name, ExpandState* state,
                                    std::set<std::string>* in_progress) {
  std::set<std::string>* visited = &state->visited;
  auto found = params.find(name);
  if (found == params.end()) {
    // Environment values are used as they stand: they are not configuration
    // text and may legitimately hold '%'. A name with a zero byte names no
    // variable (the lookup would stop at the zero).
    const char* env = name.find('\0') == std::string::npos ? ::getenv(name.c_str()) : nullptr;
    if (env != nullptr) return env;
    VORN_LOG(VORN_LOG_ERROR, ConfigText::UNKNOWN_VARIABLE << name);
    return std::string();
  }
  ValueList& values = found->second;
  if (in_progress->count(name) != 0) {
    VORN_LOG(VORN_LOG_ERROR, ConfigText::CYCLE_VISITED << name << ConfigText::CYCLE_TWICE);
    return std::string();
  }
  if (visited->count(name) != 0) return values.empty() ? std::string() : values.front();
  if (in_progress->size() >= k_max_expansion_depth) {
    VORN_LOG(VORN_LOG_ERROR, ConfigText::NESTING_TOO_DEEP << name);
    return std::string();
  }
  visited->insert(name);
  in_progress->insert(name);
  // Only other parameters are rewritten by the recursion (this one is in
  // progress), so the references into `values` stay valid.
  // Each value is rebuilt into a new text in one pass: rewriting it in place
  // would move its tail once per reference, which is quadratic in the length
  // of a long line full of '%'.
  for (std::string& value : values) {
    std::string out;
    size_t pos = 0;
    for (;;) {
      const size_t open = value.find('%', pos);
      if (open == std::string::npos) {
        out.append(value, pos, std::string::npos);
        break;
      }
      const size_t close = value.find('%', open + 1);
      if (close == std::string::npos) {
        VORN_LOG(VORN_LOG_ERROR, ConfigText::UNTERMINATED_VARIABLE << name);
        out.append(value, pos, std::string::npos);
        break;
      }
      out.append(value, pos, open - pos);
      pos = close + 1;
      if (close == open + 1) {
        out.push_back('%');
        continue;
      }
      std::string replacement =
          expand_name(value.substr(open + 1, close - open - 1), state, in_progress);
      if (replacement.size() > state->growth_left) {
        VORN_LOG(VORN_LOG_ERROR, ConfigText::EXPANSION_TOO_LONG << name);
        replacement.clear();
      }
      state->growth_left -= replacement.size();
      out += replacement;
    }
    value.swap(out);
  }
  in_progress->erase(name);
  return values.empty() ? std::string() : values.front();
}

bool ConfigFile::exists(const std::string& name) const { return params.count(name) != 0; }

bool ConfigFile::empty() const { return params.empty(); }

void ConfigFile::clear() {
  params.clear();
  m_param_names.clear();
}

ConfigFile& ConfigFile::append(const ConfigFile& other, bool expand) {
  for (const std::string& name : other.m_param_names) {
    auto theirs = other.params.find(name);
    const ValueList values = theirs != other.params.end() ? theirs->second : ValueList();
    auto ours = params.find(name);
    if (ours != params.end()) {
      VORN_LOG(VORN_LOG_WARN, ConfigText::MERGE_DUPLICATE << name);
      ours->second = values;
    } else {
      m_param_names.push_back(name);
      params.emplace(name, values);
    }
  }
  if (expand) expand_variables();
  return *this;
}

const std::string* ConfigFile::first_value(const std::string& name) const {
  auto found = params.find(name);
  if (found == params.end() || found->second.empty()) return nullptr;
  return &found->second.front();
}

void ConfigFile::set_value(const std::string& name, const std::string& value) {
  auto found = params.find(name);
  if (found == params.end()) {
    m_param_names.push_back(name);
    found = params.emplace(name, ValueList()).first;
  }
  found->second.assign(1, value);
}

std::ostream& operator<<(std::ostream& os, const ConfigFile& cfg) {
  // Expansion copies credentials into the values that refer to them
  // ("pg://u:%DB_PASSWORD%@h"): those copies are hidden as well.
  std::vector<const std::string*> secrets;
  for (const auto& param : cfg.params) {
    if (!config_holds_credentials(param.first)) continue;
    for (const std::string& v : param.second)
      if (!v.empty()) secrets.push_back(&v);
  }
  os << ConfigText::DUMP_HEADER;
  for (const std::string& name : cfg.m_param_names) {
    os << "  " << name << " = ";
    auto found = cfg.params.find(name);
    if (found != cfg.params.end()) {
      if (config_holds_credentials(name) && !found->second.empty()) {
        os << ConfigText::HIDDEN;
      } else if (secrets.empty()) {
        os << join(found->second, ',');
      } else {
        ConfigFile::ValueList shown(found->second);
        for (std::string& v : shown) {
          for (const std::string* secret : secrets) {
            for (size_t at = v.find(*secret); at != std::string::npos;
                 at = v.find(*secret, at + std::strlen(ConfigText::HIDDEN)))
              v.replace(at, secret->size(), ConfigText::HIDDEN);
          }
        }
        os << join(shown, ',');
      }
    }
    os << '\n';
  }
  return os;
}

}  // namespace vorn
