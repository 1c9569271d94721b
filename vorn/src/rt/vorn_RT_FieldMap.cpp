// The RT field dictionary.
#include <vorn/RT_FieldMap.h>
#include <vorn/SimpleXMLParser.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn {

namespace {
// Treats a null name as empty and turns a failed strdup into std::bad_alloc, so FieldInfo never
// holds a null name.
char* dup_name(const char* s) {
  char* d = ::strdup(s ? s : "");
  if (d == nullptr) throw std::bad_alloc();
  return d;
}
// Process-wide default map, not owned here. The map destructor and destroy reset it, so it never
// points at a deleted map.
const RT_FieldMap* default_field_map = nullptr;
}  // namespace

FieldInfo::FieldInfo(int f, const char* name, RT_FieldMap::FieldType t)
    : fid(f), fld_name(dup_name(name)), fld_name_len(std::strlen(fld_name)), type(t) {}
FieldInfo::FieldInfo(const FieldInfo& o)
    : fid(o.fid), fld_name(dup_name(o.fld_name)), fld_name_len(o.fld_name_len), type(o.type) {}
// The new name is duplicated before the old one is freed, so a throwing copy leaves this object
// unchanged.
FieldInfo& FieldInfo::operator=(const FieldInfo& o) {
  if (this != &o) {
    char* n = dup_name(o.fld_name);
    std::free(const_cast<char*>(fld_name));
    fld_name = n;
    fid = o.fid;
    fld_name_len = o.fld_name_len;
    type = o.type;
  }
  return *this;
}
FieldInfo::~FieldInfo() { std::free(const_cast<char*>(fld_name)); }

class RT_FieldMapImpl {
 public:
  RT_FieldMapImpl() {
    m_name_map.reserve(100);
    m_id_map.reserve(100);
  }
  // Adds every Field element that carries id, name and type, and skips the rest. Ids and types go
  // through strtol, so non-numeric text becomes 0. Fields are appended and both indexes are then
  // rebuilt over all of them, so for a duplicate name or id the later entry wins.
  void load(SimpleXMLParser& p) {
    SimpleXMLElement e;
    while (p.get_next_element(e)) {
      if (e.name != "Field") continue;
      const std::string* id = e.find_attribute("id");
      const std::string* name = e.find_attribute("name");
      const std::string* type = e.find_attribute("type");
      if (!id || !name || !type) continue;
      m_fields.emplace_back(
          static_cast<int>(std::strtol(id->c_str(), nullptr, 10)), name->c_str(),
          static_cast<RT_FieldMap::FieldType>(std::strtol(type->c_str(), nullptr, 10)));
    }
    m_name_map.clear();
    m_id_map.clear();
    // The maps store vector indices rather than pointers, so growth of m_fields during later loads
    // leaves them valid.
    for (size_t i = 0; i < m_fields.size(); ++i) {
      m_name_map[m_fields[i].fld_name] = i;
      m_id_map[m_fields[i].fid] = i;
    }
  }
  // The returned pointer refers into m_fields and is valid only until the next load appends to it.
  const FieldInfo* by_id(int fid) const {
    const auto it = m_id_map.find(fid);
    return it == m_id_map.end() ? nullptr : &m_fields[it->second];
  }
  const FieldInfo* by_name(const char* name) const {
    const auto it = m_name_map.find(name);
    return it == m_name_map.end() ? nullptr : &m_fields[it->second];
  }

  std::unordered_map<std::string, size_t> m_name_map;
  std::unordered_map<int, size_t> m_id_map;
  std::vector<FieldInfo> m_fields;
};

RT_FieldMap::RT_FieldMap() : impl(new RT_FieldMapImpl) {}
RT_FieldMap::~RT_FieldMap() {
  if (default_field_map == this) default_field_map = nullptr;
  delete impl;
}

// On a failed open the new map is deleted and null is returned. With mk_default the map becomes
// the default and the previous default is deleted.
RT_FieldMap* RT_FieldMap::create(const char* filename, bool mk_default) {
  RT_FieldMap* m = new RT_FieldMap;
  if (m->append(filename) != RT_NO_ERROR) {
    delete m;
    return nullptr;
  }
  if (mk_default) delete set_default(m);
  return m;
}

RT_FieldMap* RT_FieldMap::create(const char* data, size_t size, bool mk_default) {
  RT_FieldMap* m = new RT_FieldMap;
  if (m->append(data, size) != RT_NO_ERROR) {
    delete m;
    return nullptr;
  }
  if (mk_default) delete set_default(m);
  return m;
}

void RT_FieldMap::destroy(RT_FieldMap* map) {
  if (map == nullptr) return;
  if (default_field_map == map) default_field_map = nullptr;
  delete map;
}

RT_FieldMap* RT_FieldMap::set_default(const RT_FieldMap* map) {
  const RT_FieldMap* old = default_field_map;
  default_field_map = map;
  return const_cast<RT_FieldMap*>(old);
}

const RT_FieldMap* RT_FieldMap::get_default() { return default_field_map; }

rt_errno RT_FieldMap::append(const char* filename) {
  SimpleXMLParser p;
  // A null name or a failed open gives RT_E_NOT_FOUND. Otherwise load returns nothing to check, so
  // success is reported whatever the content holds.
  if (filename == nullptr || p.open(filename) != 0) return RT_E_NOT_FOUND;
  impl->load(p);
  return RT_NO_ERROR;
}

rt_errno RT_FieldMap::append(const char* data, size_t size) {
  SimpleXMLParser p;
  // The in-memory form reports RT_E_RESOURCE for the same failures.
  if (data == nullptr || p.open_c_str(data, size) != 0) return RT_E_RESOURCE;
  impl->load(p);
  return RT_NO_ERROR;
}

unsigned int RT_FieldMap::count() const { return static_cast<unsigned>(impl->m_fields.size()); }
// Out-of-range indexes give nullptr here, 0 from get_id_by_idx and RT_NullType from
// get_type_by_idx.
const char* RT_FieldMap::get_name_by_idx(unsigned int idx) const {
  return idx < impl->m_fields.size() ? impl->m_fields[idx].fld_name : nullptr;
}
int RT_FieldMap::get_id_by_idx(unsigned int idx) const {
  return idx < impl->m_fields.size() ? impl->m_fields[idx].fid : 0;
}
RT_FieldMap::FieldType RT_FieldMap::get_type_by_idx(unsigned int idx) const {
  return idx < impl->m_fields.size() ? impl->m_fields[idx].type : RT_NullType;
}
const char* RT_FieldMap::get_name(int fid, const char* default_if_not_found) const {
  const FieldInfo* f = impl->by_id(fid);
  return f ? f->fld_name : default_if_not_found;
}
const char* RT_FieldMap::get_name(int fid, size_t& len, const char* default_if_not_found) const {
  const FieldInfo* f = impl->by_id(fid);
  if (f) {
    len = f->fld_name_len;
    return f->fld_name;
  }
  len = std::strlen(default_if_not_found);
  return default_if_not_found;
}
int RT_FieldMap::get_id(const char* name) const {
  if (name == nullptr) return 0;
  // A name starting with a digit is parsed as a numeric id without consulting the map, so "25" and
  // "25abc" both give 25 even if no such field exists. Unknown names give 0.
  if (*name >= '0' && *name <= '9') return static_cast<int>(std::strtol(name, nullptr, 10));
  const FieldInfo* f = impl->by_name(name);
  return f ? f->fid : 0;
}
int RT_FieldMap::get_id(const char* name, FieldType* type) const {
  // For numeric names the type comes from the id lookup, so an unknown id reports RT_NullType.
  if (name != nullptr && *name >= '0' && *name <= '9') {
    const int id = static_cast<int>(std::strtol(name, nullptr, 10));
    if (type) *type = get_type(id);
    return id;
  }
  const FieldInfo* f = name ? impl->by_name(name) : nullptr;
  if (type) *type = f ? f->type : RT_NullType;
  return f ? f->fid : 0;
}
RT_FieldMap::FieldType RT_FieldMap::get_type(int fid) const {
  const FieldInfo* f = impl->by_id(fid);
  return f ? f->type : RT_NullType;
}

}  // namespace vorn
