// Message buffer, offset index and the default pools.
#include <MD/MD_Storage.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace MD {

MsgData::MsgData(const MsgData& other) : MsgData() { *this = other; }

MsgData& MsgData::operator=(const MsgData& other) {
  if (this == &other) return *this;
  m_size = 0;
  reserve(other.m_size);
  if (other.m_size) std::memcpy(m_buffer, other.m_buffer, other.m_size);
  m_size = other.m_size;
  return *this;
}

MsgData::~MsgData() { std::free(m_buffer); }

void MsgData::reserve(size_type n) {
  if (n <= m_capacity) return;
  const size_type cap = (n + BLOCK_MASK) & ~size_type(BLOCK_MASK);
  if (cap < n) throw std::bad_alloc();
  char* p = static_cast<char*>(std::realloc(m_buffer, cap));
  if (p == nullptr) throw std::bad_alloc();
  m_buffer = p;
  m_capacity = cap;
}

void MsgData::swap(MsgData& other) {
  std::swap(m_buffer, other.m_buffer);
  std::swap(m_capacity, other.m_capacity);
  std::swap(m_size, other.m_size);
}

void MsgData::erase(iterator first, iterator last) {
  if (first >= last) return;
  const size_t tail = size_t(end() - last);
  std::memmove(first, last, tail);
  m_size -= size_t(last - first);
}

// ---------------------------------------------------------------------------

Optimizer::Optimizer() : m_fmap(&MD_FieldMap::instance()), m_field_count(0) {
  m_vOffsets.assign(m_fmap->compact_count(), 0);
}

void Optimizer::bind(const MD_FieldMap& fmap) {
  m_fmap = &fmap;
  if (m_vOffsets.size() < fmap.compact_count()) m_vOffsets.resize(fmap.compact_count(), 0);
}

// A compact id beyond the index's slots (the dictionary grew since it was
// made): the slots grow to hold it.
bool Optimizer::set_new_slot(FIELDS::CompactID c, size_t offset) {
  m_vOffsets.resize(size_t(c) + 1, 0);
  return set_slot(c, offset);
}

void Optimizer::compact_seen() {
  std::sort(m_seen.begin(), m_seen.end());
  m_seen.erase(std::unique(m_seen.begin(), m_seen.end()), m_seen.end());
  m_seen.erase(
      std::remove_if(m_seen.begin(), m_seen.end(),
                     [this](uint16_t c) { return c >= m_vOffsets.size() || m_vOffsets[c] == 0; }),
      m_seen.end());
}

bool Optimizer::set(FIELDS::FieldID id, size_t offset) {
  const MD_FieldMap::Slot* s = m_fmap->slot(id);
  if (s == nullptr) return false;
  return set_slot(s->compact, offset);
}

bool Optimizer::set(FIELDS::FieldID id, DATATYPES::TypeID type, size_t offset) {
  const MD_FieldMap::Slot* s = m_fmap->slot(id);
  if (s == nullptr || s->type != type) return false;
  return set_slot(s->compact, offset);
}

void Optimizer::erase(FIELDS::FieldID id) {
  const MD_FieldMap::Slot* s = m_fmap->slot(id);
  if (s == nullptr || s->compact >= m_vOffsets.size()) return;
  size_t& slot = m_vOffsets[s->compact];
  if (slot != 0) {
    slot = 0;
    --m_field_count;
  }
}

void Optimizer::clear() {
  for (uint16_t c : m_seen)
    if (c < m_vOffsets.size()) m_vOffsets[c] = 0;
  m_seen.clear();
  m_field_count = 0;
}

Optimizer& Optimizer::operator=(const Optimizer& src) {
  if (this == &src) return *this;
  clear();
  m_fmap = src.m_fmap;
  if (m_vOffsets.size() < src.m_vOffsets.size()) m_vOffsets.resize(src.m_vOffsets.size(), 0);
  for (uint16_t c : src.m_seen) m_vOffsets[c] = src.m_vOffsets[c];
  m_seen = src.m_seen;
  m_field_count = src.m_field_count;
  return *this;
}

// ---------------------------------------------------------------------------

ReusableContainer<MsgData>& default_data_pool() {
  static ReusableContainer<MsgData>* pool = new ReusableContainer<MsgData>(1);
  return *pool;
}

ReusableContainer<Optimizer>& default_offsets_pool() {
  static ReusableContainer<Optimizer>* pool = new ReusableContainer<Optimizer>(1);
  return *pool;
}

}  // namespace MD
