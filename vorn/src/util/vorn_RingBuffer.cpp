// Fixed-capacity wrap-around byte queue.
#include <vorn/RingBuffer.h>

#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <new>
#include <ostream>
#include <string>

#include <vorn/utils/dump.h>

namespace vorn {

RingBuffer::RingBuffer(size_t size) : m_size(0), m_capacity(size) {
  // malloc(0) may legitimately return null; keep one byte so that a null
  // block always means failure.
  _buffer = static_cast<unsigned char*>(std::malloc(size != 0 ? size : 1));
  if (_buffer == nullptr) throw std::bad_alloc();
  _read_ptr = _write_ptr = _buffer;
  _end_ptr = _buffer + size;
}

RingBuffer::~RingBuffer() { std::free(_buffer); }

unsigned char* RingBuffer::advance(unsigned char* p, size_t n) const {
  p += n;
  if (p >= _end_ptr) p -= m_capacity;
  return p;
}

size_t RingBuffer::write(const void* data, size_t size) {
  if (size > m_capacity - m_size) return 0;
  const unsigned char* src = static_cast<const unsigned char*>(data);
  const size_t to_end = static_cast<size_t>(_end_ptr - _write_ptr);
  if (size < to_end) {
    if (size != 0) std::memcpy(_write_ptr, src, size);
    _write_ptr += size;
  } else {
    const size_t rest = size - to_end;
    if (to_end != 0) std::memcpy(_write_ptr, src, to_end);
    if (rest != 0) std::memcpy(_buffer, src + to_end, rest);
    _write_ptr = _buffer + rest;
  }
  m_size += size;
  return size;
}

size_t RingBuffer::putc(unsigned char data) {
  if (m_size + 1 > m_capacity) return 0;
  *_write_ptr = data;
  _write_ptr = advance(_write_ptr, 1);
  ++m_size;
  return 1;
}

void RingBuffer::copy_out(void* dest, size_t size) const {
  unsigned char* out = static_cast<unsigned char*>(dest);
  const size_t to_end = static_cast<size_t>(_end_ptr - _read_ptr);
  if (size < to_end) {
    if (size != 0) std::memcpy(out, _read_ptr, size);
  } else {
    if (to_end != 0) std::memcpy(out, _read_ptr, to_end);
    if (size > to_end) std::memcpy(out + to_end, _buffer, size - to_end);
  }
}

size_t RingBuffer::read(void* dest_ptr, size_t size) {
  if (m_size < size) return 0;
  copy_out(dest_ptr, size);
  _read_ptr = advance(_read_ptr, size);
  m_size -= size;
  return size;
}

size_t RingBuffer::peek(void* dest_ptr, size_t size) const {
  if (m_size < size) return 0;
  copy_out(dest_ptr, size);
  return size;
}

size_t RingBuffer::getc(unsigned char* dest) {
  if (m_size == 0) return 0;
  *dest = *_read_ptr;
  _read_ptr = advance(_read_ptr, 1);
  --m_size;
  return 1;
}

size_t RingBuffer::peekc(unsigned char* dest) const {
  if (m_size == 0) return 0;
  *dest = *_read_ptr;
  return 1;
}

size_t RingBuffer::erase(size_t size) {
  if (size > m_size) size = m_size;
  m_size -= size;
  _read_ptr = advance(_read_ptr, size);
  return size;
}

const void* RingBuffer::get_contig_ptr(size_t* size) const {
  if (m_capacity != 0 && m_size != 0)
    *size = static_cast<size_t>((_write_ptr > _read_ptr ? _write_ptr : _end_ptr) - _read_ptr);
  else
    *size = 0;
  return _read_ptr;
}

void RingBuffer::contig_erase(int size) {
  // Clamped to the contiguous block so that a wrong count cannot move the
  // read position out of the storage or underflow the size.
  size_t contiguous = 0;
  get_contig_ptr(&contiguous);
  size_t n = size > 0 ? static_cast<size_t>(size) : 0;
  if (n > contiguous) n = contiguous;
  _read_ptr += n;
  if (_read_ptr == _end_ptr) _read_ptr = _buffer;
  m_size -= n;
}

std::ostream& operator<<(std::ostream& os, const RingBuffer& rb) {
  constexpr size_t k_no_limit = 4294967295u;
  // Decimal whatever base the caller left on the stream.
  os << "cap:" << std::to_string(static_cast<uint32_t>(rb.m_capacity))
     << " size:" << std::to_string(static_cast<uint32_t>(rb.m_size));
  if (rb.m_size == 0) return os;
  const size_t to_end = static_cast<size_t>(rb._end_ptr - rb._read_ptr);
  if (rb.m_size > to_end) {
    os << hex_dump(rb._read_ptr, to_end, 0, k_no_limit, "");
    os << hex_dump(rb._buffer, rb.m_size - to_end, to_end, k_no_limit, "");
  } else {
    os << hex_dump(rb._read_ptr, rb.m_size, 0, k_no_limit, "") << std::endl;
  }
  return os;
}

}  // namespace vorn
