// Message buffer, offset index and the default pools.
#include <MD/MD_Storage.h>

#include <algorithm>
#include <cstdint>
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
  // Offsets and getSize() are 32-bit: a message stays below 4 GiB.
  if (n > UINT32_MAX) throw std::bad_alloc();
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

namespace {
// A new index has room for 16 fields; a table holds at most a quarter of its
// capacity, which keeps nearly every lookup at its first entry.
const size_t kMinCapacity = 64;
const size_t kLoadDivisor = 4;
// A table larger than this is sized anew when the index is cleared while
// holding far fewer fields than it has room for, so a pooled index does not
// keep the room of the largest message it ever held.
const size_t kKeepCapacity = 1024;
}  // namespace

Optimizer::Optimizer()
    : m_fmap(&MD_FieldMap::instance()),
      m_table(nullptr),
      m_mask(0),
      m_shift(32),
      m_limit(0),
      m_field_count(0) {
  allocate(kMinCapacity);
}

Optimizer::Optimizer(const Optimizer& src) : Optimizer() { *this = src; }

Optimizer::~Optimizer() { delete[] m_table; }

void Optimizer::allocate(size_t capacity) {
  Entry* t = new Entry[capacity]();
  delete[] m_table;
  m_table = t;
  m_mask = capacity - 1;
  m_shift = 32;
  for (size_t c = capacity; c > 1; c >>= 1) --m_shift;
  m_limit = capacity / kLoadDivisor;
  m_field_count = 0;
}

void Optimizer::bind(const MD_FieldMap& fmap) { m_fmap = &fmap; }

// Doubles the table and puts every entry in its place in the new one. The
// old table stays in use until the new one exists.
void Optimizer::grow() {
  Entry* old = m_table;
  const size_t old_capacity = m_mask + 1;
  const size_t count = m_field_count;
  m_table = new Entry[old_capacity * 2]();
  m_mask = old_capacity * 2 - 1;
  --m_shift;
  m_limit = (m_mask + 1) / kLoadDivisor;
  for (size_t k = 0; k < old_capacity; ++k) {
    if (old[k].offset == 0) continue;
    size_t h = home(old[k].id, m_shift);
    while (m_table[h].offset != 0) h = (h + 1) & m_mask;
    m_table[h] = old[k];
  }
  m_field_count = count;
  delete[] old;
}

bool Optimizer::set_checked(FIELDS::FieldID id, const DATATYPES::TypeID* type, size_t offset) {
  const MD_FieldMap::Slot* s = m_fmap->slot(id);
  if (s == nullptr || (type != nullptr && s->type != *type)) return false;
  if (offset > UINT32_MAX) return false;
  if (offset == 0) {
    erase(id);
    return true;
  }
  insert(id, s->type, s->width1, uint32_t(offset));
  return true;
}

bool Optimizer::set(FIELDS::FieldID id, size_t offset) { return set_checked(id, nullptr, offset); }

bool Optimizer::set(FIELDS::FieldID id, DATATYPES::TypeID type, size_t offset) {
  return set_checked(id, &type, offset);
}

// Linear probing without markers: the entries after the erased one that
// would no longer be reached from their home position move back into the gap.
void Optimizer::erase(FIELDS::FieldID id) {
  const Entry* e = find(id);
  if (e == nullptr) return;
  size_t gap = size_t(e - m_table);
  for (size_t j = (gap + 1) & m_mask; m_table[j].offset != 0; j = (j + 1) & m_mask) {
    const size_t h = home(m_table[j].id, m_shift);
    // Entry j stays when its home lies cyclically in (gap, j].
    const bool stays = gap <= j ? (gap < h && h <= j) : (gap < h || h <= j);
    if (stays) continue;
    m_table[gap] = m_table[j];
    gap = j;
  }
  m_table[gap] = Entry{0, 0, 0, 0};
  --m_field_count;
}

void Optimizer::clear() {
  const size_t capacity = m_mask + 1;
  if (capacity > kKeepCapacity && capacity / 4 > m_field_count * kLoadDivisor) {
    // Far larger than the fields it held: sized anew for that many, so a
    // stream of large messages keeps its room and a single one does not.
    size_t fit = kMinCapacity;
    while (fit < m_field_count * kLoadDivisor) fit *= 2;
    allocate(fit);
    return;
  }
  if (m_field_count != 0) std::memset(static_cast<void*>(m_table), 0, (m_mask + 1) * sizeof(Entry));
  m_field_count = 0;
}

Optimizer& Optimizer::operator=(const Optimizer& src) {
  if (this == &src) return *this;
  m_fmap = src.m_fmap;
  if (m_mask != src.m_mask) {
    allocate(src.m_mask + 1);
  }
  std::memcpy(static_cast<void*>(m_table), src.m_table, (src.m_mask + 1) * sizeof(Entry));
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
