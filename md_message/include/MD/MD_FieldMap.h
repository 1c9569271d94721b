// The process-wide field dictionary (field id -> type, name, compact slot),
// the data-type catalogue used to read dictionary files, and the search of
// configuration files along a path. Every message interprets its field ids
// through MD_FieldMap::instance(); applications use it to resolve names.
#pragma once

#include <MD/MD_Types.h>
#include <vorn/Export.h>

#include <atomic>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace MD {

// Where to look for a configuration file: the search path comes from an
// environment variable when it is set, otherwise from a default path.
class QRVQD_API FileSearchParameter {
 public:
  struct literal_t {
    const char* env_variable;
    const char* default_path;
  };

  explicit FileSearchParameter(const char* env_variable);
  explicit FileSearchParameter(const std::string& env_variable);
  FileSearchParameter(const literal_t& literal);  // NOLINT: literal constants convert implicitly

  FileSearchParameter& default_path(const std::string& default_path);

  std::string m_env_variable;
  std::string m_default_path;
};

// Environment variable "CONFIG_PATH", default "./etc:.:...".
extern QRVQD_API const FileSearchParameter::literal_t CONFIG_PATH;

// Path of the first existing `target` along the ':'-separated search path of
// `parameter`, or "" when none exists. Empty path elements are skipped.
// productName and companyName are accepted for compatibility and ignored.
QRVQD_API std::string file_search(const char* target, const FileSearchParameter& parameter,
                                  const char* productName = nullptr,
                                  const char* companyName = nullptr);

// Catalogue of data-type names and fixed sizes (every DATATYPES id but PRICE).
class QRVQD_API MD_TypeMap {
 public:
  typedef std::map<std::string, DATATYPES::type_rec> map_t;
  typedef map_t::const_iterator const_iterator;

  static const MD_TypeMap& instance();
  static void destroy();

  MD_TypeMap();

  const_iterator findById(DATATYPES::TypeID id) const;
  const_iterator findByName(const std::string& name) const;
  const_iterator begin() const { return m_types.begin(); }
  const_iterator end() const { return m_types.end(); }
  size_t size() const { return m_types.size(); }

 private:
  map_t m_types;
  std::vector<const_iterator> m_id_index;
  DATATYPES::TypeID m_max_id;
};

class Optimizer;
class MD_Message;

class QRVQD_API MD_FieldMap {
 public:
  typedef std::set<FIELDS::field_rec> set_t;
  typedef set_t::const_iterator const_iterator;

  // The dictionary, created and loaded on first use. A failed load throws
  // std::runtime_error once; what it left (empty, or the records read before
  // the failure) becomes the dictionary, final, and later calls and messages
  // use it without searching again. A dictionary is also final once it
  // holds a record or a message has been built with it. Until then (none
  // found, no message built) asking for it decides nothing: the next call
  // and the first message search again, and load_file or load_text replace
  // it. A replaced empty dictionary stays valid, and empty, for whoever
  // holds it, until destroy().
  static const MD_FieldMap& instance();
  // Creates the dictionary from an XML file instead of searching for one:
  // 0 on success, -1 when a final dictionary exists already (see
  // instance()), -2 when loading failed (nothing changes then). A file
  // without a usable record loads successfully and leaves an empty
  // dictionary, which decides nothing either.
  static int load_file(const std::string& filename);
  // Creates the dictionary from `text`, the contents of a text-format
  // dictionary file (such as one fetched from the service), instead of
  // searching for a file: 0 on success, -1 when a final dictionary exists
  // already (see instance(); nothing changes), -2 when the text holds no
  // usable record (nothing changes then; the next instance() searches as
  // usual).
  static int load_text(const std::string& text);
  // Reloads in place; the object keeps its address. A failed load throws and
  // keeps the previous content. Not to be run while other threads read it.
  static void reload(const std::string& field_def);
  static void reload_xml(const std::string& file);
  static void reload_text(const std::string& file);
  // Deletes the dictionary (and any empty one it replaced); the next
  // instance() creates and loads a new one. Nothing made from the old one
  // (messages) may be used afterwards.
  static void destroy();
  static void clear_data_structures(MD_FieldMap* instance);

  const_iterator findById(FIELDS::FieldID id) const {
    return id > m_max_id || m_id_index.empty() ? m_fields.end() : m_id_index[id];
  }
  const_iterator findByCompact(FIELDS::CompactID compact) const;
  const_iterator findByName(const std::string& name) const;

  DATATYPES::TypeID idToType(FIELDS::FieldID id) const;
  const std::string& idToName(FIELDS::FieldID id) const;
  FIELDS::FieldID nameToId(const std::string& name) const;
  DATATYPES::TypeID nameToType(const std::string& name) const;

  const_iterator begin() const { return m_fields.begin(); }
  const_iterator end() const { return m_fields.end(); }
  size_t size() const { return m_fields.size(); }

  // Fast lookups for the encodings: the record of `id`, or null.
  const FIELDS::field_rec* lookup(FIELDS::FieldID id) const {
    if (id > m_max_id || m_id_index.empty()) return nullptr;
    const_iterator it = m_id_index[id];
    return it == m_fields.end() ? nullptr : &*it;
  }
  FIELDS::FieldID max_id() const { return m_max_id; }
  // Number of compact slots an offset index needs for this dictionary.
  size_t compact_count() const { return m_max_compact; }

 private:
  MD_FieldMap();
  ~MD_FieldMap();
  MD_FieldMap(const MD_FieldMap&) = delete;
  MD_FieldMap& operator=(const MD_FieldMap&) = delete;

  struct Deleter {
    void operator()(MD_FieldMap* p) const { delete p; }
  };
  friend struct Deleter;

  static MD_FieldMap* checked_get_fieldmap();
  // The dictionary a new message uses; from then on it is final.
  static const MD_FieldMap& message_instance();
  static MD_FieldMap* current_locked();
  static void install_locked(MD_FieldMap* fresh);
  // Holds a record or serves messages: never replaced then.
  bool is_final() const;
  void load();
  void insert_field(const FIELDS::field_rec& rec);
  void load_field_map(const std::string& location);
  void load_field_map(std::istream& in);
  void load_field_def(const std::string& location);
  void load_helper();
  void swap_content(MD_FieldMap& other);
  template <class Loader>
  static void reload_with(Loader loader);

  // What the encodings need of a record on every field they touch, packed by
  // id so that one load answers "known? which type? which offset slot?".
  // `width1` is the type's fixed width + 1 (1 for a type without one), 0
  // for an id the dictionary lacks.
  struct Slot {
    FIELDS::CompactID compact;
    DATATYPES::TypeID type;
    uint8_t width1;
  };
  const Slot* slot(FIELDS::FieldID id) const {
    if (id >= m_slots.size()) return nullptr;
    const Slot* s = &m_slots[id];
    return s->width1 ? s : nullptr;
  }
  friend class Optimizer;
  friend class MD_Message;

  set_t m_fields;
  std::vector<Slot> m_slots;
  std::vector<const_iterator> m_id_index;
  std::vector<const_iterator> m_compact_index;
  std::map<std::string, const_iterator> m_name_index;
  FIELDS::FieldID m_max_id;
  FIELDS::CompactID m_max_compact;
  // Set, under the creation lock, when the first message is built with this
  // dictionary: messages and their indexes hold it from then on, so it is
  // never replaced, not even while it is empty.
  std::atomic<bool> m_serves_messages;
  // Left by a failed search and load: final like a dictionary in use. Set
  // before it is published, never changed after.
  bool m_load_failed;

  static std::atomic<MD_FieldMap*> m_instance;
};

}  // namespace MD
