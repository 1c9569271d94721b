// Connection strings of the RT consumer: explicit parts, URL-form strings
// and configuration references, each giving one ServerProtocol.
#include <vorn/Logger.h>
#include <vorn/RT_ConnectionProtocol.h>
#include <vorn/rt_api.h>
#include <vorn/sys/networking.h>
#include <vorn/utils/url.h>

#include "rt/RtConsumerTexts.h"
#include "rt/rt_config.h"

#include <string>
#include <vector>

namespace vorn {

namespace {
// Turns connection settings into a ServerProtocol that holds user, serial, password and host. The
// three-string create takes explicit parts, falling back to RT_CONNECTION and the separate RT_
// properties. The URI create reads file or reg configuration references, which may chain, and
// parses anything else as a connection URL. Both refuse an empty host, the workstation marker and
// the attach-socket host. The constructor splits a "user-serial" name, and copy keeps the split
// parts as they are.
constexpr const char* kScheme = "qrvrt://";
constexpr const char* kWorkstation = "&workstation&";
constexpr unsigned short kDefaultPort = 6681;
// A configuration file may name another one; a file that names itself (or a
// longer cycle) must not recurse until the stack runs out.
constexpr int kMaxConfigDepth = 8;

std::string property(const char* name) {
  char buf[QVB::MAX_PROPERTY_SIZE];
  // A zero result from get_property gives an empty string, which callers treat as "not set".
  return QVB::get_property(name, buf, nullptr) == 0 ? std::string() : std::string(buf);
}

void split_connection_url(const std::string& uri, std::string* host, std::string* user,
                          std::string* pass) {
  // The text is normalized first, so a bare "u:p@host" still parses as a URL.
  split_url(make_url_from_connection(uri).c_str(), nullptr, host, user, pass, nullptr, nullptr,
            nullptr);
}

bool is_config_scheme(const std::string& scheme) { return scheme == "file" || scheme == "reg"; }

RT_ConnectionProtocol* create_at_depth(const char* uri, const RT_ConnectionProtocol* def,
                                       int depth);
}  // namespace

RT_ConnectionProtocol::RT_ConnectionProtocol(const std::string& u, const std::string& p,
                                             const std::string& h)
    : user(u), passwd(p), host(h) {
  // The name is split at the first dash. For example, "u1-42-7" gives user "u1" and serial "42-7".
  const size_t dash = user.find('-');
  if (dash != std::string::npos) {
    serial = user.substr(dash + 1);
    user.erase(dash);
  }
}

RT_ConnectionProtocol::~RT_ConnectionProtocol() = default;

RT_ConnectionProtocol* ServerProtocol::copy() const {
  // An empty user keeps the constructor from splitting. User and serial are then copied unchanged.
  auto* p = new ServerProtocol(std::string(), passwd, host);
  p->user = user;
  p->serial = serial;
  return p;
}

int ServerProtocol::resolve(unsigned int* ip, unsigned short* port) {
  // kDefaultPort is passed as the default when host gives no port.
  return sys_parse_ip_port(host.c_str(), ip, port, kDefaultPort);
}

std::string make_url_from_connection(const std::string& uri) {
  std::string out;
  out.reserve(uri.size() + 16);
  // The scheme is added only when the text does not already start with it.
  if (uri.compare(0, std::string(kScheme).size(), kScheme) != 0) out = kScheme;
  for (char c : uri) {
    if (c == '+')
      out += "%2B";
    else
      out += c;
  }
  return out;
}

RT_ConnectionProtocol* RT_ConnectionProtocol::create(const char* h, const char* u, const char* p) {
  std::string host, user, pass;
  // Only when all three parts are given are the properties not read at all.
  if (h && u && p) {
    host = h;
    user = u;
    pass = p;
  } else {
    // RT_CONNECTION supplies a base. Each explicit argument, or else a non-empty RT_HOST, RT_USER
    // or RT_PASSWD property, overrides its part.
    const std::string conn = property("RT_CONNECTION");
    if (!conn.empty()) split_connection_url(conn, &host, &user, &pass);
    auto pick = [](const char* arg, const char* prop, std::string& part) {
      if (arg) {
        part = arg;
        return;
      }
      const std::string v = property(prop);
      if (!v.empty()) part = v;
    };
    pick(h, "RT_HOST", host);
    pick(u, "RT_USER", user);
    pick(p, "RT_PASSWD", pass);
  }
  if (host.empty()) {
    VORN_LOG(VORN_LOG_ERROR, RtConsumerText::HOST_NOT_SPECIFIED);
    return nullptr;
  }
  // The workstation marker gives no protocol and logs nothing.
  if (host == kWorkstation) return nullptr;
  if (host == RtConsumerText::ATTACH_SOCKET_HOST) {
    VORN_LOG(VORN_LOG_ERROR, RtConsumerText::ATTACH_ONLY_EXPLICIT);
    return nullptr;
  }
  return new ServerProtocol(user, pass, host);
}

RT_ConnectionProtocol* RT_ConnectionProtocol::create(const char* uri,
                                                     const RT_ConnectionProtocol* def) {
  return create_at_depth(uri, def, 0);
}

namespace {

RT_ConnectionProtocol* create_at_depth(const char* uri, const RT_ConnectionProtocol* def,
                                       int depth) {
  const std::string text = uri ? uri : "";
  std::string scheme;
  split_url(text.c_str(), &scheme, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::string host, user, pass;
  // Config references are read, and a CONNECTION value in them is followed one level deeper. Other
  // text is parsed as a connection URL.
  if (is_config_scheme(scheme)) {
    if (depth >= kMaxConfigDepth) {
      VORN_LOG(VORN_LOG_ERROR, RtConsumerText::CONFIG_TOO_DEEP << text);
      return nullptr;
    }
    std::vector<std::string> conn, h, u, p;
    if (!rt_read_config_values(text, &conn, &h, &u, &p)) {
      VORN_LOG(VORN_LOG_ERROR, RtConsumerText::UNABLE_TO_OPEN << text);
      return nullptr;
    }
    if (!conn.empty() && !conn.front().empty()) {
      // When the referenced connection gives nothing, host stays empty and the error below is
      // logged for this reference.
      if (RT_ConnectionProtocol* r = create_at_depth(conn.front().c_str(), def, depth + 1))
        return r;
    } else {
      // Only the first value of each setting is used.
      if (!h.empty()) host = h.front();
      if (!u.empty()) user = u.front();
      if (!p.empty()) pass = p.front();
    }
  } else {
    split_connection_url(text, &host, &user, &pass);
  }
  if (host.empty()) {
    VORN_LOG(VORN_LOG_ERROR, RtConsumerText::RETRIEVING_FROM << text);
    return nullptr;
  }
  // The default's credentials are used only when the resolved text named no user at all.
  if (user.empty() && def) {
    user = def->user;
    pass = def->passwd;
  }
  if (host == kWorkstation) return nullptr;
  if (host == RtConsumerText::ATTACH_SOCKET_HOST) {
    VORN_LOG(VORN_LOG_ERROR, RtConsumerText::ATTACH_ONLY_EXPLICIT);
    return nullptr;
  }
  // The default's user is already split: its serial is not taken over.
  auto* r = new ServerProtocol(user, pass, host);
  return r;
}

}  // namespace
}  // namespace vorn
