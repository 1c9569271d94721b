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

namespace {
size_t pages_for(size_t compact_count, size_t shift) {
  return (compact_count + (size_t(1) << shift) - 1) >> shift;
}
}  // namespace

Optimizer::Optimizer() : m_fmap(&MD_FieldMap::instance()), m_field_count(0) {
  layout(pages_for(m_fmap->compact_count(), PAGE_SHIFT));
}

// A directory of `directory` entries, all pointing at the zero page, and no
// page in use.
void Optimizer::layout(size_t directory) {
  const size_t zero_page = 2 + directory;
  m_vOffsets.assign(zero_page + PAGE_SLOTS, 0);
  m_vOffsets[0] = directory;
  m_vOffsets[1] = zero_page + PAGE_SLOTS;
  std::fill(m_vOffsets.begin() + 2, m_vOffsets.begin() + std::ptrdiff_t(zero_page), zero_page);
}

// Takes the room of a page given up earlier when there is one.
size_t Optimizer::add_page(size_t page) {
  const size_t owner = m_vOffsets[1];
  if (owner + 1 + PAGE_SLOTS > m_vOffsets.size()) {
    m_vOffsets.resize(owner + 1 + PAGE_SLOTS);
  }
  size_t* v = m_vOffsets.data();
  v[owner] = page;
  std::fill(v + owner + 1, v + owner + 1 + PAGE_SLOTS, size_t(0));
  v[1] = owner + 1 + PAGE_SLOTS;
  v[2 + page] = owner + 1;
  return owner + 1;
}

// Copies the pages in use of `from` (of a directory no larger than this
// one's) into this index.
void Optimizer::copy_pages(const std::vector<size_t>& from) {
  for (size_t owner = 2 + from[0] + PAGE_SLOTS; owner < from[1]; owner += 1 + PAGE_SLOTS) {
    const size_t start = add_page(from[owner]);
    std::copy(from.begin() + std::ptrdiff_t(owner + 1),
              from.begin() + std::ptrdiff_t(owner + 1 + PAGE_SLOTS),
              m_vOffsets.begin() + std::ptrdiff_t(start));
  }
}

// Rebuilds with a larger directory, keeping every slot: the pages stand
// behind the directory, so they move.
void Optimizer::grow_directory(size_t directory) {
  std::vector<size_t> old;
  old.swap(m_vOffsets);
  layout(directory);
  copy_pages(old);
}

void Optimizer::bind(const MD_FieldMap& fmap) {
  m_fmap = &fmap;
  const size_t directory = pages_for(fmap.compact_count(), PAGE_SHIFT);
  if (m_vOffsets.empty()) {
    layout(directory);
  } else if (m_vOffsets[0] < directory) {
    grow_directory(directory);
  }
}

// A compact id beyond the directory (the dictionary grew since the index was
// made): the directory grows to hold it.
bool Optimizer::set_new_slot(FIELDS::CompactID c, size_t offset) {
  grow_directory((size_t(c) >> PAGE_SHIFT) + 1);
  return set_slot(c, offset);
}

size_t Optimizer::page_for(FIELDS::CompactID c) {
  const size_t page = size_t(c) >> PAGE_SHIFT;
  if (page >= m_vOffsets[0]) grow_directory(page + 1);
  const size_t start = m_vOffsets[2 + page];
  return start == 2 + m_vOffsets[0] ? add_page(page) : start;
}

// The slot of `c` when its page is in use, else null.
size_t* Optimizer::slot_of(FIELDS::CompactID c) {
  const size_t page = size_t(c) >> PAGE_SHIFT;
  if (page >= m_vOffsets[0]) return nullptr;
  const size_t start = m_vOffsets[2 + page];
  if (start == 2 + m_vOffsets[0]) return nullptr;
  return &m_vOffsets[start + (c & PAGE_MASK)];
}

// Kept for the exported interface; nothing fills m_seen any more.
void Optimizer::compact_seen() {
  std::sort(m_seen.begin(), m_seen.end());
  m_seen.erase(std::unique(m_seen.begin(), m_seen.end()), m_seen.end());
  m_seen.erase(
      std::remove_if(m_seen.begin(), m_seen.end(), [this](uint16_t c) { return at(c) == 0; }),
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
  if (s == nullptr) return;
  size_t* slot = slot_of(s->compact);
  if (slot != nullptr && *slot != 0) {
    *slot = 0;
    --m_field_count;
  }
}

// Every page in use names its directory entry, so the pages are dropped
// without looking at the ids: the cost follows the fields set, not the
// dictionary.
void Optimizer::clear() {
  size_t* v = m_vOffsets.data();
  const size_t zero_page = 2 + v[0];
  for (size_t owner = zero_page + PAGE_SLOTS; owner < v[1]; owner += 1 + PAGE_SLOTS)
    v[2 + v[owner]] = zero_page;
  v[1] = zero_page + PAGE_SLOTS;
  m_seen.clear();
  m_field_count = 0;
}

Optimizer& Optimizer::operator=(const Optimizer& src) {
  if (this == &src) return *this;
  clear();
  m_fmap = src.m_fmap;
  if (m_vOffsets[0] < src.m_vOffsets[0]) layout(src.m_vOffsets[0]);
  copy_pages(src.m_vOffsets);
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
