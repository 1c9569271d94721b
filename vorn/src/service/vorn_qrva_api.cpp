// The directory records: JSON bindings, enumeration texts, ids and local
// operations. The calls to the directory itself are in
// vorn_qrva_api_client.cpp.
#include <vorn/api/directory.h>

#include <strings.h>

#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>
#include <utility>

#include <vorn/JsonStreams.h>
#include <vorn/Logger.h>
#include <vorn/private/qrv_crypt_hash.h>
#include <vorn/sys/clock.h>
#include <vorn/sys/networking.h>
#include <vorn/sys/process.h>
#include <vorn/utils/os_utils.h>
#include <vorn/utils/string.h>
#include <vorn/utils/string_utils.h>
#include <vorn/utils/url.h>

#include "json/JsonTexts.h"
#include "service/DirectoryTexts.h"
#include "service/directory_internal.h"

namespace vorn {

namespace {

using namespace DirectoryText;

// One enumeration: its texts by value, the order in which words are tried
// on reading, and the value of anything else.
struct EnumTable {
  // Each value in read_order indexes this array, so every listed value must be below count.
  const char* const* texts;  // by value
  int32_t count;
  // Text written for any value outside 0..count-1.
  const char* write_fallback;
  // Values whose texts are matched on reading, in this order. The text of a value left out of this
  // list reads back as read_fallback.
  const int32_t* read_order;
  int32_t read_count;
  // Result for any word that matches no listed text.
  int32_t read_fallback;
};

const char* const k_state_texts[] = {STATE_UNKNOWN, STATE_INIT,        STATE_READY,
                                     STATE_BUSY,    STATE_UNREACHABLE, STATE_DEAD};
// Only five of the six texts are tried. The remaining one reads back as SERVER_STATE_UNDEFINED, as
// does any unknown word.
const int32_t k_state_order[] = {
    QrvaServiceRegistration::SERVER_STATE_READY, QrvaServiceRegistration::SERVER_STATE_INITIALIZING,
    QrvaServiceRegistration::SERVER_STATE_UNREACHABLE, QrvaServiceRegistration::SERVER_STATE_DEAD,
    QrvaServiceRegistration::SERVER_STATE_BUSY};
const EnumTable k_state = {k_state_texts, 6, STATE_UNKNOWN,
                           k_state_order, 5, QrvaServiceRegistration::SERVER_STATE_UNDEFINED};

const char* const k_type_texts[] = {TYPE_MANUAL, TYPE_CMDLINE, TYPE_PREBUILD, TYPE_PLATFORM,
                                    TYPE_ONLINE};
// TYPE_COMMAND_LINE is not tried. Its text, like any unknown word, falls through to read_fallback,
// which is TYPE_COMMAND_LINE itself. Out-of-range values are written with its text.
const int32_t k_type_order[] = {
    QrvaServiceDeployment::TYPE_PLATFORM, QrvaServiceDeployment::TYPE_ONLINE,
    QrvaServiceDeployment::TYPE_PREBUILD, QrvaServiceDeployment::TYPE_MANUAL};
const EnumTable k_type = {k_type_texts, 5, TYPE_CMDLINE,
                          k_type_order, 4, QrvaServiceDeployment::TYPE_COMMAND_LINE};

const char* const k_affinity_texts[] = {AFFINITY_NONE, AFFINITY_WEAK, AFFINITY_STRONG};
// Affinity and deployer follow the same pattern: the value with no entry in the read order is the
// read fallback, and its text is the write fallback.
const int32_t k_affinity_order[] = {QrvaService::AFFINITY_STRONG, QrvaService::AFFINITY_WEAK};
const EnumTable k_affinity = {k_affinity_texts, 3, AFFINITY_NONE,
                              k_affinity_order, 2, QrvaService::AFFINITY_NONE};

const char* const k_deployer_texts[] = {DEPLOYER_MANUAL, DEPLOYER_VERSION_API, DEPLOYER_ONLINE,
                                        DEPLOYER_WEBDEPLOY};
const int32_t k_deployer_order[] = {QrvaService::DEPLOYER_ONLINE, QrvaService::DEPLOYER_WEBDEPLOY,
                                    QrvaService::DEPLOYER_VERSION_API};
const EnumTable k_deployer = {k_deployer_texts, 4, DEPLOYER_MANUAL,
                              k_deployer_order, 3, QrvaService::DEPLOYER_MANUAL};

const char* text_of(const EnumTable& t, int32_t v) {
  // Values outside 0..count-1, negative ones included, write as write_fallback rather than
  // indexing past the array.
  return v >= 0 && v < t.count ? t.texts[v] : t.write_fallback;
}

int32_t value_of(const EnumTable& t, const std::string& text) {
  // Only the first whitespace-separated word counts, and it is compared ignoring case. Text equal
  // to a listed text in other case, with leading blanks or trailing words, still matches; an
  // unmatched word gives read_fallback.
  std::istringstream in(text);
  std::string word;
  in >> word;
  // The first match in read_order wins.
  for (int32_t i = 0; i < t.read_count; ++i)
    if (::strcasecmp(word.c_str(), t.texts[t.read_order[i]]) == 0) return t.read_order[i];
  return t.read_fallback;
}

// Reads one word from the stream. An unmatched word sets the value to read_fallback, and the
// stream's state stays as the extraction left it.
std::istream& read_enum(std::istream& is, const EnumTable& t, int32_t* v) {
  std::string word;
  is >> word;
  *v = value_of(t, word);
  return is;
}

JsonReader& read_enum(JsonReader& r, const EnumTable& t, int32_t* v) {
  // Any scalar token, not just a string, is matched through its text form. Objects, arrays and
  // other tokens set an error and yield read_fallback.
  r.next_token();
  switch (r.current_token()->type()) {
    case JsonToken::json_token_null:
    case JsonToken::json_token_bool:
    case JsonToken::json_token_integer:
    case JsonToken::json_token_decimal:
    case JsonToken::json_token_string:
      *v = value_of(t, r.current_token()->string());
      break;
    default:
      r.set_error(JsonText::EXPECTED_VALUE);
      *v = t.read_fallback;
  }
  return r;
}

JsonWriter& write_enum(JsonWriter& w, const EnumTable& t, int32_t v) {
  return w.value(text_of(t, v));
}

// Writes the low n bytes of v, least significant first: v=0x0102 with n=4 gives 02 01 00 00. Bytes
// above n are dropped.
void put_le(unsigned char* out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

// Gives each enumeration text-stream and JSON operators in both directions, all going through its
// table. Reads go through int32_t and are then cast, so an unmatched word becomes the table's read
// fallback.
#define VORN_DIRECTORY_ENUM_IO(E, table)                   \
  std::ostream& operator<<(std::ostream& os, const E& v) { \
    return os << text_of(table, static_cast<int32_t>(v));  \
  }                                                        \
  std::istream& operator>>(std::istream& is, E& v) {       \
    int32_t x = 0;                                         \
    read_enum(is, table, &x);                              \
    v = static_cast<E>(x);                                 \
    return is;                                             \
  }                                                        \
  JsonWriter& operator<<(JsonWriter& w, const E& v) {      \
    return write_enum(w, table, static_cast<int32_t>(v));  \
  }                                                        \
  JsonReader& operator>>(JsonReader& r, E& v) {            \
    int32_t x = 0;                                         \
    read_enum(r, table, &x);                               \
    v = static_cast<E>(x);                                 \
    return r;                                              \
  }

VORN_DIRECTORY_ENUM_IO(QrvaServiceRegistration::State, k_state)
VORN_DIRECTORY_ENUM_IO(QrvaServiceDeployment::Type, k_type)
VORN_DIRECTORY_ENUM_IO(QrvaService::Affinity, k_affinity)
VORN_DIRECTORY_ENUM_IO(QrvaService::Deployer, k_deployer)
#undef VORN_DIRECTORY_ENUM_IO

std::string directory_md5_hex(const std::string& bytes) {
  // MD5 gives 16 bytes, so the result is always 32 lowercase hex digits.
  unsigned char digest[16];
  MD5(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return to_hex_lower(digest, sizeof digest);
}

// ---- QrvaServiceRegistration ------------------------------------------

QrvaServiceRegistration::QrvaServiceRegistration()
    : m_user(sys_getusername()),
      m_state(SERVER_STATE_UNDEFINED),
      m_pid(0),
      m_port(0),
      m_dirty(false) {
  // Each field is bound to its JSON key for both reading and writing. The id is not among them; it
  // comes from the key of the enclosing object.
  bind("host", m_host)
      .bind("location", m_location)
      .bind("cluster", m_cluster)
      .bind("zone", m_zone)
      .bind("user", m_user)
      .bind("state", m_state)
      .bind("pid", m_pid)
      .bind("port", m_port)
      .bind("uri", m_uri);
  bind_parent_key(m_id);
}

// The id is "host:port", or just the host while the port is 0. For host "h" and port 8080 it is
// "h:8080".
void QrvaServiceRegistration::make_id() {
  m_id = m_host;
  if (m_port != 0) m_id += ":" + std::to_string(m_port);
}

QrvaServiceRegistration& QrvaServiceRegistration::host(const std::string& h) {
  // Every setter sets m_dirty, and only dirty registrations are sent when a service is written.
  m_dirty = true;
  m_host = h;
  // host and port both rebuild the id, so the id follows whichever of them is set last.
  make_id();
  return *this;
}

QrvaServiceRegistration& QrvaServiceRegistration::port(unsigned short p) {
  m_port = p;
  m_dirty = true;
  make_id();
  return *this;
}

QrvaServiceRegistration& QrvaServiceRegistration::location(const std::string& l) {
  m_dirty = true;
  m_location = l;
  return *this;
}

QrvaServiceRegistration& QrvaServiceRegistration::cluster(const std::string& c) {
  m_dirty = true;
  m_cluster = c;
  return *this;
}

QrvaServiceRegistration& QrvaServiceRegistration::zone(const std::string& z) {
  m_dirty = true;
  m_zone = z;
  return *this;
}

QrvaServiceRegistration& QrvaServiceRegistration::user(const std::string& u) {
  m_dirty = true;
  m_user = u;
  return *this;
}

QrvaServiceRegistration& QrvaServiceRegistration::state(State s) {
  m_dirty = true;
  m_state = s;
  return *this;
}

QrvaServiceRegistration& QrvaServiceRegistration::pid(int p) {
  m_dirty = true;
  m_pid = p;
  return *this;
}

// ---- QrvaServiceRegistrationList --------------------------------------

int QrvaServiceRegistrationList::insert(const QrvaServiceRegistration& reg) {
  // A zero port is refused and nothing is stored. The JSON reader below ignores this EINVAL.
  if (reg.m_port == 0) {
    VORN_LOG(VORN_LOG_ERROR,
             INVALID_REGISTRATION << reg.m_host << INVALID_REGISTRATION_PORT << reg.m_port);
    return EINVAL;
  }
  m_registrations.push_back(reg);
  // Defaults go into the stored copy, not into reg: the local host name, an id of host:port, state
  // READY and the system cluster as location.
  QrvaServiceRegistration& stored = m_registrations.back();
  if (stored.m_host.empty()) stored.m_host = sys_gethostname();
  // An empty id is derived here after the host default, so a registration with port 81 and no host
  // or id gets "<local host>:81".
  if (stored.m_id.empty()) stored.m_id = stored.m_host + ":" + std::to_string(stored.m_port);
  if (stored.m_state == QrvaServiceRegistration::SERVER_STATE_UNDEFINED)
    stored.m_state = QrvaServiceRegistration::SERVER_STATE_READY;
  if (stored.m_location.empty()) stored.m_location = to_string(get_system_cluster());
  return 0;
}

JsonWriter& operator<<(JsonWriter& w, const QrvaServiceRegistrationList& l) {
  // The list is written as one object with each registration under its id key, which the reader
  // below turns back into m_id.
  w.object_begin();
  for (const QrvaServiceRegistration& reg : l.get()) {
    w.key(reg.id());
    w << static_cast<const JsonSerializable&>(reg);
  }
  w.object_end();
  return w;
}

JsonReader& operator>>(JsonReader& r, QrvaServiceRegistrationList& l) {
  r.next_token();
  const JsonToken::Type first = r.current_token()->type();
  // A null value leaves the list as it was; anything other than an object is an error.
  if (first == JsonToken::json_token_null) return r;
  if (first != JsonToken::json_token_object_begin) {
    r.set_error(JsonText::EXPECTED_OBJECT_BEGIN);
    return r;
  }
  while (r.next_token()) {
    const JsonToken* t = r.current_token();
    if (t->type() == JsonToken::json_token_object_end) break;
    if (t->type() != JsonToken::json_token_object_key) {
      r.set_error(JsonText::EXPECTED_OBJECT_END_OR_KEY);
      break;
    }
    // A fresh registration for each key, so fields from a previous entry never carry over.
    QrvaServiceRegistration reg;
    DirectoryAccess::read_registration(r, JsonString(t->data(), t->size()), &reg);
    // A registration cut short by bad JSON is not stored half-read.
    if (r.error()) break;
    // Entries read without a port are dropped here by insert, leaving only the logged error.
    l.insert(reg);
  }
  return r;
}

void DirectoryAccess::read_registration(JsonReader& r, const std::string& key,
                                        QrvaServiceRegistration* reg) {
  // The key sets the id before the fields are read. The id is kept even when host and port later
  // come from the URI.
  reg->m_id = key;
  r >> static_cast<JsonSerializable&>(*reg);
  // Host and port are taken from the URI only when reading succeeded, no host was given and a URI
  // exists.
  if (r.error() || !reg->m_host.empty() || reg->m_uri.empty()) return;
  // Entries that only carry their URI still name their host and port.
  std::string host_port;
  split_url(reg->m_uri.c_str(), nullptr, &host_port, nullptr, nullptr, nullptr, nullptr, nullptr);
  const size_t colon = host_port.find(':');
  if (colon == std::string::npos) {
    reg->m_host = host_port;
    // Without a colon, the port defaults to 80 only when none was read. For example, host_port "h"
    // gives host "h" and port 80.
    if (reg->m_port == 0) reg->m_port = 80;
  } else {
    reg->m_host = host_port.substr(0, colon);
    // With a colon, the port is always taken from the URI, overriding any value read: "h:81" gives
    // host "h" and port 81. A non-numeric port parses as 0, so insert then refuses the entry.
    reg->m_port =
        static_cast<unsigned short>(std::strtol(host_port.c_str() + colon + 1, nullptr, 10));
  }
}

// ---- QrvaServiceDeployment --------------------------------------------

QrvaServiceDeployment::QrvaServiceDeployment()
    : m_scale(0), m_type(TYPE_COMMAND_LINE), m_polling_timeout(0), m_dirty(false) {
  // Registrations are bound under "uris" and read through the list reader above. The deployment
  // id, like a registration's, comes from the enclosing key.
  bind("service", m_service)
      .bind("version", m_version)
      .bind("owner", m_owner)
      .bind("path", m_path)
      .bind("env", m_env)
      .bind("args", m_args)
      .bind("type", m_type)
      .bind("scale", m_scale)
      .bind("polling-timeout", m_polling_timeout)
      .bind("uris", m_registrations);
  bind_parent_key(m_id);
}

// Handing out a mutable list marks the deployment dirty, since the caller may change it.
QrvaServiceDeployment::RegistrationList& QrvaServiceDeployment::registrations() {
  m_dirty = true;
  return m_registrations;
}

QrvaServiceDeployment& QrvaServiceDeployment::env(const Environment& e) {
  m_env = e;
  m_dirty = true;
  return *this;
}

QrvaServiceDeployment& QrvaServiceDeployment::args(const Arguments& a) {
  m_args = a;
  m_dirty = true;
  return *this;
}

QrvaServiceDeployment& QrvaServiceDeployment::path(const std::string& p) {
  m_path = p;
  m_dirty = true;
  return *this;
}

QrvaServiceDeployment& QrvaServiceDeployment::scale(unsigned int s) {
  m_scale = s;
  m_dirty = true;
  return *this;
}

// ---- QrvaService -------------------------------------------------------

QrvaService::QrvaService(const std::string& name)
    : m_name(name),
      m_cluster_affinity(AFFINITY_NONE),
      m_deployer(DEPLOYER_MANUAL),
      m_dirty(false),
      m_deployments_dirty(false) {
  // Deployments and environments are bound too, so reading a service also fills its deployments
  // map from the same JSON.
  bind("name", m_name)
      .bind("owner", m_owner)
      .bind("notify", m_notify)
      .bind("pool", m_pool)
      .bind("source", m_source)
      .bind("hostnames", m_hostnames)
      .bind("cluster-affinity", m_cluster_affinity)
      .bind("deployer", m_deployer)
      .bind("deployments", m_deployments)
      .bind("environments", m_environments);
}

void QrvaService::set_owner(const std::string& o) {
  m_dirty = true;
  m_owner = o;
}

void QrvaService::set_notify(const std::string& n) {
  m_dirty = true;
  m_notify = n;
}

void QrvaService::set_pool(const std::string& p) {
  m_dirty = true;
  m_pool = p;
}

void QrvaService::set_source_location(const std::string& s) {
  m_dirty = true;
  m_source = s;
}

void QrvaService::set_deployer(Deployer d) {
  m_dirty = true;
  m_deployer = d;
}

void QrvaService::set_cluster_affinity(Affinity a) {
  m_dirty = true;
  m_cluster_affinity = a;
}

void QrvaService::set_environments(const Environments& e) {
  m_dirty = true;
  m_environments = e;
}

void QrvaService::add_hostname(const std::string& h) {
  m_dirty = true;
  m_hostnames.push_back(h);
}

QrvaService::Deployment* QrvaService::insert_deployment(const std::string& id,
                                                        QrvaServiceDeployment::Type type,
                                                        const std::string& version) {
  // An empty id goes to the generating overload, which always passes back a non-empty id
  // containing a dash, so the two overloads never loop.
  if (id.empty()) return insert_deployment(type, version);
  m_deployments_dirty = true;
  // operator[] creates the entry or reuses an existing one. Version, type, service, owner and id
  // are overwritten; path, env, args, scale and registrations of an existing entry are kept.
  Deployment& d = m_deployments[id];
  d.m_version = version;
  d.m_type = type;
  d.m_service = m_name;
  // The owner is the current user, not the service's owner.
  d.m_owner = sys_getusername();
  d.m_dirty = true;
  d.m_id = id;
  return &d;
}

QrvaService::Deployment* QrvaService::insert_deployment(QrvaServiceDeployment::Type type,
                                                        const std::string& version) {
  // The id is the type's text, a dash and the version; with version "1.2" it ends in "-1.2".
  std::string id = to_string(type) + "-";
  std::string v = version;
  if (v.empty()) {
    // Owner, time, host and process make the id unique across the
    // deployments of one application; the bytes are fixed so ids stay
    // comparable with those already stored.
    sys_time_t secs = 0;
    unsigned usecs = 0;
    sys_gettimeofday(&secs, &usecs);
    unsigned char clock_bytes[12];
    // Seconds go in as eight bytes and microseconds as four, least significant first, after the id
    // prefix and the service owner. The host name and four pid bytes follow, and the MD5 of it all
    // becomes the version.
    put_le(clock_bytes, static_cast<uint64_t>(static_cast<int64_t>(secs)), 8);
    put_le(clock_bytes + 8, usecs, 4);
    unsigned char pid_bytes[4];
    put_le(pid_bytes, static_cast<uint32_t>(static_cast<int32_t>(sys_getpid())), 4);
    std::string bytes = id + m_owner;
    bytes.append(reinterpret_cast<const char*>(clock_bytes), sizeof clock_bytes);
    bytes += sys_gethostname();
    bytes.append(reinterpret_cast<const char*>(pid_bytes), sizeof pid_bytes);
    v = directory_md5_hex(bytes);
  }
  id += v;
  // The generated or given version is also stored as the deployment's version.
  return insert_deployment(id, type, v);
}

QrvaService::Deployment* QrvaService::insert_deployment(QrvaServiceDeployment::Type type) {
  return insert_deployment(type, std::string());
}

const QrvaService::Deployment* QrvaService::find_deployment(const std::string& id) const {
  auto found = m_deployments.find(id);
  return found != m_deployments.end() ? &found->second : nullptr;
}

QrvaService::Deployment* QrvaService::find_deployment(const std::string& id) {
  // The mutable lookup marks deployments dirty even when nothing is found, since the returned
  // pointer allows changes. Only entries whose own flag is set are sent on a write.
  m_deployments_dirty = true;
  auto found = m_deployments.find(id);
  return found != m_deployments.end() ? &found->second : nullptr;
}

void QrvaService::get_deployment_ids(std::vector<std::string>* ids) const {
  ids->clear();
  for (const auto& d : m_deployments) ids->push_back(d.first);
}

// ---- QrvaVersionInfo / QrvaVersionSet ---------------------------------

QrvaVersionInfo::QrvaVersionInfo() { bind("deployment-id", deployment_id); }

// The id given here is what id() returns until a change clears it.
QrvaVersionSet::QrvaVersionSet(const std::string& id) : m_id(id) { bind("apps", m_service_map); }

void QrvaVersionSet::set_deployment(const std::string& service, const std::string& deployment_id) {
  // Any change clears the cached id, so id() recomputes it from the new contents.
  m_id.clear();
  m_service_map[service].deployment_id = deployment_id;
}

void QrvaVersionSet::append(const QrvaVersionSet& other) {
  m_id.clear();
  // Entries from other overwrite those of the same service; services found only in this set are
  // kept.
  for (const auto& e : other.m_service_map)
    m_service_map[e.first].deployment_id = e.second.deployment_id;
}

const std::string* QrvaVersionSet::get_deployment(const std::string& service) const {
  auto found = m_service_map.find(service);
  return found != m_service_map.end() ? &found->second.deployment_id : nullptr;
}

const std::string& QrvaVersionSet::id() const {
  // The id is computed lazily and cached: it is the MD5 of every service name followed by its
  // deployment id, concatenated in map order.
  if (m_id.empty()) {
    std::string bytes;
    for (const auto& e : m_service_map) bytes += e.first + e.second.deployment_id;
    m_id = directory_md5_hex(bytes);
  }
  return m_id;
}

void QrvaVersionSet::services(std::vector<std::string>* names) const {
  names->clear();
  for (const auto& e : m_service_map) names->push_back(e.first);
}

// ---- QrvaLabel ----------------------------------------------------------

QrvaLabel::QrvaLabel(const std::string& label) : m_label(label), m_created(0), m_dirty(false) {
  // created defaults to the construction time in seconds. Reading a label replaces it when the
  // JSON carries a value.
  sys_time_t secs = 0;
  unsigned usecs = 0;
  sys_gettimeofday(&secs, &usecs);
  m_created = static_cast<int64_t>(secs);
  bind("version-sets", m_version_sets)
      .bind("version-set", m_version_set)
      .bind("parent", m_parent)
      .bind("created", m_created);
}

void QrvaLabel::add_version_set(const std::string& id) {
  // A set already listed changes nothing, not even the dirty flag, so pushing it again writes
  // nothing.
  for (const std::string& vs : m_version_sets)
    if (vs == id) return;
  m_dirty = true;
  m_version_sets.push_back(id);
  // Only the first set added becomes the current one: adding "x" and then "y" to an empty label
  // leaves version_set at "x".
  if (m_version_sets.size() == 1) m_version_set = id;
}

void QrvaLabel::remove_version_set(const std::string& id) {
  bool removed = false;
  // Every copy of id is removed, not just the first.
  for (auto it = m_version_sets.begin(); it != m_version_sets.end();) {
    if (*it == id) {
      it = m_version_sets.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  // Removing an id that is not listed leaves the label clean. When the current set goes, the first
  // remaining set, or none, takes its place.
  if (!removed) return;
  m_dirty = true;
  if (m_version_set == id)
    m_version_set = m_version_sets.empty() ? std::string() : m_version_sets.front();
}

void QrvaLabel::clear() {
  // Marks the label dirty even when it is already empty, so the next write always sends.
  m_dirty = true;
  m_version_sets.clear();
  m_version_set.clear();
  m_parent.clear();
}

QrvaLabel& QrvaLabel::parent(const std::string& p) {
  m_dirty = true;
  m_parent = p;
  return *this;
}

// ---- QrvaMachine --------------------------------------------------------

QrvaMachine::QrvaMachine(const std::string& host) : m_host(host) {
  bind("cluster", m_cluster)
      .bind("pool", m_pools)
      .bind("location", m_location)
      .bind("zone", m_zone)
      .bind("path", m_paths);
}

// ---- QrvaPlatformConfig -------------------------------------------------

QrvaPlatformConfig::Owners::Owners() {
  bind("admin_email", admin_email).bind("notify_email", notify_email);
}

QrvaPlatformConfig::Dependencies::Dependencies() {
  bind("front-end-services", front_end).bind("back-end-services", back_end);
}

QrvaPlatformConfig::QrvaPlatformConfig()
    : m_deployer(QrvaService::DEPLOYER_MANUAL), m_cluster_affinity(QrvaService::AFFINITY_NONE) {
  bind("name", m_name)
      .bind("type", m_type)
      .bind("pool", m_pool)
      .bind("owners", m_owners)
      .bind("deployer", m_deployer)
      .bind("source", m_source_location)
      .bind("dependencies", m_dependencies)
      .bind("environments", m_environments)
      .bind("cluster-affinity", m_cluster_affinity);
}

// Returns 2 when the file cannot be opened, -1 when its JSON fails to parse, and 0 on success.
int QrvaPlatformConfig::read_from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    VORN_LOG(VORN_LOG_ERROR, UNABLE_TO_OPEN_PLATFORM << path);
    return 2;
  }
  // Parsing goes into a fresh object that is swapped in only on success. A bad file leaves this
  // config unchanged, and no field of the old config survives a good read.
  QrvaPlatformConfig fresh;
  JsonStreamReader reader(in);
  reader >> static_cast<JsonSerializable&>(fresh);
  if (reader.error()) {
    VORN_LOG(VORN_LOG_ERROR, path << PLATFORM_ERROR_SEP << reader.error_description());
    return -1;
  }
  swap(fresh);
  return 0;
}

void QrvaPlatformConfig::swap(QrvaPlatformConfig& other) {
  using std::swap;
  // Exchanges the field values one by one, including the owners' page, which is not among the
  // bound keys.
  swap(m_name, other.m_name);
  swap(m_type, other.m_type);
  swap(m_pool, other.m_pool);
  swap(m_source_location, other.m_source_location);
  swap(m_environments, other.m_environments);
  swap(m_dependencies.front_end, other.m_dependencies.front_end);
  swap(m_dependencies.back_end, other.m_dependencies.back_end);
  swap(m_deployer, other.m_deployer);
  swap(m_cluster_affinity, other.m_cluster_affinity);
  swap(m_owners.admin_email, other.m_owners.admin_email);
  swap(m_owners.notify_email, other.m_owners.notify_email);
  swap(m_owners.page, other.m_owners.page);
}

// Name and type take no part in the comparison. The config's admin and notify addresses are
// matched against the service's owner and notify.
bool QrvaPlatformConfig::operator==(const QrvaService& service) const {
  // Maps of maps of vectors compare size first, then pairwise in order,
  // which is exactly the environments rule.
  return m_pool == service.m_pool && m_owners.admin_email == service.m_owner &&
         m_owners.notify_email == service.m_notify && m_source_location == service.m_source &&
         m_deployer == service.m_deployer && m_cluster_affinity == service.m_cluster_affinity &&
         m_environments == service.m_environments;
}

}  // namespace vorn
