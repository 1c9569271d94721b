// Reading and writing of bound records.
#include <vorn/JsonSerializable.h>

#include <vorn/JsonStreams.h>
#include <vorn/JsonValue.h>

#include "json/json_detail.h"

namespace vorn {

using namespace json_detail;

// Each binder is cloned so that the copy owns binders of its own, since the destructor deletes
// every binder it holds. The key offset is copied as is because set_key measures it from the start
// of whichever object uses it.
JsonSerializable::JsonSerializable(const JsonSerializable& o) : m_key_offset(o.m_key_offset) {
  for (const auto& b : o.m_binders) m_binders.emplace(b.first, b.second->clone());
}

JsonSerializable::~JsonSerializable() {
  for (auto& b : m_binders) delete b.second;
}

// Storing under a name that is already bound deletes the binder it replaces. A new name gets an
// empty slot from operator[], and deleting an empty slot does nothing.
void JsonSerializable::store(const JsonString& name, binder* b) {
  binder*& slot = m_binders[name];
  delete slot;
  slot = b;
}

JsonSerializable& JsonSerializable::bind_parent_key(JsonString& field) {
  m_key_offset = offset_of(&field);
  return *this;
}

// A negative offset means no parent key field was bound, so the key is dropped.
void JsonSerializable::set_key(const JsonString& k) {
  if (m_key_offset < 0) return;
  *reinterpret_cast<JsonString*>(reinterpret_cast<char*>(this) + m_key_offset) = k;
}

// Members are written in the binder map's iteration order, and each binder writes the value that
// follows its key.
JsonWriter& JsonWriter::operator<<(const JsonSerializable& o) {
  object_begin();
  for (const auto& b : o.m_binders) {
    key(b.first);
    b.second->serialize(&o, *this);
  }
  object_end();
  return *this;
}

JsonReader& JsonReader::operator>>(JsonSerializable& o) {
  next_token();
  if (m_token.m_type == JsonToken::json_token_object_begin) {
    // Reading stops at the closing brace or when tokens run out. A token that is not a key records
    // an error, and reading goes on with the next token.
    while (next_token() && m_token.m_type != JsonToken::json_token_object_end) {
      if (m_token.m_type != JsonToken::json_token_object_key) {
        set_error(JsonText::EXPECTED_OBJECT_END_OR_KEY_RECORD);
        continue;
      }
      // The token text lives only until the next token is read.
      const JsonString key(m_token.m_token_data, m_token.m_token_size);
      auto it = o.m_binders.find(key);
      if (it != o.m_binders.end()) {
        it->second->deserialize(&o, *this, key);
      } else {
        JsonValue skipped;
        *this >> skipped;
      }
    }
  } else if (m_token.m_type == JsonToken::json_token_null) {
    // Every member reads a null of its own: strings get the text null,
    // numbers 0, containers are emptied, nested records likewise.
    for (const auto& b : o.m_binders) {
      // Each binder gets a fresh reader, because reading uses up the single null token.
      JsonMemoryReader null_reader("null", 4);
      b.second->deserialize(&o, null_reader, JsonString());
    }
  } else {
    set_error(JsonText::EXPECTED_OBJECT_BEGIN);
  }
  return *this;
}

namespace json_binding {

// Returns true for an opening brace or a null, with *is_null telling which. Any other token sets
// an error and returns false.
bool read_map_begin(JsonReader& r, bool* is_null) {
  r.next_token();
  const JsonToken::Type t = r.current_token()->type();
  if (t == JsonToken::json_token_object_begin || t == JsonToken::json_token_null) {
    *is_null = t == JsonToken::json_token_null;
    return true;
  }
  r.set_error(JsonText::EXPECTED_OBJECT_BEGIN);
  return false;
}

// Returns false at the end of input or at a closing brace, and also after a non-key token, which
// records an error. Otherwise the key text is copied out before the next token overwrites it.
bool read_map_next_key(JsonReader& r, JsonString* key) {
  if (!r.next_token()) return false;
  const JsonToken* t = r.current_token();
  if (t->type() == JsonToken::json_token_object_end) return false;
  if (t->type() != JsonToken::json_token_object_key) {
    r.set_error(JsonText::EXPECTED_OBJECT_END_OR_KEY_MAP);
    return false;
  }
  key->assign(t->data(), t->size());
  return true;
}

}  // namespace json_binding
}  // namespace vorn
