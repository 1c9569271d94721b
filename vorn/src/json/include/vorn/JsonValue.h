// The framework's in-memory JSON document: a tagged value (null, boolean,
// signed or unsigned 64-bit integer, double, string, array, object) owning its
// members. Read with JsonReader >>, written with JsonWriter <<, navigated by
// index and key, grown through [], merged, compared and converted. Log events
// keep their free fields in it, and records skip members they do not bind by
// reading them into one.
#pragma once

#include <vorn/Export.h>
#include <vorn/JsonReader.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <vector>

namespace vorn {

class JsonValue;
// Array elements are held by pointer, so when the vector grows it moves only pointers and the
// elements themselves stay where they are.
typedef std::vector<JsonValue*> JsonArray;
// Object members are stored by value in a std::map, so iterating or writing an object always
// visits keys in sorted order.
typedef std::map<JsonString, JsonValue> JsonObject;

class QRVQD_API JsonValue {
 public:
  // Also the order used by operator<.
  enum Type : int32_t {
    // The destructor frees storage only for tags from type_string up, so the three kinds that own
    // heap data must stay last in this order.
    type_null = 0,
    type_boolean = 1,
    type_integer = 2,
    type_uinteger = 3,
    type_decimal = 4,
    type_string = 5,
    type_array = 6,
    type_object = 7
  };

  // m_type says which member is live; string, array and object point to storage this value owns.
  union Value {
    bool boolean;
    int64_t integer;
    uint64_t uinteger;
    double decimal;
    JsonString* string;
    JsonArray* array;
    JsonObject* object;
  };

  template <class V, class ArrayIter, class ObjectIter>
  class json_iterator {
   public:
    // An iterator built this way has the null kind, so ++ does nothing and it compares equal to
    // any other null-kind iterator.
    json_iterator() : m_type(type_null) {}
    json_iterator(ArrayIter a) : m_array_iter(a), m_type(type_array) {}
    json_iterator(ObjectIter o) : m_object_iter(o), m_type(type_object) {}
    // A const iterator from a mutable one.
    template <class V2, class A2, class O2>
    json_iterator(const json_iterator<V2, A2, O2>& o)
        : m_array_iter(o.m_array_iter), m_object_iter(o.m_object_iter), m_type(o.m_type) {}

    // Array positions hold JsonValue pointers, so they are dereferenced twice; object positions
    // yield the map entry's value.
    V& operator*() const { return m_type == type_array ? **m_array_iter : m_object_iter->second; }
    V* operator->() const { return &**this; }
    // An array iterator has no key and returns m_empty, a member, so the reference stays valid as
    // long as the iterator does.
    const JsonString& key() const { return m_type == type_object ? m_object_iter->first : m_empty; }
    json_iterator& operator++() {
      if (m_type == type_array) {
        ++m_array_iter;
      } else if (m_type == type_object) {
        ++m_object_iter;
      }
      return *this;
    }
    json_iterator operator++(int) {
      json_iterator t(*this);
      ++*this;
      return t;
    }
    // Iterators of different kinds are never equal; two null-kind iterators are always equal.
    bool operator==(const json_iterator& o) const {
      if (m_type != o.m_type) return false;
      if (m_type == type_array) return m_array_iter == o.m_array_iter;
      if (m_type == type_object) return m_object_iter == o.m_object_iter;
      return true;
    }
    bool operator!=(const json_iterator& o) const { return !(*this == o); }

   private:
    template <class, class, class>
    friend class json_iterator;
    friend class JsonValue;

    ArrayIter m_array_iter;
    ObjectIter m_object_iter;
    JsonString m_empty;
    Type m_type;
  };

  typedef json_iterator<JsonValue, JsonArray::iterator, JsonObject::iterator> iterator;
  typedef json_iterator<const JsonValue, JsonArray::const_iterator, JsonObject::const_iterator>
      const_iterator;

  // The whole 64-bit union is zeroed, so a null value never carries stray bytes from an earlier
  // use.
  JsonValue() : m_type(type_null) { m_value.integer = 0; }
  JsonValue(Type t);
  JsonValue(const JsonString& s);
  JsonValue(const char* s);
  JsonValue(int v) : m_type(type_integer) { m_value.integer = v; }
  JsonValue(int64_t v) : m_type(type_integer) { m_value.integer = v; }
  JsonValue(unsigned int v) : m_type(type_uinteger) { m_value.uinteger = v; }
  JsonValue(uint64_t v) : m_type(type_uinteger) { m_value.uinteger = v; }
  JsonValue(double v) : m_type(type_decimal) { m_value.decimal = v; }
  JsonValue(bool v) : m_type(type_boolean) {
    // Zeroing the full 8 bytes before setting the bool leaves no garbage in the bytes the bool
    // does not cover.
    m_value.integer = 0;
    m_value.boolean = v;
  }
  JsonValue(const JsonValue& o);
  // The source becomes null with a zeroed union, so its destructor frees nothing, and the heap
  // string, array or object now belongs to this value.
  JsonValue(JsonValue&& o) noexcept : m_value(o.m_value), m_type(o.m_type) {
    o.m_type = type_null;
    o.m_value.integer = 0;
  }
  ~JsonValue() {
    if (m_type >= type_string) destroy();
  }

  JsonValue& operator=(const JsonValue& o);
  // The old contents of this value move into o and are freed when o is destroyed.
  JsonValue& operator=(JsonValue&& o) noexcept {
    swap(o);
    return *this;
  }
  // Only the raw union and the tag are exchanged; no owned string, array or object is copied or
  // reallocated.
  void swap(JsonValue& o) noexcept {
    Value v = m_value;
    m_value = o.m_value;
    o.m_value = v;
    Type t = m_type;
    m_type = o.m_type;
    o.m_type = t;
  }

  Type type() const { return m_type; }
  size_t size() const;
  bool empty() const;
  bool is_numeric() const {
    return m_type == type_integer || m_type == type_uinteger || m_type == type_decimal;
  }

  const JsonValue& operator[](size_t i) const;
  const JsonValue& operator[](const JsonString& k) const;
  const JsonValue& operator[](const char* k) const { return (*this)[JsonString(k)]; }
  JsonValue& operator[](size_t i);
  JsonValue& operator[](const JsonString& k);
  JsonValue& operator[](const char* k) { return (*this)[JsonString(k)]; }
  // Plain int indexes (v[0]) must not be read as a null key pointer.
  const JsonValue& operator[](int i) const { return (*this)[static_cast<size_t>(i)]; }
  JsonValue& operator[](int i) { return (*this)[static_cast<size_t>(i)]; }

  bool exists(const JsonString& k) const;
  JsonValue get(size_t i, JsonValue def) const;
  JsonValue get(const JsonString& k, JsonValue def) const;

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  void convert_to_array();
  void resize(size_t n);
  void push_back(const JsonValue& v);
  bool erase(size_t i);
  bool erase(const JsonString& k);
  iterator erase(iterator pos);
  void merge(const JsonValue& src);

  bool operator==(const JsonValue& o) const;
  bool operator<(const JsonValue& o) const;
  bool operator!=(const JsonValue& o) const { return !(*this == o); }
  bool operator<=(const JsonValue& o) const { return !(o < *this); }
  bool operator>(const JsonValue& o) const { return o < *this; }
  bool operator>=(const JsonValue& o) const { return !(*this < o); }

  bool to_boolean() const;
  int64_t to_int64() const;
  // A negative value wraps around, e.g. -1 becomes 18446744073709551615.
  uint64_t to_uint64() const { return static_cast<uint64_t>(to_int64()); }
  // Only the low 32 bits are kept, e.g. 4294967297 (2^32 + 1) becomes 1, and 4294967295 becomes
  // -1.
  int to_int() const { return static_cast<int>(static_cast<uint32_t>(to_uint64())); }
  // Values above 32 bits are truncated the same way, e.g. 4294967296 becomes 0.
  unsigned int to_uint() const { return static_cast<unsigned int>(to_uint64()); }
  double to_decimal() const;
  JsonString to_string() const;

 private:
  friend class JsonWriter;
  friend class JsonReader;

  void destroy();
  JsonArray& array_ref();
  void merge_from(const JsonValue& src);

  Value m_value;
  // The tag decides which union member is read and whether the destructor must free owned storage.
  Type m_type;
};

QRVQD_API extern const JsonValue null_value;

QRVQD_API bool JsonValuePointerCompare(const JsonValue* a, const JsonValue* b);
QRVQD_API std::ostream& operator<<(std::ostream& os, const JsonValue& v);

}  // namespace vorn
