// The directory client: one blocking HTTP request per operation (two for a
// label write without version sets), run on the process-wide network thread
// through HttpClient while the caller waits.
//
// Every text taken from a caller or a record goes into a URL percent-encoded,
// and ids that would change which resource a request names (empty, "." or
// "..") are refused before anything is sent: an erase with an empty id would
// otherwise address the whole collection.
#include <vorn/api/directory.h>

#include <ctype.h>
#include <stdlib.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <vorn/HttpClient.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/JsonStreams.h>
#include <vorn/Logger.h>
#include <vorn/sys/networking.h>
#include <vorn/utils/os_utils.h>
#include <vorn/utils/url.h>

#include "service/DirectoryTexts.h"
#include "service/directory_internal.h"
#include "util/printable_excerpt.h"

namespace vorn {

namespace {

using namespace DirectoryText;

// Depth sent with a default service read.
constexpr int k_service_depth = 5;
// Depth of the read from the development directory that promote copies from.
constexpr int k_promote_depth = 2;
// Label chains are followed through at most this many labels: recursion levels 0 to 10 each read a
// label, and level 11 stops with EINVAL.
constexpr unsigned long k_max_label_depth = 11;
// The directory's not-found status, which push, the erase calls and the label search handle apart
// from other failures.
constexpr int k_not_found = 404;

// Percent-encodes one path segment. ':' and '@' are plain path characters
// and stay, so registration ids ("host:port") keep the form the directory
// stores them in.
std::string segment(const std::string& s) {
  // Uppercase hex: a byte outside the kept set, such as 0x2F, becomes %2F, from 0x2F>>4 = 2 and
  // 0x2F&15 = 15.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved_chars[c] || c == ':' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string query_value(const std::string& s) {
  // escape_url works in place, so the caller's text is copied first.
  std::string copy(s);
  escape_url(copy);
  return copy;
}

bool valid_id(const std::string& id) { return !id.empty() && id != "." && id != ".."; }

bool refuse_ids(std::initializer_list<const std::string*> ids) {
  // The first invalid id is logged and stops the check; callers then return EINVAL without sending
  // anything.
  for (const std::string* id : ids) {
    if (!valid_id(*id)) {
      VORN_LOG(VORN_LOG_ERROR, INVALID_ID << "'" << *id << "'");
      return true;
    }
  }
  return false;
}

// A host is an authority: anything that could end it early or smuggle in a
// path, a query or credentials is refused.
bool refuse_host(const std::string& host) {
  // Only letters, digits and . - _ : [ ] pass. An empty host has no byte to refuse, so it passes.
  for (unsigned char c : host) {
    if (isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']')
      continue;
    VORN_LOG(VORN_LOG_ERROR, INVALID_HOST << host);
    return true;
  }
  return false;
}

std::string url_on(const std::string& host, const std::string& path) {
  // Host and path are joined as given around NAMESPACE. The host is not encoded, which is why
  // callers check it with refuse_host.
  return std::string(SCHEME) + host + NAMESPACE + path;
}

// One request and its answer. The client is declared after the request so
// that it goes first, before the request it was given.
class DirectoryCall {
 public:
  // With timeouts false, the request keeps the client's defaults. The shared directory_timeouts
  // values are read per call, so changes to them affect only later calls.
  DirectoryCall(HttpMethod method, const std::string& url, bool timeouts)
      : m_url(url), m_request(url) {
    m_request.method(method);
    if (timeouts) {
      m_request.connect_timeout(directory_timeouts().connect);
      m_request.request_timeout(directory_timeouts().request);
    }
    // A request without ticket still goes out: the directory decides.
    m_request.principal().set_system_ticket();
  }

  void body(const std::string& content_type, const std::string& text) {
    m_request.header().set_helper(CONTENT_TYPE, content_type);
    m_request.set_content(text);
  }

  // The status of the answer: the directory's, or the client's transport
  // code; the start error when no answer can come at all.
  int run() {
    // The header goes out with the content marked complete, so body() has to be called before
    // run().
    m_start_rc = m_client.send_header(m_request, HTTPCONTENTSTATUS_COMPLETE);
    if (m_start_rc != 0) return m_start_rc;
    m_response = m_client.response();
    // Without a response the call counts as aborted, and status() reports SYS_ERROR_ECONNABORTED.
    if (m_response == nullptr) m_start_rc = SYS_ERROR_ECONNABORTED;
    return status();
  }

  int status() const {
    // Callers compare this one number with HTTPSTATUS_OK, so transport and start errors take the
    // same failure paths as directory errors.
    return m_response != nullptr ? static_cast<int>(m_response->status()) : m_start_rc;
  }
  // The reason, the body and the reader's error quote the directory's
  // bytes, and only log lines show them: escaped and cut short there, they
  // can neither forge log lines nor fill the log.
  std::string reason() const {
    return m_response != nullptr ? log_text(m_response->reason()) : std::string(NOT_STARTED);
  }
  // The body as text up to its first zero byte, once it is complete.
  std::string body_text() {
    if (m_response == nullptr) return std::string();
    // Waits for the whole body before reading it.
    m_response->body().wait();
    const char* text = m_response->body().c_str();
    return text != nullptr ? log_text(text) : std::string();
  }

  // Reads the answer into `into`; the reader's error text, empty when none.
  template <class T>
  std::string read_json(T& into) {
    if (m_response == nullptr) return NOT_STARTED;
    // Parsed in place once complete, so that a log line can still quote
    // the answer that did not parse.
    HttpBody& body = m_response->body();
    body.wait();
    // The completed body is parsed in memory and left intact, so body_text can still quote it
    // afterwards.
    JsonMemoryReader reader(body.c_str(), body.size());
    reader >> into;
    return reader.error() ? log_text(reader.error_description()) : std::string();
  }

  void trace(const char* filter, const char* direction, const std::string* printed_url) {
    // Nothing is formatted, and the body is not waited for, unless tracing is on for this filter
    // and debug messages pass the minimum log level.
    if (!Logger::is_debug(DEB_TRACE, filter) || !Logger::pass_minimum_log_setting_p(VORN_LOG_DEBUG))
      return;
    if (m_response != nullptr) m_response->body().wait();
    // When a URL is given, it is logged instead of the full request printout.
    if (printed_url != nullptr) {
      VORN_LOG(VORN_LOG_DEBUG, Logger::to_string(DEB_TRACE, filter)
                                   << direction << *printed_url << TRACE_RSP << response_text());
    } else {
      VORN_LOG(VORN_LOG_DEBUG, Logger::to_string(DEB_TRACE, filter)
                                   << direction << HttpRequestPrinter(m_request) << TRACE_RSP
                                   << response_text());
    }
  }

  void trace_delete(const char* filter) {
    if (!Logger::is_debug(DEB_TRACE, filter) || !Logger::pass_minimum_log_setting_p(VORN_LOG_DEBUG))
      return;
    if (m_response != nullptr) m_response->body().wait();
    VORN_LOG(VORN_LOG_DEBUG, Logger::to_string(DEB_TRACE, filter) << TRACE_DELETE << m_url << "\n"
                                                                  << response_text());
  }

 private:
  static std::string log_text(const std::string& text) {
    std::ostringstream os;
    // printable_excerpt does the escaping and shortening; the string stream turns its output into
    // a string.
    os << printable_excerpt(text);
    return os.str();
  }

  std::string response_text() const {
    // The whole response, as its stream operator prints it; only traces use this.
    if (m_response == nullptr) return NOT_STARTED;
    std::ostringstream os;
    os << *m_response;
    return os.str();
  }

  // Kept for trace_delete, which logs the URL rather than the request.
  std::string m_url;
  HttpRequest2 m_request;
  HttpClient m_client;
  // Null until run gets an answer. Every accessor checks it, so they all work before run or after
  // a failed start.
  HttpResponse2* m_response = nullptr;
  int m_start_rc = 0;
};

// Bulk-update bodies: a JSON array of relative URLs that the directory
// applies in order. Values are percent-encoded and the "raw" pieces are ids
// and numbers encoded as path segments; the array itself goes through the
// JSON writer, so no byte of a record can break out of its string.
class BulkBody {
 public:
  // Starts with one string, which the first raw, id and val calls build; each next_string opens
  // another URL in the array.
  BulkBody() : m_strings(1) {}
  void next_string() { m_strings.emplace_back(); }
  BulkBody& raw(const std::string& s) {
    m_strings.back() += s;
    return *this;
  }
  BulkBody& id(const std::string& s) {
    m_strings.back() += segment(s);
    return *this;
  }
  BulkBody& val(const std::string& s) {
    // Values that need no escaping go in unchanged; others are escaped as query text. For example,
    // raw("?name=").val("x") gives the piece "?name=x".
    m_strings.back() += url_needs_escape(s) ? query_value(s) : s;
    return *this;
  }
  std::string close() const {
    JsonMemoryWriter<std::string> w;
    w.array_begin();
    // The JSON writer quotes and escapes each piece, so the example above closes as ["?name=x"].
    for (const std::string& s : m_strings) w.value(s);
    w.array_end();
    return w.json();
  }

 private:
  std::vector<std::string> m_strings;
};

template <class E>
std::string text(E v) {
  // Uses the enumeration stream operators, so the text comes from the same tables that reading
  // matches against.
  std::ostringstream os;
  os << v;
  return os.str();
}

}  // namespace

DirectoryTimeouts& directory_timeouts() {
  // One instance for the process, created on first use; every DirectoryCall built with timeouts
  // reads from it.
  static DirectoryTimeouts limits;
  return limits;
}

// ---- URLs ----------------------------------------------------------------

std::string qrva_directory_host() {
  // The environment variable wins whenever it is set, even to an empty value.
  const char* env = ::getenv(ENV_DIRECTORY_HOST);
  if (env != nullptr) return env;
  return get_system_type() == SYSTEM_TYPE_PROD ? PROD_DIRECTORY_HOST : DEV_DIRECTORY_HOST;
}

// Also true when the environment variable names the production host.
bool qrva_is_prod_system() { return qrva_directory_host() == PROD_DIRECTORY_HOST; }

std::string qrva_directory_namespace() { return NAMESPACE; }

std::string qrva_pubsub_host() {
  const char* env = ::getenv(ENV_PUBSUB_HOST);
  if (env != nullptr) return env;
  return get_system_type() == SYSTEM_TYPE_PROD ? PROD_PUBSUB_HOST : DEV_PUBSUB_HOST;
}

std::string qrva_directory_url(const std::string& path) {
  return url_on(qrva_directory_host(), path);
}

std::string qrva_pathname(const std::string& path) {
  // Everything before the last '/': "a/b/c" gives "a/b", and a name without '/' gives an empty
  // path.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string qrva_objectname(const std::string& path) {
  // Everything after the last '/': "a/b/c" gives "c", and a name without '/' is returned whole.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool valid_service_name(const std::string& name) {
  // A valid name has 1 to 63 characters, starts with a lowercase letter, ends with a lowercase
  // letter or digit, and has only those or '-' in between. "a" and "ab-1" pass; "a-" and "1a"
  // fail.
  if (name.empty() || name.size() > 63) return false;
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!lower(name.front())) return false;
  if (!lower(name.back()) && !digit(name.back())) return false;
  for (size_t i = 1; i + 1 < name.size(); ++i)
    if (!lower(name[i]) && !digit(name[i]) && name[i] != '-') return false;
  return true;
}

namespace {

bool refuse_service_name(const std::string& name) {
  if (valid_service_name(name)) return false;
  VORN_LOG(VORN_LOG_ERROR, BAD_SERVICE_NAME << name << BAD_SERVICE_NAME_TAIL);
  return true;
}

}  // namespace

// ---- Services ------------------------------------------------------------

int QrvaService::read_from_directory(const std::string& host, int depth) {
  // Local changes only draw a warning; a successful read replaces them.
  if (m_dirty || m_deployments_dirty)
    VORN_LOG(VORN_LOG_WARN, CHANGES_DISCARDED << m_name << CHANGES_DISCARDED_TAIL);
  // Name and host are checked before any request, since both go into the URL.
  if (refuse_service_name(m_name) || refuse_host(host)) return EINVAL;
  DirectoryCall call(HTTPMETHOD_GET,
                     url_on(host, "/apps/" + segment(m_name) + "?_depth=" + std::to_string(depth)),
                     true);
  const int status = call.run();
  call.trace(FILTER_SERVICE, TRACE_READ, nullptr);
  // On failure the status is the directory's or the transport's code, and the object is left
  // untouched.
  if (status != HTTPSTATUS_OK) {
    VORN_LOG(VORN_LOG_WARN, UNABLE_TO_FETCH << m_name << FROM_DIRECTORY_STATUS << status
                                            << STATUS_SEP << call.reason());
    return status;
  }
  // Hostnames and deployments are cleared first, so entries the directory no longer has do not
  // survive the read.
  m_hostnames.clear();
  m_deployments.clear();
  const std::string error = call.read_json(static_cast<JsonSerializable&>(*this));
  if (!error.empty()) {
    VORN_LOG(VORN_LOG_ERROR,
             BAD_JSON_SERVICE << m_name << ERROR_PART << error << JSON_PART << call.body_text());
    // On a parse error, the fields read so far stay and the dirty flags are left as they were.
    return EINVAL;
  }
  m_dirty = false;
  m_deployments_dirty = false;
  return 0;
}

int QrvaService::read_from_directory() {
  return read_from_directory(qrva_directory_host(), k_service_depth);
}

int QrvaService::write_to_directory(const std::string& host) const {
  // When nothing is dirty, no request is made and the call succeeds.
  if (!m_dirty && !m_deployments_dirty) return 0;
  if (refuse_service_name(m_name) || refuse_host(host)) return EINVAL;
  // Each sent id becomes a path relative to the service: "/deployments/.."
  // would rewrite the service itself.
  if (m_deployments_dirty) {
    // All ids are checked before the body is built, so a bad one sends nothing rather than part of
    // the update.
    for (const auto& entry : m_deployments) {
      const Deployment& d = entry.second;
      if (!d.m_dirty) continue;
      if (refuse_ids({&d.m_id})) return EINVAL;
      for (const QrvaServiceRegistration& r : d.m_registrations.get())
        if (r.dirty() && refuse_ids({&r.id()})) return EINVAL;
    }
  }
  BulkBody body;
  // The first piece addresses the service itself and always carries its name. Other service fields
  // are sent only when the service is dirty, and empty ones are left out.
  body.raw("?name=").val(m_name);
  if (m_dirty) {
    if (!m_owner.empty()) body.raw("&owner=").val(m_owner);
    if (!m_notify.empty()) body.raw("&notify=").val(m_notify);
    if (!m_pool.empty()) body.raw("&pool=").val(m_pool);
    for (const std::string& h : m_hostnames) body.raw("&hostnames=").val(h);
    if (!m_source.empty()) body.raw("&source=").val(m_source);
    body.raw("&cluster-affinity=").val(text(m_cluster_affinity));
    body.raw("&deployer=").val(text(m_deployer));
  }
  if (m_deployments_dirty) {
    for (const auto& entry : m_deployments) {
      const Deployment& d = entry.second;
      if (!d.m_dirty) continue;
      // Each dirty deployment is its own piece, a path relative to the service URL.
      body.next_string();
      body.raw("/deployments/").id(d.m_id);
      body.raw("?&service=").val(d.m_service);
      body.raw("&version=").val(d.m_version);
      body.raw("&owner=").val(d.m_owner);
      body.raw("&type=").val(text(d.m_type));
      body.raw("&scale=").val(std::to_string(d.m_scale));
      body.raw("&path=").val(d.m_path);
      for (const std::string& e : d.m_env) body.raw("&env=").val(e);
      for (const std::string& a : d.m_args) body.raw("&args=").val(a);
      // Each dirty registration is a further piece under its deployment's uris.
      for (const QrvaServiceRegistration& r : d.m_registrations.get()) {
        if (!r.dirty()) continue;
        body.next_string();
        body.raw("/deployments/").id(d.m_id).raw("/uris/").id(r.id());
        body.raw("?host=").val(r.host());
        body.raw("&location=").val(r.location());
        body.raw("&cluster=").val(r.cluster());
        if (!r.zone().empty()) body.raw("&zone=").val(r.zone());
        body.raw("&user=").val(r.user());
        body.raw("&state=").val(text(r.state()));
        body.raw("&port=").val(std::to_string(r.port()));
        body.raw("&pid=").val(std::to_string(r.pid()));
        body.raw("&uri=http://").val(r.host());
        if (r.port() != 80 && r.port() != 0) body.raw(":" + std::to_string(r.port()));
      }
    }
  }
  DirectoryCall call(HTTPMETHOD_POST,
                     url_on(host, "/apps/" + segment(m_name) + "?_method=bulkUpdate"), true);
  call.body(BULK_CONTENT_TYPE, body.close());
  const int status = call.run();
  call.trace(FILTER_SERVICE, TRACE_WRITE, nullptr);
  if (status != HTTPSTATUS_OK) {
    VORN_LOG(VORN_LOG_ERROR, UNABLE_TO_WRITE_SERVICE << m_name << TO_DIRECTORY_COMMA << STATUS_PART
                                                     << status << STATUS_SEP << call.reason()
                                                     << BODY_PART << call.body_text());
    return status;
  }
  // The method is const and clears no dirty flag, so a second call sends the same update again.
  return 0;
}

int QrvaService::write_to_directory() const { return write_to_directory(qrva_directory_host()); }

int QrvaService::promote() {
  // The record is always read from the development directory, whatever qrva_directory_host
  // returns.
  const int rc = read_from_directory(DEV_DIRECTORY_HOST, k_promote_depth);
  if (rc != 0) return rc;
  // Deployments are not copied: the map is emptied so the service goes to production without them,
  // and the service is left marked dirty.
  m_deployments.clear();
  m_deployments_dirty = false;
  m_dirty = true;
  // The whole record replaces the production one in a single PUT.
  DirectoryCall call(HTTPMETHOD_PUT, url_on(PROD_DIRECTORY_HOST, "/apps/" + segment(m_name)), true);
  call.body(JSON_CONTENT_TYPE, to_json_string(static_cast<const JsonSerializable&>(*this)));
  const int status = call.run();
  call.trace(FILTER_SERVICE, TRACE_WRITE, nullptr);
  if (status != HTTPSTATUS_OK) {
    VORN_LOG(VORN_LOG_WARN,
             UNABLE_TO_WRITE << m_name << TO_DIRECTORY_S << status << STATUS_SEP << call.reason());
    return status;
  }
  return 0;
}

// ---- Deployments ---------------------------------------------------------

int QrvaServiceDeployment::read_from_directory(const std::string& service,
                                               const std::string& deployment) {
  if (m_dirty)
    VORN_LOG(VORN_LOG_WARN,
             CHANGES_DISCARDED << m_service << "/" << m_id << CHANGES_DISCARDED_TAIL);
  // Both ids are checked before sending; the service name is not held to valid_service_name here.
  if (refuse_ids({&service, &deployment})) return EINVAL;
  DirectoryCall call(HTTPMETHOD_GET,
                     qrva_directory_url("/apps/" + segment(service) + "/deployments/" +
                                        segment(deployment) + "?_depth=6"),
                     true);
  const int status = call.run();
  call.trace(FILTER_DEPLOYMENT, TRACE_READ, nullptr);
  if (status != HTTPSTATUS_OK) {
    VORN_LOG(VORN_LOG_WARN, UNABLE_TO_FETCH << m_service << "/" << deployment << FROM_DIRECTORY_S
                                            << status << STATUS_SEP << call.reason());
    return status;
  }
  // Every field is reset before parsing, so keys missing from the answer do not keep old values.
  // The id and service come from the arguments, not from the JSON.
  m_registrations = RegistrationList();
  m_id = deployment;
  m_service = service;
  m_version.clear();
  m_owner.clear();
  m_path.clear();
  m_env.clear();
  m_args.clear();
  m_scale = 0;
  m_polling_timeout = 0;
  m_type = TYPE_COMMAND_LINE;
  const std::string error = call.read_json(static_cast<JsonSerializable&>(*this));
  if (!error.empty()) {
    VORN_LOG(VORN_LOG_ERROR, BAD_JSON_SERVICE << service << "/" << deployment << ERROR_PART_NO_BLANK
                                              << error << JSON_PART << call.body_text());
    return EINVAL;
  }
  m_dirty = false;
  return 0;
}

// ---- Version sets --------------------------------------------------------

int QrvaVersionSet::read_from_directory(const std::string& version_id) {
  // An empty argument reads the set under the id already held.
  if (!version_id.empty()) m_id = version_id;
  if (refuse_ids({&m_id})) return EINVAL;
  DirectoryCall call(HTTPMETHOD_GET,
                     qrva_directory_url("/version-sets/" + segment(m_id) + "?_depth=5"), true);
  const int status = call.run();
  call.trace(FILTER_VERSION_SET, TRACE_READ, nullptr);
  if (status != HTTPSTATUS_OK) {
    VORN_LOG(VORN_LOG_ERROR, UNABLE_TO_FETCH_VERSION_SET << version_id << FROM_DIRECTORY_STATUS
                                                         << status << STATUS_SEP << call.reason());
    return status;
  }
  // The map is cleared only after a successful request, so a failed request keeps the old
  // contents.
  m_service_map.clear();
  const std::string error = call.read_json(static_cast<JsonSerializable&>(*this));
  if (!error.empty()) {
    VORN_LOG(VORN_LOG_ERROR, BAD_JSON_VERSION_SET << version_id << ERROR_PART << error << JSON_PART
                                                  << call.body_text());
    return EINVAL;
  }
  return 0;
}

int QrvaVersionSet::write_to_directory() const {
  // id() may compute and cache the hash of the contents here, so the set is written under an id
  // derived from what it holds.
  const std::string& set_id = id();
  if (refuse_ids({&set_id})) return EINVAL;
  DirectoryCall call(HTTPMETHOD_POST,
                     qrva_directory_url("/version-sets/" + segment(set_id) + "?_method=bulkUpdate"),
                     true);
  // The record goes as plain JSON to the bulk-update method, not as a list of URLs.
  call.body(JSON_CONTENT_TYPE, to_json_string(static_cast<const JsonSerializable&>(*this)));
  const int status = call.run();
  call.trace(FILTER_VERSION_SET, TRACE_WRITE, nullptr);
  if (status != HTTPSTATUS_OK) {
    VORN_LOG(VORN_LOG_ERROR, UNABLE_TO_WRITE_VERSION_SET
                                 << set_id << TO_DIRECTORY_COMMA << STATUS_PART << status
                                 << STATUS_SEP << call.reason() << BODY_PART << call.body_text());
    return status;
  }
  return 0;
}

// ---- Labels --------------------------------------------------------------

int QrvaLabel::read_from_directory(const std::string& type) {
  if (m_dirty)
    VORN_LOG(VORN_LOG_WARN, LABEL_CHANGES_DISCARDED << m_label << LABEL_CHANGES_DISCARDED_TAIL);
  // An empty label gets its own message before the generic id check.
  if (m_label.empty()) {
    VORN_LOG(VORN_LOG_ERROR, EMPTY_LABEL);
    return EINVAL;
  }
  if (refuse_ids({&type, &m_label})) return EINVAL;
  DirectoryCall call(HTTPMETHOD_GET,
                     qrva_directory_url("/app-groups/" + segment(type) + "/labels/" +
                                        segment(m_label) + "?_depth=5"),
                     true);
  const int status = call.run();
  call.trace(FILTER_LABEL, TRACE_READ, nullptr);
  if (status != HTTPSTATUS_OK) {
    VORN_LOG(VORN_LOG_WARN, UNABLE_TO_FETCH_LABEL << m_label << FROM_DIRECTORY_COLON << STATUS_PART
                                                  << status << STATUS_SEP << call.reason());
    return status;
  }
  // The cleanup below runs even when parsing failed, so a partly read list is still normalized.
  const std::string error = call.read_json(static_cast<JsonSerializable&>(*this));
  VersionSets kept;
  // Empty entries are dropped, then the current set and the list are made consistent. An empty
  // current set takes the first one listed, and a lone current set becomes the list.
  for (const std::string& vs : m_version_sets)
    if (!vs.empty()) kept.push_back(vs);
  m_version_sets.swap(kept);
  if (m_version_set.empty() && !m_version_sets.empty()) m_version_set = m_version_sets.front();
  if (!m_version_set.empty() && m_version_sets.empty()) m_version_sets.push_back(m_version_set);
  if (!error.empty()) {
    VORN_LOG(VORN_LOG_ERROR,
             BAD_JSON_LABEL << m_label << ERROR_PART << error << JSON_PART << call.body_text());
    return EINVAL;
  }
  m_dirty = false;
  return 0;
}

int QrvaLabel::read_from_directory() { return read_from_directory(DEFAULT_LABEL_TYPE); }

int QrvaLabel::write_to_directory(const std::string& type) const {
  // A clean label sends nothing; the constructor and a successful read both leave a label clean.
  if (!m_dirty) return 0;
  if (refuse_ids({&type, &m_label})) return EINVAL;
  const std::string label_path = "/app-groups/" + segment(type) + "/labels/" + segment(m_label);
  BulkBody body;
  body.raw("?version-set=").val(m_version_set);
  // An empty list cannot be sent as values, so the stored list is deleted first. This request has
  // no timeouts, and its failure is logged without stopping the update.
  if (m_version_sets.empty()) {
    // The stored list goes first, or the directory would keep it.
    DirectoryCall erase(HTTPMETHOD_DELETE, qrva_directory_url(label_path + "?version-sets"), false);
    const int status = erase.run();
    erase.trace_delete(FILTER_LABEL);
    if (status != HTTPSTATUS_OK)
      VORN_LOG(VORN_LOG_ERROR, UNABLE_TO_DELETE_VS << m_label << STATUS_PART << status << STATUS_SEP
                                                   << erase.reason() << BODY_PART
                                                   << erase.body_text());
  } else {
    for (const std::string& vs : m_version_sets) body.raw("&version-sets=").val(vs);
  }
  // created is a number and goes in unescaped. The current set and the parent are sent even when
  // empty.
  body.raw("&created=").raw(std::to_string(m_created));
  body.raw("&parent=").val(m_parent);
  const std::string sent = body.close();
  DirectoryCall call(HTTPMETHOD_POST, qrva_directory_url(label_path + "?_method=bulkUpdate"), true);
  call.body(BULK_CONTENT_TYPE, sent);
  const int status = call.run();
  call.trace(FILTER_LABEL, TRACE_WRITE, nullptr);
  // The failure log also quotes the body that was sent.
  if (status != HTTPSTATUS_OK) {
    VORN_LOG(VORN_LOG_ERROR, UNABLE_TO_WRITE_LABEL << m_label << TO_DIRECTORY_COMMA << STATUS_PART
                                                   << status << STATUS_SEP << call.reason()
                                                   << BODY_PART << call.body_text() << SENT_PART
                                                   << sent);
    return status;
  }
  return 0;
}

int QrvaLabel::write_to_directory() const { return write_to_directory(DEFAULT_LABEL_TYPE); }

// ---- Machines ------------------------------------------------------------

int QrvaMachine::read_from_directory() {
  if (refuse_ids({&m_host})) return EINVAL;
  const std::string url = qrva_directory_url("/machines/" + segment(m_host) + "?_depth=5");
  // Sent without the directory timeouts; the trace prints just the URL.
  DirectoryCall call(HTTPMETHOD_GET, url, false);
  const int status = call.run();
  call.trace(FILTER_MACHINE, TRACE_READ, &url);
  if (status != HTTPSTATUS_OK) {
    VORN_LOG(VORN_LOG_WARN, UNABLE_TO_FETCH_MACHINE << m_host << FROM_DIRECTORY_COLON << STATUS_PART
                                                    << status << STATUS_SEP << call.reason());
    return status;
  }
  const std::string error = call.read_json(static_cast<JsonSerializable&>(*this));
  if (!error.empty()) {
    VORN_LOG(VORN_LOG_ERROR,
             BAD_JSON_MACHINE << m_host << ERROR_PART << error << JSON_PART << call.body_text());
    return EINVAL;
  }
  return 0;
}

// ---- Searching and label chains -----------------------------------------

int qrva_directory_find(std::vector<std::string>* paths, const std::string& object,
                        const std::string& param, const std::string& val) {
  paths->clear();
  // The object is a path of its own: each segment is encoded, none may
  // climb out of the namespace.
  std::string encoded;
  size_t pos = 0;
  for (;;) {
    // Each piece between slashes is encoded on its own and the slashes are kept. Empty pieces
    // pass, so "/apps/x" splits into "", "apps" and "x" and comes back as "/apps/x".
    const size_t slash = object.find('/', pos);
    const std::string part =
        object.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    // Only "." and ".." are refused here; unlike refuse_ids, empty pieces and an empty object are
    // allowed.
    if (part == "." || part == "..") {
      VORN_LOG(VORN_LOG_ERROR, INVALID_ID << "'" << object << "'");
      return EINVAL;
    }
    encoded += segment(part);
    if (slash == std::string::npos) break;
    encoded += '/';
    pos = slash + 1;
  }
  // The parameter name and value are both escaped as query text after the find method.
  DirectoryCall call(
      HTTPMETHOD_GET,
      qrva_directory_url(encoded) + "?_method=find&" + query_value(param) + "=" + query_value(val),
      false);
  const int status = call.run();
  if (status != HTTPSTATUS_OK) {
    VORN_LOG(VORN_LOG_ERROR, DIRECTORY_READ_ERR << status << RSN_PART << call.reason() << B_PART
                                                << call.body_text());
    return status;
  }
  // The answer is a JSON array of paths. A partial read is discarded, so the caller gets either
  // all the paths or none.
  const std::string error = call.read_json(*paths);
  if (!error.empty()) {
    paths->clear();
    VORN_LOG(VORN_LOG_ERROR, INVALID_JSON_FROM_DIRECTORY << error << BODY_PART << call.body_text());
    return EINVAL;
  }
  return 0;
}

namespace {

int find_deployment_impl(const std::string& app, const std::string& label, std::string* depid,
                         unsigned long recursion) {
  // Checked before reading, so a parent chain that loops ends after k_max_label_depth labels.
  if (recursion == k_max_label_depth) {
    VORN_LOG(VORN_LOG_ERROR, INFINITE_LOOP << app << LABEL_PART << label);
    return EINVAL;
  }
  QrvaLabel l(label);
  const int rc = l.read_from_directory(DEFAULT_LABEL_TYPE);
  // A label that cannot be read ends the search with its status, 404 included.
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, UNABLE_TO_READ_LABEL << label << E_PART << rc);
    return rc;
  }
  const QrvaLabel::VersionSets& sets = l.get_version_sets();
  // Version sets are tried from the last listed to the first, so the most recently added set that
  // names the app wins. Sets that cannot be read are skipped.
  for (auto it = sets.rbegin(); it != sets.rend(); ++it) {
    QrvaVersionSet vs("");
    const int r = vs.read_from_directory(*it);
    if (r != 0) {
      VORN_LOG(VORN_LOG_ERROR, READ_VERSION_SET << *it << E_PART << r);
      continue;
    }
    const std::string* dep = vs.get_deployment(app);
    if (dep != nullptr) {
      *depid = *dep;
      return 0;
    }
  }
  // Without a match, the parent label is searched next. When no label in the chain matches, the
  // result is cleared and 404 is returned.
  if (!l.parent().empty()) return find_deployment_impl(app, l.parent(), depid, recursion + 1);
  depid->clear();
  return k_not_found;
}

}  // namespace

int qrva_find_deployment(const std::string& app, const std::string& l, std::string* d) {
  return find_deployment_impl(app, l, d, 0);
}

int push_version_set_to_label(const std::string& version_set, const std::string& label_name) {
  QrvaLabel label(label_name);
  // A missing label (404) is not an error here: the fresh, empty label gets the set and is written
  // as a new label.
  const int rc = label.read_from_directory(DEFAULT_LABEL_TYPE);
  if (rc != 0 && rc != k_not_found) return rc;
  // Pushing a set already listed leaves the label clean, so the write sends nothing and returns 0.
  label.add_version_set(version_set);
  return label.write_to_directory(DEFAULT_LABEL_TYPE);
}

int pop_version_set_from_label(const std::string& version_set, const std::string& label_name) {
  QrvaLabel label(label_name);
  const int rc = label.read_from_directory(DEFAULT_LABEL_TYPE);
  // Unlike push, this fails when the label does not exist.
  if (rc != 0) return rc;
  // Removing a set that is not listed leaves the label clean, so nothing is written.
  label.remove_version_set(version_set);
  return label.write_to_directory(DEFAULT_LABEL_TYPE);
}

// ---- Erasing -------------------------------------------------------------

int erase_deployment_from_directory(const std::string& service, const std::string& deploy_id) {
  if (refuse_ids({&service, &deploy_id})) return EINVAL;
  DirectoryCall call(
      HTTPMETHOD_DELETE,
      qrva_directory_url("/apps/" + segment(service) + "/deployments/" + segment(deploy_id)), true);
  const int status = call.run();
  // Any other status, 404 included, is logged and returned.
  if (status == HTTPSTATUS_OK) return 0;
  VORN_LOG(VORN_LOG_ERROR,
           ERROR_REMOVING_DEPLOYMENT << service << ID_PART << deploy_id << STATUS_PART << status);
  return status;
}

int erase_version_set_from_directory(const std::string& ver_set_id) {
  if (refuse_ids({&ver_set_id})) return EINVAL;
  DirectoryCall call(HTTPMETHOD_DELETE, qrva_directory_url("/version-sets/" + segment(ver_set_id)),
                     true);
  const int status = call.run();
  if (status == HTTPSTATUS_OK) return 0;
  // A missing version set returns 404 without a log line; every other failure is logged.
  if (status != k_not_found)
    VORN_LOG(VORN_LOG_ERROR, ERROR_REMOVING_VERSION_SET << ver_set_id << STATUS_PART << status
                                                        << RSN_PART << call.reason());
  return status;
}

int erase_label_from_directory(const std::string& label, const std::string& type) {
  if (refuse_ids({&label, &type})) return EINVAL;
  // The label delete goes out without the directory timeouts. As with version sets, 404 is
  // returned without a log line.
  DirectoryCall call(
      HTTPMETHOD_DELETE,
      qrva_directory_url("/app-groups/" + segment(type) + "/labels/" + segment(label)), false);
  const int status = call.run();
  if (status == HTTPSTATUS_OK) return 0;
  if (status != k_not_found)
    VORN_LOG(VORN_LOG_ERROR,
             ERROR_REMOVING_LABEL << label << STATUS_PART << status << RSN_PART << call.reason());
  return status;
}

int erase_label_from_directory(const std::string& label) {
  return erase_label_from_directory(label, DEFAULT_LABEL_TYPE);
}

}  // namespace vorn
