// vorn::DynBuffer: the framework's owned, growable byte buffer.
//
// Connections keep their read and write queues in it, HTTP bodies keep their
// content in it and the compression functions write into it. Bytes are
// appended at the tail (often in place, through reserve_write/commit_write)
// and consumed from the front; consuming from the front only moves a pointer,
// and bytes are moved back to the start of the allocation only when room is
// needed again. Every operation is inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <vorn/Export.h>

namespace vorn {

class QRVQD_API DynBuffer {
 public:
  explicit DynBuffer(size_t initial_capacity)
      : m_avail(initial_capacity),
        m_size(0),
        m_buff(new unsigned char[initial_capacity + 1]),
        m_data(m_buff) {}

  DynBuffer(const DynBuffer& other)
      : m_avail(other.capacity()),
        m_size(other.m_size),
        m_buff(new unsigned char[other.capacity() + 1]),
        m_data(m_buff) {
    if (m_size != 0) std::memcpy(m_data, other.m_data, m_size);
  }

  ~DynBuffer() { delete[] m_buff; }

  DynBuffer& operator=(const DynBuffer& other) {
    assign(other.data(), other.size());
    return *this;
  }

  void swap(DynBuffer& other) noexcept {
    std::swap(m_avail, other.m_avail);
    std::swap(m_size, other.m_size);
    std::swap(m_buff, other.m_buff);
    std::swap(m_data, other.m_data);
  }

  // size_needed is the total live size wanted, not an increment.
  void reserve(size_t size_needed) {
    if (size_needed <= m_avail) return;
    const size_t cap = capacity();
    if (size_needed <= cap) {
      if (m_size != 0) std::memmove(m_buff, m_data, m_size);
      m_data = m_buff;
      m_avail = cap;
      return;
    }
    replace_block(size_needed > 2 * cap ? size_needed : 2 * cap, m_data, m_size);
  }

  size_t capacity() const { return static_cast<size_t>(m_data - m_buff) + m_avail; }

  // Bytes gained are left uninitialised.
  void resize(size_t n) {
    reserve(n);
    m_size = n;
  }

  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }

  void clear() {
    m_avail = capacity();
    m_size = 0;
    m_data = m_buff;
  }

  // s may point into this very buffer.
  void assign(const void* s, size_t len) {
    const size_t cap = capacity();
    if (len <= cap) {
      m_avail = cap;
      if (len != 0) std::memmove(m_buff, s, len);
      m_data = m_buff;
      m_size = len;
      return;
    }
    replace_block(len > 2 * cap ? len : 2 * cap, s, len);
  }
  void assign(const void* first, const void* last) {
    assign(first, static_cast<size_t>(static_cast<const unsigned char*>(last) -
                                      static_cast<const unsigned char*>(first)));
  }
  void assign(const std::string& s) { assign(s.data(), s.size()); }

  // Returns the size after appending. data may point into the live bytes
  // of this very buffer: growing may move them, so the source is found
  // again by its offset.
  size_t append(const void* data, size_t len) {
    if (len == 0) return m_size;
    const std::uintptr_t src = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t live = reinterpret_cast<std::uintptr_t>(m_data);
    const bool own_bytes = src >= live && src < live + m_size;
    const std::size_t offset = src - live;
    reserve(m_size + len);
    // The caller's pointer is not read once the block may have moved.
    const void* from = own_bytes ? static_cast<const void*>(m_data + offset) : data;
    std::memmove(m_data + m_size, from, len);
    m_size += len;
    return m_size;
  }
  size_t append(const std::string& s) { return append(s.data(), s.size()); }

  // Removes bytes from the front; erasing everything (or more) clears.
  void erase(size_t size) {
    if (size < m_size) {
      m_data += size;
      m_size -= size;
      m_avail -= size;
      return;
    }
    m_size = 0;
    m_avail += static_cast<size_t>(m_data - m_buff);
    m_data = m_buff;
  }

  unsigned char& operator[](size_t i) { return m_data[i]; }
  const unsigned char& operator[](size_t i) const { return m_data[i]; }

  unsigned char* begin() { return m_data; }
  unsigned char* end() { return m_data + m_size; }
  const unsigned char* begin() const { return m_data; }
  const unsigned char* end() const { return m_data + m_size; }

  // The allocation has one byte beyond the capacity, so the terminator
  // always fits without growing.
  const char* c_str() const {
    m_data[m_size] = 0;
    return reinterpret_cast<const char*>(m_data);
  }
  char* c_str_nc() {
    m_data[m_size] = 0;
    return reinterpret_cast<char*>(m_data);
  }

  unsigned char* data() { return m_data; }
  const unsigned char* data() const { return m_data; }

  // In-place writing: reserve_write(n), write at most n bytes at the
  // returned pointer, then commit_write(k) with the count actually written.
  unsigned char* reserve_write(size_t size_needed) {
    reserve(m_size + size_needed);
    return m_data + m_size;
  }
  size_t commit_write(size_t data_written) {
    m_size += data_written;
    return m_size;
  }
  unsigned char* get_data_for_writing(size_t size_needed) { return reserve_write(size_needed); }

 private:
  // Moves to a fresh block of new_cap (+1) bytes holding len bytes from src.
  // The old block is freed only once the new one exists and is filled, so a
  // failed allocation leaves the buffer unchanged.
  void replace_block(size_t new_cap, const void* src, size_t len) {
    unsigned char* block = new unsigned char[new_cap + 1];
    if (len != 0) std::memcpy(block, src, len);
    delete[] m_buff;
    m_buff = block;
    m_data = block;
    m_avail = new_cap;
    m_size = len;
  }

  size_t m_avail;
  size_t m_size;
  unsigned char* m_buff;
  unsigned char* m_data;
};

}  // namespace vorn
