// Storage behind every MD_Message: the byte buffer of the encoded message
// (MsgData), the offset index that finds a field by id in constant time
// (Optimizer), and the pools that recycle both (ReusableContainer) with the
// owning handle a message holds (ReusableContainerWrapper). The data path
// creates pools of its own and passes them in an MD_Message::Allocator.
#pragma once

#include <MD/MD_FieldMap.h>
#include <vorn/Export.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace MD {

class QRVQD_API MsgData {
 public:
  typedef char value_type;
  typedef size_t size_type;
  typedef char* iterator;
  typedef const char* const_iterator;
  enum { BLOCK_SIZE = 1024, BLOCK_MASK = 1023 };

  MsgData() : m_buffer(nullptr), m_capacity(0), m_size(0) {}
  MsgData(const MsgData& other);
  MsgData& operator=(const MsgData& other);
  ~MsgData();

  void clear() { m_size = 0; }
  // Grows to `n` rounded up to whole blocks; never shrinks. Throws
  // std::bad_alloc when the memory cannot be had, and for 4 GiB or more:
  // offsets and message sizes are 32-bit.
  void reserve(size_type n);
  void resize(size_type n) {
    reserve(n);
    m_size = n;
  }
  iterator begin() { return m_buffer; }
  iterator end() { return m_buffer + m_size; }
  const_iterator begin() const { return m_buffer; }
  const_iterator end() const { return m_buffer + m_size; }
  size_type size() const { return m_size; }
  size_type capacity() const { return m_capacity; }
  bool empty() const { return m_size == 0; }
  void swap(MsgData& other);
  void erase(iterator first, iterator last);

 private:
  char* m_buffer;
  size_t m_capacity;
  size_t m_size;
};

// Offset of each present field by field id; 0 = absent (no field starts at
// offset 0, where every encoding keeps its header). An open-addressing table
// sized by the fields it holds, not by the dictionary: a pooled index of a
// 30-field message takes about 1 KB. Each entry also keeps the dictionary
// type and width the field was accepted with, so a read needs no second
// lookup in the dictionary.
class QRVQD_API Optimizer {
 public:
  // One indexed field; `offset` 0 marks a free entry.
  struct Entry {
    FIELDS::FieldID id;
    DATATYPES::TypeID type;
    uint8_t width1;  // the type's fixed width + 1, 1 for a type without one
    uint32_t offset;
  };

  Optimizer();
  Optimizer(const Optimizer& src);
  ~Optimizer();

  // Points the index at the dictionary a message uses.
  void bind(const MD_FieldMap& fmap);

  bool set(FIELDS::FieldID id, size_t offset);
  bool set(FIELDS::FieldID id, DATATYPES::TypeID type, size_t offset);
  size_t get(FIELDS::FieldID id) const {
    const Entry* e = find(id);
    return e == nullptr ? 0 : e->offset;
  }
  void erase(FIELDS::FieldID id);
  void clear();
  Optimizer& operator=(const Optimizer& src);
  size_t get_field_count() const { return m_field_count; }

  // The entry of `id`, or null when the field is absent.
  const Entry* find(FIELDS::FieldID id) const {
    const Entry* t = m_table;
    for (size_t h = home(id, m_shift);; h = (h + 1) & m_mask) {
      const Entry& e = t[h];
      if (e.offset == 0) return nullptr;
      if (e.id == id) return &e;
    }
  }

 private:
  friend class MD_Message;

  // Where the search for `id` starts (Fibonacci hashing: the top bits of the
  // product): ids close together, as a message's usually are, land apart.
  static size_t home(FIELDS::FieldID id, unsigned shift) {
    return size_t((uint32_t(id) * 0x9E3779B1u) >> shift);
  }
  // Records `id` at `offset` in `table`; true when the id was not there yet.
  static bool put(Entry* table, size_t mask, unsigned shift, FIELDS::FieldID id,
                  DATATYPES::TypeID type, uint8_t width1, uint32_t offset) {
    for (size_t h = home(id, shift);; h = (h + 1) & mask) {
      Entry& e = table[h];
      if (e.offset == 0) {
        e = Entry{id, type, width1, offset};
        return true;
      }
      if (e.id == id) {
        e = Entry{id, type, width1, offset};
        return false;
      }
    }
  }
  // Records a field the dictionary accepted with `type` and `width1`.
  void insert(FIELDS::FieldID id, DATATYPES::TypeID type, uint8_t width1, uint32_t offset) {
    if (m_field_count >= m_limit) grow();
    m_field_count += put(m_table, m_mask, m_shift, id, type, width1, offset);
  }
  bool set_checked(FIELDS::FieldID id, const DATATYPES::TypeID* type, size_t offset);
  void allocate(size_t capacity);
  void grow();

  const MD_FieldMap* m_fmap;
  Entry* m_table;
  size_t m_mask;     // capacity - 1; the capacity is a power of two
  unsigned m_shift;  // 32 - log2(capacity)
  size_t m_limit;    // fields held before the table doubles
  size_t m_field_count;
};

// A pool: a bounded last-in-first-out free list. Its top object sits in an
// atomic slot, so the common cycle of the data path (take one buffer and one
// index, give them back, take them again) is one atomic exchange each way;
// only the objects below the top live in the mutex-guarded list.
template <class T>
class ReusableContainer {
 public:
  // Free objects kept at most; more given back are deleted.
  static constexpr size_t DEFAULT_MAX_FREE = 1024;

  explicit ReusableContainer(size_t uiCapacity)
      : m_max_free(uiCapacity > DEFAULT_MAX_FREE ? uiCapacity : DEFAULT_MAX_FREE) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_vFreeList.reserve(uiCapacity);
  }
  ~ReusableContainer() {
    delete m_top.exchange(nullptr, std::memory_order_acq_rel);
    std::lock_guard<std::mutex> lock(m_lock);
    while (!m_vFreeList.empty()) {
      delete m_vFreeList.back();
      m_vFreeList.pop_back();
    }
  }
  ReusableContainer(const ReusableContainer&) = delete;
  ReusableContainer& operator=(const ReusableContainer&) = delete;

  T* get() {
    bool reused;
    return get(reused);
  }
  T* get(bool& reused) {
    reused = true;
    T* t = m_top.exchange(nullptr, std::memory_order_acq_rel);
    if (t != nullptr) return t;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (!m_vFreeList.empty()) {
        t = m_vFreeList.back();
        m_vFreeList.pop_back();
        return t;
      }
    }
    reused = false;
    return new T();
  }
  void giveBack(T* t) {
    if (t == nullptr) return;
    // The newest object becomes the top; the one it displaces goes below.
    T* below = m_top.exchange(t, std::memory_order_acq_rel);
    if (below == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_vFreeList.size() + 1 < m_max_free) {
        m_vFreeList.push_back(below);
        return;
      }
    }
    delete below;
  }
  size_t free_count() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_vFreeList.size() + (m_top.load(std::memory_order_acquire) != nullptr ? 1 : 0);
  }
  size_t max_free() const { return m_max_free; }

 private:
  std::atomic<T*> m_top{nullptr};
  mutable std::mutex m_lock;
  std::vector<T*> m_vFreeList;
  const size_t m_max_free;
};

// The process-wide default pools. They are never destroyed, so messages that
// outlive static destruction at exit still have a pool to return to.
QRVQD_API ReusableContainer<MsgData>& default_data_pool();
QRVQD_API ReusableContainer<Optimizer>& default_offsets_pool();

template <class T>
ReusableContainer<T>& default_pool();
template <>
inline ReusableContainer<MsgData>& default_pool<MsgData>() {
  return default_data_pool();
}
template <>
inline ReusableContainer<Optimizer>& default_pool<Optimizer>() {
  return default_offsets_pool();
}

// Owning handle of one pooled object; gives it back to the pool it came from.
template <class T>
class ReusableContainerWrapper {
 public:
  ReusableContainerWrapper(bool bInitialize, std::shared_ptr<ReusableContainer<T>> container)
      : m_pT(nullptr), m_container(std::move(container)) {
    if (bInitialize) set();
  }
  ~ReusableContainerWrapper() { unset(); }

  void set() {
    if (m_pT == nullptr) m_pT = rcInstance().get();
  }
  void unset() {
    if (m_pT != nullptr) {
      rcInstance().giveBack(m_pT);
      m_pT = nullptr;
    }
  }
  T* get() const { return m_pT; }
  T& operator*() const { return *m_pT; }
  T* operator->() const { return m_pT; }
  bool operator!() const { return m_pT == nullptr; }
  void swap(ReusableContainerWrapper& other) {
    std::swap(m_pT, other.m_pT);
    m_container.swap(other.m_container);
  }
  const std::shared_ptr<ReusableContainer<T>>& container() const { return m_container; }

 private:
  ReusableContainerWrapper(const ReusableContainerWrapper&);
  ReusableContainerWrapper& operator=(const ReusableContainerWrapper&);

  ReusableContainer<T>& rcInstance() const {
    return m_container ? *m_container : default_pool<T>();
  }

  T* m_pT;
  std::shared_ptr<ReusableContainer<T>> m_container;
};

template <class FieldType>
struct FieldOffsetPair {
  FieldType field;
  size_t offset;
  bool operator>(const FieldOffsetPair& o) const { return offset > o.offset; }
};

}  // namespace MD
