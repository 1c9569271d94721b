// Member templates of MD_Message shared by the three encodings: building the
// offset index from received bytes (optimize) and removing a list of fields
// in one pass (bulkErase). Included only by the encodings' sources, each of
// which instantiates them with its own field cursor.
#pragma once

#include <MD/MD_Message.h>

#include "MD_Codec.h"
#include "MD_Diagnostic.h"
#include "MD_Texts.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <iostream>
#include <string>

namespace MD {

// How the shared routines walk one encoding's fields without going through
// the cursor's out-of-line members, given the dictionary type of the field's
// id (RAW when the dictionary lacks it). Each encoding specialises it:
//   static FieldID id(const char* p) -- the id (2 bytes are there);
//   static size_t extent(const char* p, const char* end, TypeID dict_type,
//       unsigned width) -- bytes the field spans, 0 when it would run past
//       `end`; `width` is the fixed width of the dictionary type;
//   static bool accepts(const char* p, TypeID dict_type) -- whether the index
//       takes a field whose id the dictionary knows.
template <class Field>
struct FieldLayout;

// A field cursor offers, besides the members the encodings use:
//   size_t checked_extent(const char* end) const  -- bytes the field spans, or 0
//       when its header or its value would run past `end`;
//   void describe(const char* end, FieldID&, TypeID&, size_t&) const -- what a
//       report shows, reading nothing past `end`;
//   static const bool drop_rest_on_reject -- whether a rejected field leaves
//       the bytes after it unreadable (no self-describing length).
// The report of one field the index refused, while `printnum` allows.
template <class Field>
__attribute__((noinline)) void MD_Message::reportBadField(const char* i, const char* end,
                                                          std::atomic<int>& printnum) const {
  if (printnum.load(std::memory_order_relaxed) > 100) return;
  FieldID id;
  TypeID type;
  size_t size;
  Field(const_cast<char*>(i)).describe(end, id, type, size);
  Diagnostic() << TEXT::BAD_FIELD << std::endl;
  printError(id, type, size);
  printnum.fetch_add(1, std::memory_order_relaxed);
}

// What is left of a message after its refused fields were cut.
inline __attribute__((noinline)) void MD_Message::reportRemainder(
    const std::atomic<int>& printnum) const {
  if (printnum.load(std::memory_order_relaxed) > 100) return;
  Diagnostic() << TEXT::REMAINDER << std::endl << "  " << *this << std::endl;
}

// The common case of optimize: fields the dictionary accepts, one after the
// other, while the index's table has room. Nothing moves. Returns where it
// stopped: at `end`, at a field it does not accept, or where `room` ran out.
template <class Field>
inline char* MD_Message::indexRun(char* i, const char* end, const char* begin,
                                  const MD_FieldMap::Slot* slots, size_t slot_count,
                                  Optimizer::Entry* table, unsigned shift, size_t& room) {
  typedef FieldLayout<Field> Layout;
  size_t left = room;
  while (left != 0 && end - i >= 2) {
    const FieldID id = Layout::id(i);
    if (id >= slot_count) break;
    const MD_FieldMap::Slot s = slots[id];
    if (s.width1 == 0) break;
    const size_t extent = Layout::extent(i, end, s.type, s.width1 - 1u);
    if (extent == 0 || !Layout::accepts(i, s.type)) break;
    const uint32_t offset = static_cast<uint32_t>(i - begin);
    for (size_t h = Optimizer::home(id, shift);; h = (h + 1) & ((size_t(1) << (32 - shift)) - 1)) {
      Optimizer::Entry& e = table[h];
      if (__builtin_expect(e.offset == 0, 1)) {
        e = Optimizer::Entry{id, s.type, s.width1, offset};
        --left;
        break;
      }
      if (e.id == id) {
        // The later of two copies of an id is the one indexed; an entry made
        // before a reload takes the type the dictionary gives the id now.
        e = Optimizer::Entry{id, s.type, s.width1, offset};
        break;
      }
    }
    i += extent;
  }
  room = left;
  return i;
}

template <class Field>
void MD_Message::optimize(char* i) {
  static std::atomic<int> printnum{0};
  bool print_msg = false;
  MsgData& data = *m_data;
  // Accepted fields are moved down over the bytes of the fields cut before
  // them as the walk goes, so a frame is cut in one pass however many of its
  // fields are rejected. `w` is where the next accepted field belongs.
  char* w = i;
  char* const end = data.end();
  char* const begin = data.begin();
  Optimizer& index = *m_pOffsets;
  typedef FieldLayout<Field> Layout;
  // Nothing below changes the dictionary: kept in registers across the walk.
  const MD_FieldMap::Slot* const slots = fmap.m_slots.data();
  const size_t slot_count = fmap.m_slots.size();
  while (i < end) {
    if (w == i) {
      size_t room = index.m_limit - index.m_field_count;
      i = indexRun<Field>(i, end, begin, slots, slot_count, index.m_table, index.m_shift, room);
      index.m_field_count = index.m_limit - room;
      w = i;
      if (i >= end) break;
      if (room == 0) {
        index.grow();
        continue;
      }
    }
    // One dictionary lookup per field serves the extent, the check and the entry.
    const MD_FieldMap::Slot* s = nullptr;
    FieldID id = 0;
    if (end - i >= 2) {
      id = Layout::id(i);
      if (id < slot_count && slots[id].width1 != 0) s = &slots[id];
    }
    const size_t extent =
        s != nullptr ? Layout::extent(i, end, s->type, s->width1 - 1u)
                     : Layout::extent(i, end, DATATYPES::RAW, DATATYPES::length[DATATYPES::RAW]);
    if (extent != 0 && s != nullptr && Layout::accepts(i, s->type)) {
      index.insert(id, s->type, s->width1, static_cast<uint32_t>(w - begin));
      if (w != i) std::memmove(w, i, extent);
      w += extent;
      i += extent;
      continue;
    }
    reportBadField<Field>(i, end, printnum);
    // A field that runs past the end is cut to the end; so is everything
    // after a rejected field whose length cannot be known without its type.
    i = (extent == 0 || Field::drop_rest_on_reject) ? end : i + extent;
    print_msg = true;
  }
  if (w != end) data.resize(static_cast<size_t>(w - data.begin()));
  if (print_msg) reportRemainder(printnum);
}

template <class Field, class Iter>
bool MD_Message::bulkErase(Iter first, Iter last, size_t num_fields) {
  if (first == last || num_fields == 0) return true;
  if (empty()) return false;
  std::vector<FieldOffsetPair<Field>> field_offset;
  field_offset.reserve(num_fields);
  for (Iter it = first; it != last; ++it) {
    const size_t off = m_pOffsets->get(*it);
    if (off != 0) field_offset.push_back(FieldOffsetPair<Field>{Field(m_data->begin() + off), off});
  }
  if (field_offset.empty()) return false;
  std::sort(field_offset.begin(), field_offset.end(), std::greater<FieldOffsetPair<Field>>());

  const size_t n = field_offset.size();
  size_t k = 0;
  while (k < n) {
    // A run of adjacent fields, highest first, removed with one move.
    const size_t run_end =
        field_offset[k].offset + field_offset[k].field.checked_extent(m_data->end());
    size_t run_start = field_offset[k].offset;
    m_pOffsets->erase(field_offset[k].field.id());
    size_t j = k + 1;
    while (j < n && field_offset[j].offset == run_start) ++j;  // the same id listed again
    while (j < n && field_offset[j].offset + field_offset[j].field.checked_extent(m_data->end()) ==
                        run_start) {
      run_start = field_offset[j].offset;
      m_pOffsets->erase(field_offset[j].field.id());
      ++j;
      while (j < n && field_offset[j].offset == run_start) ++j;
    }
    m_data->erase(m_data->begin() + run_start, m_data->begin() + run_end);
    k = j;
  }
  optimize<Field>(m_data->begin() + field_offset.back().offset);
  return field_offset.size() == num_fields;
}

template <class Field>
bool MD_Message::replaceBytes(const uint8_t* data, uint32_t size, size_t data_start) {
  if (data == nullptr) return false;
  MsgData& d = *m_data;
  d.clear();
  m_pOffsets->clear();
  d.resize(size);
  if (size) std::memcpy(d.begin(), data, size);
  if (size > data_start) optimize<Field>(d.begin() + data_start);
  return true;
}

template <class Field>
void MD_Message::walkFieldIDs(std::back_insert_iterator<std::vector<uint16_t>> inserter,
                              size_t data_start) const {
  const MsgData& d = *m_data;
  size_t pos = data_start;
  while (pos < d.size()) {
    Field f(const_cast<char*>(d.begin()) + pos);
    const size_t ext = f.checked_extent(d.end());
    if (ext == 0) break;
    *inserter++ = f.id();
    pos += ext;
  }
}

template <class Field>
bool MD_Message::eraseField(FieldID id, size_t data_start) {
  MsgData& d = *m_data;
  if (d.size() <= data_start) return false;
  const size_t off = m_pOffsets->get(id);
  if (off == 0 || off >= d.size()) return false;
  Field f(d.begin() + off);
  size_t ext = f.checked_extent(d.end());
  if (ext == 0) ext = d.size() - off;
  d.erase(d.begin() + off, d.begin() + off + ext);
  m_pOffsets->erase(id);
  optimize<Field>(d.begin() + off);
  return true;
}

template <class Field>
char* MD_Message::boundedField(FieldID id) const {
  const size_t off = m_pOffsets->get(id);
  if (off == 0 || off >= m_data->size()) return nullptr;
  char* p = m_data->begin() + off;
  return Field(p).checked_extent(m_data->end()) == 0 ? nullptr : p;
}

template <class Field>
const uint8_t* MD_Message::selfTypedDataPtr(FieldID id, TypeID& type, int& size) const {
  char* p = boundedField<Field>(id);
  if (p == nullptr) return nullptr;
  Field f(p);
  type = f.type();
  size = int(f.size());
  return reinterpret_cast<const uint8_t*>(f.data_ptr());
}

// Adding and updating a field: the same steps in every encoding. The Codec
// supplies the encoding's field cursor, layout and reports, all static:
//   typedef ... Field;
//   size_t length(const T&) -- data bytes the value takes on the wire;
//   size_t header(const T&) -- bytes of the field header before them;
//   void write(char* p, FieldID, const T&, size_t length) -- a whole field;
//   TypeID judged_type(const char* p, size_t extent, TypeID dict_type) --
//       the type an update of the stored field at `p` must match;
//   bool fits(const char* p, size_t extent, const T&) -- the stored field
//       can take the value in place; void overwrite(char* p, const T&);
//   void say(const char* text) -- writes the encoding's error line with
//       ADD_REFUSED or UPDATE_REFUSED; void say_invalid_value();
//   bool length_ok(FieldID, const T&, Err) -- the value's length fits the
//       encoding (reporting when not; `Err` is the diagnostic block);
//   static const bool recheck_before_move -- whether an update that moves
//       the field checks the dictionary again first.
template <class Codec, class T>
bool MD_Message::refuseAs(const char* text, FieldID id, TypeID type, const T& value) const {
  Codec::say(text);
  printError(id, type, Codec::length(value));
  return false;
}

template <class Codec, class T>
bool MD_Message::acceptableAs(FieldID id, const T& value) const {
  if (!codec::valid_value(value)) {
    Codec::say_invalid_value();
    printError(id, codec::Traits<T>::type, Codec::length(value));
    return false;
  }
  return Codec::length_ok(id, value,
                          [this](FieldID i, TypeID t, size_t n) { printError(i, t, n); });
}

template <class Codec, class T>
bool MD_Message::addAs(FieldID id, const T& value, bool only_if_absent) {
  const MD_FieldMap::Slot* s = fmap.slot(id);
  if (s == nullptr || s->type != codec::Traits<T>::type)
    return refuseAs<Codec>(Codec::ADD_REFUSED, id, codec::Traits<T>::type, value);
  // A type the dictionary refuses is reported even when the id is present;
  // an add of a present id is otherwise refused silently.
  if (only_if_absent && m_pOffsets->get(id) != 0) return false;
  if (!acceptableAs<Codec>(id, value)) return false;
  std::string tmp;
  appendAs<Codec>(id, codec::stable(value, *m_data, tmp));
  return true;
}

template <class Codec, class T>
void MD_Message::appendAs(FieldID id, const T& value) {
  MsgData& d = *m_data;
  const size_t len = Codec::length(value);
  const size_t total = Codec::header(value) + len;
  const size_t off = d.size();
  d.reserve(off + total);  // may throw; nothing has changed yet
  // The one dictionary lookup serves the check and the entry.
  const MD_FieldMap::Slot* s = fmap.slot(id);
  if (s != nullptr && s->type == codec::Traits<T>::type)
    m_pOffsets->insert(id, s->type, s->width1, static_cast<uint32_t>(off));
  d.resize(off + total);
  Codec::write(d.begin() + off, id, value, len);
}

template <class Codec, class T>
bool MD_Message::updateAs(FieldID id, const T& value) {
  typedef typename Codec::Field Field;
  const MD_FieldMap::Slot* s = fmap.slot(id);
  const size_t off = s != nullptr ? m_pOffsets->get(id) : 0;
  if (off == 0) return addAs<Codec>(id, value, false);
  MsgData& d = *m_data;
  char* p = d.begin() + off;
  const size_t ext =
      off < d.size() ? FieldLayout<Field>::extent(p, d.end(), s->type, s->width1 - 1u) : 0;
  const TypeID judged = Codec::judged_type(p, ext, s->type);
  if (judged != codec::Traits<T>::type)
    return refuseAs<Codec>(Codec::UPDATE_REFUSED, id, judged, value);
  // Validate before touching the field, so a refused update leaves it as it was.
  if (!acceptableAs<Codec>(id, value)) return false;
  std::string tmp;
  if (ext != 0 && Codec::fits(p, ext, value)) {
    Codec::overwrite(p, codec::stable(value, d, tmp));
    return true;
  }
  // Moving the field: make sure the new one will be accepted before the old
  // one is gone, so a refused update leaves the message as it was.
  if (Codec::recheck_before_move && s->type != codec::Traits<T>::type)
    return refuseAs<Codec>(Codec::ADD_REFUSED, id, codec::Traits<T>::type, value);
  const T kept = codec::stable(value, d, tmp);
  erase(id);
  appendAs<Codec>(id, kept);
  return true;
}

}  // namespace MD
