// vorn::BufferValidator: self-verifying test buffers for transport tests. A
// sender frames given or random bytes ("Anit", a 32-bit length, the payload
// and a 32-bit hash, all big-endian); the receiver's deserialize accepts a
// frame only when preamble, length and hash agree. Failures are reported as
// false with one ERROR log line. One thread uses one validator.
#pragma once

#include <vorn/Export.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace vorn {

class QRVQD_API BufferValidator {
 public:
  static size_t MaxBufferSize;

  BufferValidator();
  BufferValidator(const void* buff, size_t size);
  // size 0 picks a random payload length from 1 to MaxBufferSize.
  explicit BufferValidator(size_t size);
  ~BufferValidator();
  BufferValidator(const BufferValidator&) = delete;
  BufferValidator& operator=(const BufferValidator&) = delete;

  // Payload length and first payload byte of the held frame.
  size_t size() const;
  const unsigned char* data() const;
  // The framed form, which deserialize accepts.
  size_t length() const { return _buffer_size; }
  size_t serialize_size() const { return _buffer_size; }
  const unsigned char* serialize() const { return _buf_ptr; }

  bool deserialize(const void* from, size_t size);
  bool is_valid() const;

  // The hash carried in the frame's trailer.
  static uint32_t hash(const unsigned char* p, size_t n);

  friend QRVQD_API std::ostream& operator<<(std::ostream& os, const BufferValidator& v);

 private:
  void _init(const void* payload, size_t size);
  int _validate() const;

  const unsigned char* _buf_ptr;
  size_t _buffer_size;
};

QRVQD_API std::ostream& operator<<(std::ostream& os, const BufferValidator& v);

}  // namespace vorn
