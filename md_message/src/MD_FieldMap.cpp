// Field dictionary, type catalogue and configuration file search.
#include <MD/MD_FieldMap.h>

#include "MD_Diagnostic.h"
#include "MD_Texts.h"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace MD {

namespace DATATYPES {
const uint8_t length[NUM_TYPES] = {0, 1, 4, 2, 4, 8, 0, 0, 0, 4, 4, 12,
                                   0, 0, 0, 4, 4, 4, 4, 8, 8, 0, 8};
}

// ---------------------------------------------------------------------------
// File search
// ---------------------------------------------------------------------------

const FileSearchParameter::literal_t CONFIG_PATH = {
    "CONFIG_PATH", "./etc:.:/home/qrv/config/QRVconfig:./config_latest:./Config:./cfg"};

FileSearchParameter::FileSearchParameter(const char* env_variable)
    : m_env_variable(env_variable ? env_variable : "") {}

FileSearchParameter::FileSearchParameter(const std::string& env_variable)
    : m_env_variable(env_variable) {}

FileSearchParameter::FileSearchParameter(const literal_t& literal)
    : m_env_variable(literal.env_variable ? literal.env_variable : ""),
      m_default_path(literal.default_path ? literal.default_path : "") {}

FileSearchParameter& FileSearchParameter::default_path(const std::string& default_path) {
  m_default_path = default_path;
  return *this;
}

std::string file_search(const char* target, const FileSearchParameter& parameter, const char*,
                        const char*) {
  if (target == nullptr) return std::string();
  const char* env =
      parameter.m_env_variable.empty() ? nullptr : std::getenv(parameter.m_env_variable.c_str());
  const std::string path = env ? std::string(env) : parameter.m_default_path;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty element would name the file-system root; it is a typing
    // slip in the variable ("a::b", trailing ':'), not a request for "/".
    if (end > start) {
      std::string candidate = path.substr(start, end - start) + "/" + target;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::string();
}

// ---------------------------------------------------------------------------
// Type catalogue
// ---------------------------------------------------------------------------

namespace {
std::mutex g_type_lock;
MD_TypeMap* g_instance = nullptr;

struct TypeEntry {
  const char* name;
  DATATYPES::TypeID id;
};
const TypeEntry kTypeEntries[] = {
    {"RAW", DATATYPES::RAW},
    {"CHAR", DATATYPES::CHAR},
    {"INT", DATATYPES::INT},
    {"SHORT", DATATYPES::SHORT},
    {"FLOAT", DATATYPES::FLOAT},
    {"DOUBLE", DATATYPES::DOUBLE},
    {"STRING", DATATYPES::STRING},
    {"VECTOR", DATATYPES::VECTOR},
    {"MSG_T", DATATYPES::MSG_T},
    {"DATE", DATATYPES::DATE},
    {"TIME", DATATYPES::TIME},
    {"FRACTION", DATATYPES::FRACTION},
    {"CHILD_MSG", DATATYPES::CHILD_MSG},
    {"FOLDED_INT", DATATYPES::FOLDED_INT},
    {"BUFFER", DATATYPES::BUFFER},
    {"OPTI_PRICE", DATATYPES::OPTI_PRICE},
    {"UINT", DATATYPES::UINT},
    {"LONG_INT", DATATYPES::LONG_INT},
    {"ULONG_INT", DATATYPES::ULONG_INT},
    {"INT64", DATATYPES::INT64},
    {"DATETIME", DATATYPES::DATETIME},
    {"EPOCH_NSEC", DATATYPES::EPOCH_NSEC},
};
}  // namespace

MD_TypeMap::MD_TypeMap() : m_max_id(0) {
  for (const TypeEntry& e : kTypeEntries) {
    DATATYPES::type_rec rec{e.id, e.name, DATATYPES::length[e.id]};
    m_types.emplace(rec.name, rec);
    if (e.id > m_max_id) m_max_id = e.id;
  }
  m_id_index.assign(size_t(m_max_id) + 1, m_types.end());
  for (const_iterator it = m_types.begin(); it != m_types.end(); ++it)
    m_id_index[it->second.id] = it;
}

const MD_TypeMap& MD_TypeMap::instance() {
  std::lock_guard<std::mutex> lock(g_type_lock);
  if (g_instance == nullptr) g_instance = new MD_TypeMap();
  return *g_instance;
}

void MD_TypeMap::destroy() {
  std::lock_guard<std::mutex> lock(g_type_lock);
  delete g_instance;
  g_instance = nullptr;
}

MD_TypeMap::const_iterator MD_TypeMap::findById(DATATYPES::TypeID id) const {
  return id > m_max_id ? m_types.end() : m_id_index[id];
}

MD_TypeMap::const_iterator MD_TypeMap::findByName(const std::string& name) const {
  return m_types.find(name);
}

// ---------------------------------------------------------------------------
// Field dictionary
// ---------------------------------------------------------------------------

namespace {
std::mutex g_fieldmap_lock;
// Empty dictionaries that a loaded one replaced before any message used
// them. Whoever asked for one may still hold it, so they live until
// destroy(). Guarded by g_fieldmap_lock.
std::vector<MD_FieldMap*>& replaced() {
  static std::vector<MD_FieldMap*>* s_replaced = new std::vector<MD_FieldMap*>();
  return *s_replaced;
}

[[noreturn]] void fail_load(const char* what, const std::string& location) {
  Diagnostic() << what << location << std::endl;
  throw std::runtime_error(what + location);
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
typedef std::unique_ptr<FILE, FileCloser> File;

// A dictionary file opened for reading, or none. Only a regular file can be
// one: a directory opens and "reads" as a file of absurd length, and opening
// a FIFO waits for a writer, under the creation lock, so neither is read.
// O_NONBLOCK only keeps that open from waiting; a regular file ignores it.
File open_dictionary_file(const std::string& location) {
  const int fd = ::open(location.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return File();
  struct stat st;
  FILE* f = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::fdopen(fd, "r") : nullptr;
  if (f == nullptr) ::close(fd);
  return File(f);
}
}  // namespace

std::atomic<MD_FieldMap*> MD_FieldMap::m_instance{nullptr};

MD_FieldMap::MD_FieldMap()
    : m_max_id(0), m_max_compact(0), m_serves_messages(false), m_load_failed(false) {}
MD_FieldMap::~MD_FieldMap() = default;

const MD_FieldMap& MD_FieldMap::instance() {
  MD_FieldMap* p = m_instance.load(std::memory_order_acquire);
  if (p != nullptr && p->is_final()) return *p;
  return *checked_get_fieldmap();
}

const MD_FieldMap& MD_FieldMap::message_instance() {
  MD_FieldMap* p = m_instance.load(std::memory_order_acquire);
  if (p != nullptr && p->m_serves_messages.load(std::memory_order_acquire)) return *p;
  // The first message decides, under the same lock as load_text and
  // load_file: either they ran first and it uses what they loaded, or it
  // marks the current dictionary as in use and they refuse to replace it.
  std::lock_guard<std::mutex> lock(g_fieldmap_lock);
  p = current_locked();
  p->m_serves_messages.store(true, std::memory_order_release);
  return *p;
}

MD_FieldMap* MD_FieldMap::checked_get_fieldmap() {
  std::lock_guard<std::mutex> lock(g_fieldmap_lock);
  return current_locked();
}

bool MD_FieldMap::is_final() const {
  return m_load_failed || !m_fields.empty() || m_serves_messages.load(std::memory_order_acquire);
}

MD_FieldMap* MD_FieldMap::current_locked() {
  MD_FieldMap* p = m_instance.load(std::memory_order_acquire);
  if (p != nullptr && p->is_final()) return p;
  // Load fully before publishing: a reader must never see a half-loaded
  // dictionary.
  std::unique_ptr<MD_FieldMap, Deleter> fresh(new MD_FieldMap());
  try {
    fresh->load();
  } catch (...) {
    // The file stays unreadable for every later first use, and the data path
    // builds a message per frame: searching and parsing it again each time,
    // under this lock, would only fail again. What the load left is decided,
    // with indexes that agree with the records it read, if any.
    fresh->load_helper();
    fresh->m_load_failed = true;
    install_locked(fresh.release());
    throw;
  }
  // Still nothing found: keep the empty one already handed out.
  if (p != nullptr && fresh->m_fields.empty()) return p;
  p = fresh.release();
  install_locked(p);
  return p;
}

void MD_FieldMap::install_locked(MD_FieldMap* fresh) {
  MD_FieldMap* old = m_instance.exchange(fresh, std::memory_order_acq_rel);
  if (old != nullptr) replaced().push_back(old);
}

int MD_FieldMap::load_file(const std::string& filename) {
  std::lock_guard<std::mutex> lock(g_fieldmap_lock);
  MD_FieldMap* p = m_instance.load(std::memory_order_acquire);
  if (p != nullptr && p->is_final()) return -1;
  try {
    std::unique_ptr<MD_FieldMap, Deleter> fresh(new MD_FieldMap());
    fresh->load_field_def(filename);
    // Nothing usable: the empty one already handed out serves as well, and
    // installing another would keep one more alive until destroy() per call.
    if (p != nullptr && fresh->m_fields.empty()) return 0;
    install_locked(fresh.release());
    return 0;
  } catch (...) {
    return -2;
  }
}

int MD_FieldMap::load_text(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_fieldmap_lock);
  MD_FieldMap* p = m_instance.load(std::memory_order_acquire);
  if (p != nullptr && p->is_final()) return -1;
  std::unique_ptr<MD_FieldMap, Deleter> fresh(new MD_FieldMap());
  std::istringstream in(text);
  fresh->load_field_map(in);
  // An empty dictionary would only hide the search a later first use makes.
  if (fresh->m_fields.empty()) return -2;
  install_locked(fresh.release());
  return 0;
}

void MD_FieldMap::destroy() {
  std::lock_guard<std::mutex> lock(g_fieldmap_lock);
  delete m_instance.exchange(nullptr, std::memory_order_acq_rel);
  for (MD_FieldMap* old : replaced()) delete old;
  replaced().clear();
}

template <class Loader>
void MD_FieldMap::reload_with(Loader loader) {
  MD_FieldMap* target = checked_get_fieldmap();
  // Load into a scratch dictionary and swap the content in only when the
  // load succeeded, so a bad file does not empty a working dictionary.
  MD_FieldMap scratch;
  loader(scratch);
  target->swap_content(scratch);
}

void MD_FieldMap::reload(const std::string& field_def) {
  reload_with([&field_def](MD_FieldMap& m) {
    if (field_def.empty())
      m.load();
    else
      m.load_field_def(field_def);
  });
}

void MD_FieldMap::reload_xml(const std::string& file) {
  reload_with([&file](MD_FieldMap& m) { m.load_field_def(file); });
}

void MD_FieldMap::reload_text(const std::string& file) {
  reload_with([&file](MD_FieldMap& m) { m.load_field_map(file); });
}

void MD_FieldMap::swap_content(MD_FieldMap& other) {
  // End iterators do not follow a std::set swap, so the indexes are rebuilt.
  m_fields.swap(other.m_fields);
  std::swap(m_max_compact, other.m_max_compact);
  load_helper();
  other.load_helper();
}

void MD_FieldMap::clear_data_structures(MD_FieldMap* instance) {
  if (instance == nullptr) return;
  instance->m_fields.clear();
  instance->m_name_index.clear();
  std::vector<Slot>().swap(instance->m_slots);
  std::vector<const_iterator>().swap(instance->m_id_index);
  std::vector<const_iterator>().swap(instance->m_compact_index);
  instance->m_max_id = 0;
  instance->m_max_compact = 0;
}

void MD_FieldMap::load() {
  const char* names[] = {"field_map.txt", "message/field_map.txt"};
  for (const char* name : names) {
    std::string path = file_search(name, FileSearchParameter(CONFIG_PATH), nullptr, "Quorvel");
    if (!path.empty()) {
      load_field_map(path);
      return;
    }
  }
  std::string path =
      file_search("FieldDefinition.xml", FileSearchParameter(CONFIG_PATH), nullptr, "Quorvel");
  if (!path.empty()) load_field_def(path);
}

void MD_FieldMap::insert_field(const FIELDS::field_rec& rec) {
  m_fields.insert(rec);  // an id named twice keeps its first record
  ++m_max_compact;
}

namespace {
// A field id token: an optional '+' and decimal digits (leading zeros
// allowed), value within 16 bits.
bool parse_id(const std::string& token, FIELDS::FieldID& id) {
  size_t i = !token.empty() && token[0] == '+' ? 1 : 0;
  if (i == token.size()) return false;
  unsigned long v = 0;
  for (; i < token.size(); ++i) {
    const char c = token[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
    if (v > 0xFFFF) return false;
  }
  id = FIELDS::FieldID(v);
  return true;
}
}  // namespace

void MD_FieldMap::load_field_map(const std::string& location) {
  File file = open_dictionary_file(location);
  if (!file) fail_load(TEXT::UNABLE_TO_OPEN, location);
  __gnu_cxx::stdio_filebuf<char> buffer(file.get(), std::ios::in);  // does not close it
  std::istream in(&buffer);
  load_field_map(in);
}

void MD_FieldMap::load_field_map(std::istream& in) {
  m_max_compact = 0;
  const MD_TypeMap types;  // each text load uses a catalogue of its own
  std::string name, id_token, type_name;
  while (in >> name >> id_token >> type_name) {
    FIELDS::FieldID id;
    if (!parse_id(id_token, id)) break;
    MD_TypeMap::const_iterator t = types.findByName(type_name);
    if (t == types.end()) {
      Diagnostic() << TEXT::UNRECOGNIZED_TYPE << name << ": " << type_name << std::endl;
      continue;
    }
    if (m_max_compact == 0xFFFF) {
      Diagnostic() << TEXT::TOO_MANY_RECORDS << name << std::endl;
      continue;
    }
    insert_field(FIELDS::field_rec{id, m_max_compact, t->second.id, name});
  }
  load_helper();
}

void MD_FieldMap::load_field_def(const std::string& location) {
  if (location.empty()) return;
  File file = open_dictionary_file(location);
  TiXmlDocument doc(location.c_str());
  if (!file || !doc.LoadFile(file.get())) fail_load(TEXT::FAILED_FIELD_DEF, location);
  m_max_compact = 0;
  const MD_TypeMap& types = MD_TypeMap::instance();
  TiXmlElement* root = doc.RootElement();
  TiXmlElement* def = root ? root->FirstChildElement("FieldDefinition") : nullptr;
  for (TiXmlElement* e = def ? def->FirstChildElement("Entry") : nullptr; e != nullptr;
       e = e->NextSiblingElement("Entry")) {
    TiXmlElement* n = e->FirstChildElement("Name");
    TiXmlElement* c = e->FirstChildElement("Code");
    TiXmlElement* t = e->FirstChildElement("Type");
    // An entry without its three parts carries no usable record.
    const char* name = n ? n->GetText() : nullptr;
    const char* code = c ? c->GetText() : nullptr;
    const char* type = t ? t->GetText() : nullptr;
    if (name == nullptr || code == nullptr || type == nullptr) continue;
    FIELDS::FieldID id = FIELDS::FieldID(std::strtol(code, nullptr, 10) & 0xFFFF);
    MD_TypeMap::const_iterator ti = types.findByName(type);
    if (ti == types.end()) {
      Diagnostic() << TEXT::UNRECOGNIZED_TYPE << name << ": " << type << TEXT::SKIPPING_RECORD
                   << std::endl;
      continue;
    }
    if (m_max_compact == 0xFFFF) {
      Diagnostic() << TEXT::TOO_MANY_RECORDS << name << std::endl;
      continue;
    }
    insert_field(FIELDS::field_rec{id, m_max_compact, ti->second.id, name});
  }
  load_helper();
}

void MD_FieldMap::load_helper() {
  m_max_id = m_fields.empty() ? 0 : m_fields.rbegin()->id;
  m_id_index.assign(m_fields.empty() ? 0 : size_t(m_max_id) + 1, m_fields.end());
  m_slots.assign(m_id_index.size(), Slot{0, 0, 0});
  m_compact_index.assign(size_t(m_max_compact) + 1, m_fields.end());
  m_name_index.clear();
  for (const_iterator it = m_fields.begin(); it != m_fields.end(); ++it) {
    m_id_index[it->id] = it;
    const uint8_t width = it->type < DATATYPES::NUM_TYPES ? DATATYPES::length[it->type] : 0;
    m_slots[it->id] = Slot{it->compact, it->type, uint8_t(width + 1)};
    m_compact_index[it->compact] = it;
    m_name_index[it->name] = it;  // later (higher) ids win a shared name
  }
}

MD_FieldMap::const_iterator MD_FieldMap::findByCompact(FIELDS::CompactID compact) const {
  return compact >= m_compact_index.size() ? m_fields.end() : m_compact_index[compact];
}

MD_FieldMap::const_iterator MD_FieldMap::findByName(const std::string& name) const {
  std::map<std::string, const_iterator>::const_iterator it = m_name_index.find(name);
  return it == m_name_index.end() ? m_fields.end() : it->second;
}

DATATYPES::TypeID MD_FieldMap::idToType(FIELDS::FieldID id) const {
  const FIELDS::field_rec* r = lookup(id);
  if (r == nullptr) throw std::domain_error(TEXT::BAD_ID_TO_TYPE);
  return r->type;
}

const std::string& MD_FieldMap::idToName(FIELDS::FieldID id) const {
  const FIELDS::field_rec* r = lookup(id);
  if (r == nullptr) throw std::domain_error(TEXT::BAD_ID_TO_NAME);
  return r->name;
}

FIELDS::FieldID MD_FieldMap::nameToId(const std::string& name) const {
  const_iterator it = findByName(name);
  if (it == m_fields.end()) throw std::domain_error(TEXT::BAD_NAME_TO_ID);
  return it->id;
}

DATATYPES::TypeID MD_FieldMap::nameToType(const std::string& name) const {
  const_iterator it = findByName(name);
  if (it == m_fields.end()) throw std::domain_error(TEXT::BAD_NAME_TO_ID);
  return it->type;
}

}  // namespace MD
