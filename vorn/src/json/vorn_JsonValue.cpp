// The JSON value tree and its reading from a JsonReader.
#include <vorn/JsonValue.h>

#include <vorn/JsonStreams.h>
#include <vorn/utils/string_utils.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <tuple>
#include <utility>
#include <vector>

#include "json/json_detail.h"

namespace vorn {

using namespace json_detail;

// Shared value returned by const lookups that miss, so callers always get a reference to
// something. It must stay null.
const JsonValue null_value;

// ---------------------------------------------------------------------------
// Construction and assignment
// ---------------------------------------------------------------------------

JsonValue::JsonValue(Type t) : m_type(t) {
  // The union is zeroed so that scalar types start with all bits defined.
  m_value.integer = 0;
  switch (t) {
    case type_string:
      m_value.string = new JsonString();
      break;
    case type_array:
      m_value.array = new JsonArray();
      break;
    case type_object:
      m_value.object = new JsonObject();
      break;
    case type_null:
    case type_boolean:
    case type_integer:
    case type_uinteger:
    case type_decimal:
      break;
    // An unknown type falls back to null.
    default:
      m_type = type_null;
      break;
  }
}

JsonValue::JsonValue(const JsonString& s) : m_type(type_string) {
  m_value.string = new JsonString(s);
}

JsonValue::JsonValue(const char* s) : m_type(type_string) {
  // A null pointer gives an empty string.
  m_value.string = new JsonString(s ? s : "");
}

// Copying recurses only kDirectDepth levels at a time; the containers below
// that are handed to an explicit work list, so a tree built by code (the
// reader bounds its own nesting) can be nested arbitrarily deep without
// overflowing the stack.
namespace {
const int kDirectDepth = 64;

// Levels of copying the calling thread is inside; below the limit it runs as
// plain recursion, which is the fast path for ordinary trees.
thread_local int t_copy_depth = 0;

// Raises the depth counter for one scope and lowers it again on return or when an exception is
// thrown.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : m_depth(depth) { ++m_depth; }
  ~DepthGuard() { --m_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& m_depth;
};
}  // namespace

// Starts as null so the value is well formed on every path. Scalars are copied bit for bit, and
// strings get a copy of their own.
JsonValue::JsonValue(const JsonValue& o) : m_type(type_null) {
  m_value.integer = 0;
  if (o.m_type <= type_decimal) {
    m_value = o.m_value;
    m_type = o.m_type;
    return;
  }
  if (o.m_type == type_string) {
    m_value.string = new JsonString(*o.m_value.string);
    m_type = type_string;
    return;
  }
  // Below the limit, an object is copied by its container's copy constructor, which copies each
  // member through this constructor again, one level deeper.
  if (t_copy_depth < kDirectDepth) {
    DepthGuard level(t_copy_depth);
    if (o.m_type == type_object) {
      m_value.object = new JsonObject(*o.m_value.object);
      m_type = type_object;
      return;
    }
    // Elements go into a local array, so a throw midway lets that array's destructor free the
    // elements already copied. Each slot is pushed as null before the element is allocated, so
    // neither a failed push nor a failed new leaks. Null source elements are copied as null
    // values.
    JsonValue built(type_array);
    JsonArray& a = *built.m_value.array;
    a.reserve(o.m_value.array->size());
    for (const JsonValue* e : *o.m_value.array) {
      a.push_back(nullptr);
      a.back() = new JsonValue(e != nullptr ? *e : null_value);
    }
    swap(built);
    return;
  }
  // Built in a local value, so a failed allocation frees what was built.
  struct Copier {
    // A destination node that is already linked into its parent but still null, paired with the
    // source it must receive. The pointer stays valid because array elements are separate heap
    // nodes and map nodes do not move.
    struct Pending {
      JsonValue* dst;
      const JsonValue* src;
    };
    std::vector<Pending> later;

    // Containers met at depth kDirectDepth or deeper are queued rather than recursed into, and
    // strings and scalars are copied at once. With kDirectDepth 64, an array 64 levels down waits
    // in the list and is later copied from depth 0, so one call never recurses much past 64
    // levels.
    void copy_child(JsonValue& dst, const JsonValue& src, int depth) {
      if (src.m_type >= type_array && depth >= kDirectDepth)
        later.push_back(Pending{&dst, &src});
      else
        copy(dst, src, depth + 1);
    }

    // dst is null on entry.
    void copy(JsonValue& dst, const JsonValue& src, int depth) {
      switch (src.m_type) {
        case type_string:
          dst.m_value.string = new JsonString(*src.m_value.string);
          dst.m_type = type_string;
          break;
        case type_array: {
          // The type is set right after allocating, so dst owns the container before anything else
          // can throw, and the enclosing built value frees it.
          dst.m_value.array = new JsonArray();
          dst.m_type = type_array;
          JsonArray& a = *dst.m_value.array;
          a.reserve(src.m_value.array->size());
          for (const JsonValue* e : *src.m_value.array) {
            // An empty element is owned by the array before it is filled, so a throw while filling
            // it leaks nothing.
            a.push_back(new JsonValue());
            copy_child(*a.back(), e != nullptr ? *e : null_value, depth);
          }
          break;
        }
        case type_object: {
          dst.m_value.object = new JsonObject();
          dst.m_type = type_object;
          JsonObject& obj = *dst.m_value.object;
          for (const auto& m : *src.m_value.object) {
            // Members arrive in the source's order, which the end hint suits. The null member is
            // inserted first, and copy_child fills it in place.
            JsonObject::iterator it = obj.emplace_hint(obj.end(), m.first, JsonValue());
            copy_child(it->second, m.second, depth);
          }
          break;
        }
        default:
          dst.m_value = src.m_value;
          dst.m_type = src.m_type;
          break;
      }
    }
  };
  // The first pass copies at most kDirectDepth levels. Each queued container is then copied from
  // depth 0, which may queue deeper ones, until the list is empty.
  JsonValue built;
  Copier c;
  c.copy(built, o, 0);
  while (!c.later.empty()) {
    const Copier::Pending p = c.later.back();
    c.later.pop_back();
    c.copy(*p.dst, *p.src, 0);
  }
  swap(built);
}

// Scalar-to-scalar assignment skips allocation. Otherwise the source is copied before the old
// content goes, so o may be part of this value, and a throw leaves this value unchanged.
JsonValue& JsonValue::operator=(const JsonValue& o) {
  if (this == &o) return *this;
  if (m_type <= type_decimal && o.m_type <= type_decimal) {
    m_type = o.m_type;
    m_value = o.m_value;
    return *this;
  }
  JsonValue copy(o);
  swap(copy);
  return *this;
}

// Teardown never recurses and visits each node once. The outermost destroy()
// of a thread frees containers from a work list; a container met on the way
// is freed in place when that cannot nest (an object held by an array), and
// otherwise only queued: array elements that are arrays, and members whose
// destructors run inside a map's own teardown, which find the list through
// t_pending_free.
namespace {
// A container already detached from its JsonValue that is still waiting to be freed.
struct PendingFree {
  JsonValue::Value value;
  JsonValue::Type type;
};
// Non-null only while the outermost destroy() of this thread is running.
thread_local std::vector<PendingFree>* t_pending_free = nullptr;

// Only a hint to the processor; it has no effect on results.
inline void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}
}  // namespace

// The value is detached and reset to null first, so it is a valid null while its old parts are
// being freed.
void JsonValue::destroy() {
  const Type type = m_type;
  const Value value = m_value;
  m_type = type_null;
  m_value.integer = 0;
  if (type == type_string) {
    delete value.string;
    return;
  }
  if (type != type_array && type != type_object) return;
  // A teardown is already running on this thread, so the container is queued instead of being
  // freed by recursion.
  std::vector<PendingFree>* const active = t_pending_free;
  if (active != nullptr) {
    try {
      active->push_back(PendingFree{value, type});
      return;
    } catch (...) {
      // No room to queue it: free it as a teardown of its own.
    }
    // The list is hidden while the nested teardown runs, so that teardown builds a list of its
    // own. The outer list is put back afterwards.
    t_pending_free = nullptr;
    JsonValue alone;
    alone.m_value = value;
    alone.m_type = type;
    alone.destroy();
    t_pending_free = active;
    return;
  }
  // Outermost call: owns the work list until everything queued is freed.
  std::vector<PendingFree> pending;
  t_pending_free = &pending;
  PendingFree current{value, type};
  for (;;) {
    if (current.type == type_object) {
      // Deleting the map runs its members' teardown, which queues any nested containers on pending
      // instead of nesting deeper.
      delete current.value.object;
    } else {
      JsonArray& elements = *current.value.array;
      const size_t count = elements.size();
      for (size_t i = 0; i < count; ++i) {
        // Elements lie scattered on the heap: the walk waits on memory, so
        // the next ones are fetched ahead.
        if (i + 4 < count) prefetch(elements[i + 4]);
        // Strings and objects inside the array are freed in place. An array element is queued
        // through destroy().
        JsonValue* e = elements[i];
        if (e == nullptr) continue;
        if (e->m_type == type_string) {
          delete e->m_value.string;
        } else if (e->m_type == type_object) {
          delete e->m_value.object;
        } else if (e->m_type == type_array) {
          // Queued through the list in use, with the same fallback.
          e->destroy();
        }
        // Marked null so that deleting the element frees nothing a second time.
        e->m_type = type_null;
        delete e;
      }
      delete current.value.array;
    }
    // The list works last in, first out, until no container is left.
    if (pending.empty()) break;
    current = pending.back();
    pending.pop_back();
  }
  // Cleared so the next destroy() on this thread starts a teardown of its own.
  t_pending_free = nullptr;
}

// ---------------------------------------------------------------------------
// Access
// ---------------------------------------------------------------------------

size_t JsonValue::size() const {
  // Scalars and null have size 0.
  if (m_type == type_array) return m_value.array->size();
  if (m_type == type_object) return m_value.object->size();
  return 0;
}

// Null counts as empty, but scalars never do, even false or 0.
bool JsonValue::empty() const {
  switch (m_type) {
    case type_null:
      return true;
    case type_string:
      return m_value.string->empty();
    case type_array:
      return m_value.array->empty();
    case type_object:
      return m_value.object->empty();
    default:
      return false;
  }
}

// A non-array acts as a one-element array: index 0 gives the value itself and any other index
// gives null_value. Out-of-range indexes on an array also give null_value.
const JsonValue& JsonValue::operator[](size_t i) const {
  if (m_type == type_array) return i < m_value.array->size() ? *(*m_value.array)[i] : null_value;
  return i == 0 ? *this : null_value;
}

// A non-object or a missing key gives null_value.
const JsonValue& JsonValue::operator[](const JsonString& k) const {
  if (m_type != type_object) return null_value;
  JsonObject::const_iterator it = m_value.object->find(k);
  return it == m_value.object->end() ? null_value : it->second;
}

JsonArray& JsonValue::array_ref() {
  if (m_type != type_array) convert_to_array();
  return *m_value.array;
}

// On a non-array, converts it first and then pads with nulls up to i. For example, index 3 on an
// empty array appends four nulls.
JsonValue& JsonValue::operator[](size_t i) {
  JsonArray& a = array_ref();
  while (a.size() <= i) a.push_back(new JsonValue());
  return *a[i];
}

// Unlike the index form, a non-object here is thrown away and replaced by an empty object. A
// missing key is inserted as null.
JsonValue& JsonValue::operator[](const JsonString& k) {
  if (m_type != type_object) {
    destroy();
    m_value.object = new JsonObject();
    m_type = type_object;
  }
  return (*m_value.object)[k];
}

bool JsonValue::exists(const JsonString& k) const {
  return m_type == type_object && m_value.object->find(k) != m_value.object->end();
}

// Returns a copy. Unlike the const operator[], a null value gives def even at index 0.
JsonValue JsonValue::get(size_t i, JsonValue def) const {
  if (m_type == type_array) return i < m_value.array->size() ? *(*m_value.array)[i] : def;
  if (m_type != type_null && i == 0) return *this;
  return def;
}

JsonValue JsonValue::get(const JsonString& k, JsonValue def) const {
  if (m_type == type_object) {
    JsonObject::const_iterator it = m_value.object->find(k);
    if (it != m_value.object->end()) return it->second;
  }
  return def;
}

// Scalars and null yield default-constructed iterators.
JsonValue::iterator JsonValue::begin() {
  if (m_type == type_array) return iterator(m_value.array->begin());
  if (m_type == type_object) return iterator(m_value.object->begin());
  return iterator();
}

JsonValue::iterator JsonValue::end() {
  if (m_type == type_array) return iterator(m_value.array->end());
  if (m_type == type_object) return iterator(m_value.object->end());
  return iterator();
}

JsonValue::const_iterator JsonValue::begin() const {
  if (m_type == type_array)
    return const_iterator(JsonArray::const_iterator(m_value.array->begin()));
  if (m_type == type_object)
    return const_iterator(JsonObject::const_iterator(m_value.object->begin()));
  return const_iterator();
}

JsonValue::const_iterator JsonValue::end() const {
  if (m_type == type_array) return const_iterator(JsonArray::const_iterator(m_value.array->end()));
  if (m_type == type_object)
    return const_iterator(JsonObject::const_iterator(m_value.object->end()));
  return const_iterator();
}

// ---------------------------------------------------------------------------
// Modification
// ---------------------------------------------------------------------------

void JsonValue::convert_to_array() {
  // A non-null value becomes the first element, so 5 turns into [5], while null becomes an empty
  // array. The swap leaves this value null, so destroy() frees nothing that was moved. The array
  // is allocated before destroy() runs.
  JsonArray* a = new JsonArray();
  if (m_type != type_null) {
    JsonValue* moved = new JsonValue();
    moved->swap(*this);
    a->push_back(moved);
  }
  destroy();
  m_value.array = a;
  m_type = type_array;
}

// Works on a non-array by converting it first. Shrinking deletes trailing elements and growing
// appends nulls.
void JsonValue::resize(size_t n) {
  JsonArray& a = array_ref();
  while (a.size() > n) {
    delete a.back();
    a.pop_back();
  }
  while (a.size() < n) a.push_back(new JsonValue());
}

void JsonValue::push_back(const JsonValue& v) {
  // Copied before converting, so v may be this value or one of its elements.
  JsonValue* copy = new JsonValue(v);
  array_ref().push_back(copy);
}

// Returns false for non-arrays or indexes out of range. Later elements move down by one.
bool JsonValue::erase(size_t i) {
  if (m_type != type_array || i >= m_value.array->size()) return false;
  delete (*m_value.array)[i];
  m_value.array->erase(m_value.array->begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

bool JsonValue::erase(const JsonString& k) {
  if (m_type != type_object) return false;
  return m_value.object->erase(k) != 0;
}

// The iterator's kind must match the value's container. Otherwise nothing is erased and end() is
// returned.
JsonValue::iterator JsonValue::erase(iterator pos) {
  if (m_type == type_array && pos.m_type == type_array) {
    delete *pos.m_array_iter;
    return iterator(m_value.array->erase(pos.m_array_iter));
  }
  if (m_type == type_object && pos.m_type == type_object)
    return iterator(m_value.object->erase(pos.m_object_iter));
  return end();
}

// A non-object source replaces this value outright. Merging a value into itself changes nothing.
void JsonValue::merge(const JsonValue& src) {
  if (src.m_type != type_object) {
    *this = src;
    return;
  }
  if (this == &src) return;
  // src may lie inside this value, which merging rebuilds: work from a copy.
  const JsonValue copy(src);
  merge_from(copy);
}

// Objects merge member by member, recursively, and anything else overwrites. For example,
// {"a":{"x":1},"b":2} merged with {"a":{"y":3},"b":[4]} gives {"a":{"x":1,"y":3},"b":[4]}. A
// non-object this value becomes an object through operator[].
void JsonValue::merge_from(const JsonValue& src) {
  if (src.m_type != type_object) {
    *this = src;
    return;
  }
  for (const auto& m : *src.m_value.object) (*this)[m.first].merge_from(m.second);
}

// ---------------------------------------------------------------------------
// Comparison
// ---------------------------------------------------------------------------

bool JsonValue::operator==(const JsonValue& o) const {
  // Different types are never equal, so integer 1, uinteger 1 and decimal 1.0 all differ.
  if (m_type != o.m_type) return false;
  switch (m_type) {
    case type_null:
      return true;
    case type_boolean:
      return m_value.boolean == o.m_value.boolean;
    case type_integer:
      return m_value.integer == o.m_value.integer;
    case type_uinteger:
      return m_value.uinteger == o.m_value.uinteger;
    case type_decimal:
      return m_value.decimal == o.m_value.decimal;
    case type_string:
      return *m_value.string == *o.m_value.string;
    case type_array: {
      const JsonArray& a = *m_value.array;
      const JsonArray& b = *o.m_value.array;
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!(*a[i] == *b[i])) return false;
      }
      return true;
    }
    case type_object:
      return *m_value.object == *o.m_value.object;
  }
  return false;
}

// Orders first by type and then by value. Arrays compare element by element, lexicographically,
// and objects use their container's ordering.
bool JsonValue::operator<(const JsonValue& o) const {
  if (m_type != o.m_type) return m_type < o.m_type;
  switch (m_type) {
    case type_null:
      return false;
    case type_boolean:
      return m_value.boolean < o.m_value.boolean;
    case type_integer:
      return m_value.integer < o.m_value.integer;
    case type_uinteger:
      return m_value.uinteger < o.m_value.uinteger;
    case type_decimal:
      return m_value.decimal < o.m_value.decimal;
    case type_string:
      return *m_value.string < *o.m_value.string;
    case type_array:
      return std::lexicographical_compare(
          m_value.array->begin(), m_value.array->end(), o.m_value.array->begin(),
          o.m_value.array->end(), [](const JsonValue* a, const JsonValue* b) { return *a < *b; });
    case type_object:
      return *m_value.object < *o.m_value.object;
  }
  return false;
}

// Orders pointers by the values they point to, for containers of JsonValue pointers.
bool JsonValuePointerCompare(const JsonValue* a, const JsonValue* b) { return *a < *b; }

// ---------------------------------------------------------------------------
// Conversion
// ---------------------------------------------------------------------------

bool JsonValue::to_boolean() const {
  // Strings go through text_to_boolean. Null, arrays and objects are false.
  switch (m_type) {
    case type_boolean:
      return m_value.boolean;
    case type_integer:
      return m_value.integer != 0;
    case type_uinteger:
      return m_value.uinteger != 0;
    case type_decimal:
      return m_value.decimal != 0.0;
    case type_string:
      return text_to_boolean(m_value.string->c_str());
    default:
      return false;
  }
}

// Decimals round half up through floor(x + 0.5), so 2.5 gives 3 and -2.5 gives -2. strtoll with
// base 0 reads "0x10" as 16 and "010" as 8, and text that does not parse gives 0.
int64_t JsonValue::to_int64() const {
  switch (m_type) {
    case type_boolean:
      return m_value.boolean ? 1 : 0;
    case type_integer:
      return m_value.integer;
    case type_uinteger:
      return static_cast<int64_t>(m_value.uinteger);
    case type_decimal:
      return saturating_int64(std::floor(m_value.decimal + 0.5));
    case type_string:
      return std::strtoll(m_value.string->c_str(), nullptr, 0);
    default:
      return 0;
  }
}

// Containers give NaN, null gives 0.0, and strings are parsed with strtod.
double JsonValue::to_decimal() const {
  switch (m_type) {
    case type_boolean:
      return m_value.boolean ? 1.0 : 0.0;
    case type_integer:
      return static_cast<double>(m_value.integer);
    case type_uinteger:
      return static_cast<double>(m_value.uinteger);
    case type_decimal:
      return m_value.decimal;
    case type_string:
      return std::strtod(m_value.string->c_str(), nullptr);
    case type_array:
    case type_object:
      return std::numeric_limits<double>::quiet_NaN();
    default:
      return 0.0;
  }
}

// A buffer of 40 chars holds any 64-bit integer with its sign. Negatives are negated in unsigned
// arithmetic, so INT64_MIN becomes 9223372036854775808 without overflowing. itoa and format_double
// return the length written. Null, arrays and objects give an empty string.
JsonString JsonValue::to_string() const {
  char buf[40];
  switch (m_type) {
    case type_boolean:
      return m_value.boolean ? "true" : "false";
    case type_integer: {
      if (m_value.integer < 0) {
        buf[0] = '-';
        size_t n = itoa(buf + 1, static_cast<uint64_t>(0) - static_cast<uint64_t>(m_value.integer));
        return JsonString(buf, n + 1);
      }
      return JsonString(buf, itoa(buf, static_cast<uint64_t>(m_value.integer)));
    }
    case type_uinteger:
      return JsonString(buf, itoa(buf, m_value.uinteger));
    case type_decimal:
      return JsonString(buf, format_double(buf, m_value.decimal));
    case type_string:
      return *m_value.string;
    default:
      return JsonString();
  }
}

// Scalars use the stream's own formatting, so booleans print as 1 or 0 unless boolalpha is set,
// and strings print without quotes. Containers go through a JsonStreamWriter, whose destructor
// writes out its buffer and flushes before returning.
std::ostream& operator<<(std::ostream& os, const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::type_null:
      return os << "null";
    case JsonValue::type_boolean:
      return os << v.to_boolean();
    case JsonValue::type_integer:
      return os << v.to_int64();
    case JsonValue::type_uinteger:
      return os << v.to_uint64();
    case JsonValue::type_decimal:
      return os << v.to_decimal();
    case JsonValue::type_string:
      return os << v.to_string();
    default: {
      JsonStreamWriter w(os);
      w << v;
      return os;
    }
  }
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

// Recursion is bounded by the tokenizer's nesting limit. Array elements are
// gathered on one scratch stack shared by all levels, so each array is
// allocated once at its final size.
void JsonReader::read_value(JsonValue& v, std::vector<JsonValue*>& scratch) {
  // Separators, whitespace and comments are skipped. If tokens run out, the function returns and
  // leaves v unchanged.
  for (;;) {
    if (!next_token()) return;
    switch (m_token.m_type) {
      case JsonToken::json_token_whitespace:
      case JsonToken::json_token_comment:
      case JsonToken::json_token_comma:
      case JsonToken::json_token_colon:
        continue;
      case JsonToken::json_token_null:
        v = JsonValue();
        return;
      case JsonToken::json_token_bool:
        // The tokenizer keeps a boolean's truth in m_integer.
        v = JsonValue(m_token.m_integer != 0);
        return;
      case JsonToken::json_token_integer:
        v = JsonValue(m_token.m_integer);
        return;
      case JsonToken::json_token_uinteger:
        v = JsonValue(m_token.m_uinteger);
        return;
      case JsonToken::json_token_decimal:
        v = JsonValue(m_token.m_decimal);
        return;
      case JsonToken::json_token_string: {
        // The string is built straight from the token and swapped in, so its text is copied only
        // once.
        JsonValue s;
        s.m_value.string = new JsonString(m_token.m_token_data, m_token.m_token_size);
        s.m_type = JsonValue::type_string;
        v.swap(s);
        return;
      }
      case JsonToken::json_token_object_begin: {
        // The object is built locally and swapped in only on success, so on error v keeps its old
        // content and the partial object is freed.
        JsonValue obj(JsonValue::type_object);
        JsonObject& members = *obj.m_value.object;
        for (;;) {
          if (!next_token()) break;
          if (m_token.m_type == JsonToken::json_token_object_end) break;
          if (m_token.m_type != JsonToken::json_token_object_key) {
            set_error(JsonText::EXPECTED_OBJECT_END_OR_KEY);
            return;
          }
          // The key is built in its node; a repeated key finds its member.
          JsonObject::iterator it = members.emplace_hint(
              members.end(), std::piecewise_construct,
              std::forward_as_tuple(m_token.m_token_data, m_token.m_token_size),
              std::forward_as_tuple());
          // For a repeated key, the later value is read over the earlier one, so {"a":1,"a":2}
          // yields a:2.
          read_value(it->second, scratch);
        }
        if (error()) return;
        v.swap(obj);
        return;
      }
      case JsonToken::json_token_array_begin: {
        // Entries above mark belong to this array. Nested arrays trim back to their own mark
        // before returning. For [1,[2,3],4], the outer array pushes 1 and a slot, the inner array
        // pushes 2 and 3 and takes them, and the outer array then pushes 4 and takes three
        // entries.
        const size_t mark = scratch.size();
        while (seek_to_next_array_element()) {
          scratch.push_back(new JsonValue());
          read_value(*scratch.back(), scratch);
          if (error()) break;
        }
        if (error()) {
          // On error, this array's partial elements are freed and the stack drops back to where it
          // stood.
          for (size_t i = mark; i < scratch.size(); ++i) delete scratch[i];
          scratch.resize(mark);
          return;
        }
        JsonValue arr;
        arr.m_value.array =
            new JsonArray(scratch.begin() + static_cast<std::ptrdiff_t>(mark), scratch.end());
        arr.m_type = JsonValue::type_array;
        // The new array now owns the pointers, so the entries are dropped from the stack without
        // being deleted.
        scratch.resize(mark);
        v.swap(arr);
        return;
      }
      default:
        // Any other token, such as a closing bracket where a value should be, is an error.
        set_error(JsonText::UNEXPECTED_TOKEN_TYPE);
        return;
    }
  }
}

namespace {
// The element stack is kept by the thread between documents, so reading
// does not regrow it (and free its old blocks) every time; one that grew
// beyond kKeptScratch entries is given back.
const size_t kKeptScratch = size_t{1} << 16;
thread_local std::vector<JsonValue*> t_scratch;
// Set while a read on this thread holds the shared stack.
thread_local bool t_scratch_busy = false;

// Elements still on the stack when reading ends (only when an allocation
// failed on the way) are freed, and the stack is handed back.
class ScratchLease {
 public:
  // The first lease on a thread takes the shared stack. A lease taken while it is busy uses a
  // private vector instead.
  ScratchLease() : m_owned(!t_scratch_busy) {
    if (m_owned) t_scratch_busy = true;
  }
  // Frees leftover elements. The shared stack is released when its capacity exceeds kKeptScratch
  // (65536 entries), and the busy flag is cleared.
  ~ScratchLease() {
    std::vector<JsonValue*>& s = stack();
    for (JsonValue* e : s) delete e;
    s.clear();
    if (!m_owned) return;
    if (t_scratch.capacity() > kKeptScratch) std::vector<JsonValue*>().swap(t_scratch);
    t_scratch_busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  std::vector<JsonValue*>& stack() { return m_owned ? t_scratch : m_own; }

 private:
  bool m_owned;
  std::vector<JsonValue*> m_own;
};
}  // namespace

// The lease hands the stack back even when an allocation throws during the read.
JsonReader& JsonReader::operator>>(JsonValue& v) {
  ScratchLease lease;
  read_value(v, lease.stack());
  return *this;
}

}  // namespace vorn
