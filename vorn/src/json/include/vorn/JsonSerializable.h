// Object binding: a record class derives from JsonSerializable and, in its
// constructor, binds each member to a JSON key; JsonWriter << record then
// writes it as one object (members in key order) and JsonReader >> record
// fills it from one. Members may be strings, integers, vectors of strings,
// nested records, maps of records (or of maps), and any type that brings its
// own operator<<(JsonWriter&, const T&) and operator>>(JsonReader&, T&). The
// service framework's directory records are the users.
#pragma once

#include <vorn/Export.h>
#include <vorn/JsonReader.h>
#include <vorn/JsonWriter.h>

#include <cstdint>
#include <map>
#include <type_traits>
#include <vector>

namespace vorn {

class QRVQD_API JsonSerializable {
 public:
  // Knows where a member lies (as an offset from the record's
  // JsonSerializable part, so a copied record can reuse clones unchanged),
  // how to write it and how to read it.
  class binder {
   public:
    virtual ~binder() {}
    virtual void serialize(const void* object, JsonWriter& w) const = 0;
    virtual void deserialize(void* object, JsonReader& r, const JsonString& key) const = 0;
    virtual binder* clone() const = 0;
  };

  template <class T>
  class binder_impl;

  JsonSerializable() : m_key_offset(-1) {}
  JsonSerializable(const JsonSerializable& o);
  // A record keeps the binders its own constructor made: they already refer
  // to its own members, whatever the source's binders are.
  JsonSerializable& operator=(const JsonSerializable&) { return *this; }
  ~JsonSerializable();

  template <class T>
  JsonSerializable& bind(const JsonString& name, T& member,
                         void (*deserializer)(JsonReader&, T*) = nullptr,
                         void (*serializer)(JsonWriter&, const T&) = nullptr);
  JsonSerializable& bind_parent_key(JsonString& field);
  void set_key(const JsonString& k);

 private:
  friend class JsonReader;
  friend class JsonWriter;

  void store(const JsonString& name, binder* b);
  int64_t offset_of(const void* member) const {
    return static_cast<const char*>(member) - reinterpret_cast<const char*>(this);
  }

  std::map<JsonString, binder*> m_binders;
  int64_t m_key_offset;
};

// Default reading and writing of bound members by type.
namespace json_binding {

inline void write_member(JsonWriter& w, const std::vector<JsonString>& v) {
  w.array_begin();
  for (const JsonString& s : v) w.value(s);
  w.array_end();
}

template <class V>
void write_member(JsonWriter& w, const std::map<JsonString, V>& m);

template <class T>
void write_member(JsonWriter& w, const T& v) {
  w << v;
}

template <class V>
void write_member(JsonWriter& w, const std::map<JsonString, V>& m) {
  w.object_begin();
  for (const auto& e : m) {
    w.key(e.first);
    write_member(w, e.second);
  }
  w.object_end();
}

template <class V>
void read_member(JsonReader& r, std::map<JsonString, V>& m);

template <class T>
void read_member(JsonReader& r, T& v) {
  r >> v;
}

// Tokens other than an object's begin, keys and end are refused; null empties.
QRVQD_API bool read_map_begin(JsonReader& r, bool* is_null);
QRVQD_API bool read_map_next_key(JsonReader& r, JsonString* key);

template <class V>
void read_member(JsonReader& r, std::map<JsonString, V>& m) {
  bool is_null = false;
  if (!read_map_begin(r, &is_null)) return;
  m.clear();
  if (is_null) return;
  JsonString key;
  while (read_map_next_key(r, &key)) {
    V& value = m[key];
    if constexpr (std::is_base_of<JsonSerializable, V>::value) value.set_key(key);
    read_member(r, value);
    if (r.error()) return;
  }
}

}  // namespace json_binding

template <class T>
class JsonSerializable::binder_impl : public JsonSerializable::binder {
 public:
  typedef void (*Deserializer)(JsonReader&, T*);
  typedef void (*Serializer)(JsonWriter&, const T&);

  binder_impl(int64_t offset, Deserializer d, Serializer s)
      : m_offset(offset), m_deserializer(d), m_serializer(s) {}

  void serialize(const void* object, JsonWriter& w) const override {
    const T& member = *reinterpret_cast<const T*>(static_cast<const char*>(object) + m_offset);
    if (m_serializer) {
      m_serializer(w, member);
    } else {
      json_binding::write_member(w, member);
    }
  }

  void deserialize(void* object, JsonReader& r, const JsonString& key) const override {
    T& member = *reinterpret_cast<T*>(static_cast<char*>(object) + m_offset);
    if constexpr (std::is_base_of<JsonSerializable, T>::value) member.set_key(key);
    if (m_deserializer) {
      m_deserializer(r, &member);
    } else {
      json_binding::read_member(r, member);
    }
  }

  binder* clone() const override { return new binder_impl(*this); }

 private:
  int64_t m_offset;
  Deserializer m_deserializer;
  Serializer m_serializer;
};

template <class T>
JsonSerializable& JsonSerializable::bind(const JsonString& name, T& member,
                                         void (*deserializer)(JsonReader&, T*),
                                         void (*serializer)(JsonWriter&, const T&)) {
  store(name, new binder_impl<T>(offset_of(&member), deserializer, serializer));
  return *this;
}

}  // namespace vorn
