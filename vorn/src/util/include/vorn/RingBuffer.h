// vorn::RingBuffer: fixed-capacity byte queue over one storage block that
// wraps around, so bytes are never moved.
//
// Every transfer is all or nothing. A consumer may also work directly on the
// contiguous bytes at the read side (get_contig_ptr, then contig_erase), e.g.
// to hand them to a system call or a parser without copying. Not locked: one
// owner, or the user serialises access.
#pragma once

#include <cstddef>
#include <iosfwd>

#include <vorn/Export.h>

namespace vorn {

class QRVQD_API RingBuffer {
 public:
  // Throws std::bad_alloc when the storage cannot be allocated.
  explicit RingBuffer(size_t size);
  ~RingBuffer();

  // All size bytes, or nothing (result 0) when they do not fit.
  size_t write(const void* data, size_t size);
  size_t putc(unsigned char data);
  // The size oldest bytes, or nothing (result 0) when fewer are held.
  size_t read(void* dest_ptr, size_t size);
  size_t getc(unsigned char* dest);
  size_t peek(void* dest_ptr, size_t size) const;
  size_t peekc(unsigned char* dest) const;

  size_t capacity() const { return m_capacity; }
  size_t size() const { return m_size; }
  // Free space: the bytes a write can still take.
  size_t available() const { return m_capacity - m_size; }

  // Removes the size oldest bytes, or all when fewer are held; returns the count removed.
  size_t erase(size_t size);

  // The read position; *size receives how many held bytes follow it before
  // the storage wraps.
  const void* get_contig_ptr(size_t* size) const;
  // Removes bytes consumed from the contiguous block; at most the count
  // get_contig_ptr reported is removed.
  void contig_erase(int size);

  // "cap:<capacity> size:<size>", then a hex dump of the held bytes in
  // reading order.
  friend QRVQD_API std::ostream& operator<<(std::ostream& os, const RingBuffer& rb);

 private:
  RingBuffer(const RingBuffer&);
  RingBuffer& operator=(const RingBuffer&);

  bool validate() const { return true; }
  void copy_out(void* dest, size_t size) const;
  unsigned char* advance(unsigned char* p, size_t n) const;

  unsigned char* _read_ptr;
  unsigned char* _write_ptr;
  unsigned char* _end_ptr;
  unsigned char* _buffer;
  size_t m_size;
  size_t m_capacity;
};

QRVQD_API std::ostream& operator<<(std::ostream& os, const RingBuffer& rb);

}  // namespace vorn
