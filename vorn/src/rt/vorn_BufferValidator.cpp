// Framed, hashed test buffers.
#include <vorn/BufferValidator.h>
#include <vorn/Logger.h>
#include <vorn/utils/dump.h>

#include "rt/RtTexts.h"
#include "rt/rt_wire.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <vector>

namespace vorn {

namespace {
// The first four bytes of every frame; _validate compares them before anything else.
const unsigned char kPreamble[4] = {'A', 'n', 'i', 't'};
// Four bytes of preamble, a four-byte big-endian payload length and a four-byte hash after the
// payload.
constexpr size_t kOverhead = 12;
bool s_seeded = false;

// Drawn from rand() scaled into [0, limit).
size_t scaled_rand(size_t limit) {
  const uint64_t r = static_cast<uint64_t>(std::rand());
  // rand() returns a non-negative int, so r * limit / 2^31 stays below limit: r = 2^30 with limit
  // 256 gives 128.
  return static_cast<size_t>(r * limit / 2147483648ull);
}
}  // namespace

// A size of 0 given to the random constructor draws a payload of 1 to this many bytes.
size_t BufferValidator::MaxBufferSize = 8192;

uint32_t BufferValidator::hash(const unsigned char* p, size_t n) {
  // The accumulator is 64 bits on purpose: peers compute it this way, so the
  // right shifts bring high bits back down.
  uint64_t h = 0;
  for (size_t i = 0; i < n; ++i) {
    h += p[i];
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  // Only the low 32 bits are kept and stored.
  return static_cast<uint32_t>(h);
}

BufferValidator::BufferValidator() : _buf_ptr(nullptr), _buffer_size(0) {}

BufferValidator::BufferValidator(const void* buff, size_t size)
    : _buf_ptr(nullptr), _buffer_size(0) {
  _init(buff, size);
}

BufferValidator::BufferValidator(size_t size) : _buf_ptr(nullptr), _buffer_size(0) {
  if (!s_seeded) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    s_seeded = true;
  }
  // scaled_rand(8192) + 1 lies in [1, 8192], so a drawn payload is never empty.
  if (size == 0) size = scaled_rand(MaxBufferSize) + 1;
  std::vector<unsigned char> payload(size);
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<unsigned char>(scaled_rand(256));
  _init(payload.data(), size);
}

BufferValidator::~BufferValidator() { delete[] _buf_ptr; }

void BufferValidator::_init(const void* payload, size_t size) {
  unsigned char* b = new unsigned char[size + kOverhead];
  std::memcpy(b, kPreamble, 4);
  rt_wire::put_u32(b + 4, static_cast<uint32_t>(size));
  if (size != 0) std::memcpy(b + 8, payload, size);
  // The hash covers the payload only, not the preamble or length, and sits right after it.
  rt_wire::put_u32(b + 8 + size, hash(b + 8, size));
  // The old frame is freed only once the new one is fully written.
  delete[] _buf_ptr;
  _buf_ptr = b;
  _buffer_size = size + kOverhead;
}

// An empty validator, including one that took zero bytes, holds no frame.
size_t BufferValidator::size() const {
  return _buffer_size < kOverhead ? 0 : rt_wire::get_u32(_buf_ptr + 4);
}
const unsigned char* BufferValidator::data() const {
  return _buffer_size < kOverhead ? nullptr : _buf_ptr + 8;
}

int BufferValidator::_validate() const {
  // An empty validator counts as valid.
  if (_buf_ptr == nullptr || _buffer_size == 0) return 0;
  // Short buffers are checked only as far as they reach.
  if (_buffer_size < 4 || std::memcmp(_buf_ptr, kPreamble, 4) != 0) return 1;
  if (_buffer_size < kOverhead) return 2;
  // Widened to 64 bits so len + kOverhead cannot wrap when size_t is 32 bits.
  const uint64_t len = rt_wire::get_u32(_buf_ptr + 4);
  // A 20-byte buffer passes only with length field 8; 9 gives code 2.
  if (_buffer_size != len + kOverhead) return 2;
  if (hash(_buf_ptr + 8, len) != rt_wire::get_u32(_buf_ptr + 8 + len)) return 3;
  return 0;
}

bool BufferValidator::deserialize(const void* from, size_t size) {
  // Zero input still allocates one byte; with _buffer_size 0, _validate returns 0, so an empty
  // input replaces the frame.
  unsigned char* copy = new unsigned char[size ? size : 1];
  if (size != 0) std::memcpy(copy, from, size);
  // The old frame is kept until the copy validates; on failure it is restored, leaving the object
  // unchanged.
  const unsigned char* prev = _buf_ptr;
  const size_t prev_size = _buffer_size;
  _buf_ptr = copy;
  _buffer_size = size;
  const int code = _validate();
  if (code == 0) {
    delete[] prev;
    return true;
  }
  VORN_LOG(VORN_LOG_ERROR, RtText::VALIDATE_FAILED_DESER << code);
  delete[] copy;
  _buf_ptr = prev;
  _buffer_size = prev_size;
  return false;
}

bool BufferValidator::is_valid() const {
  const int code = _validate();
  if (code == 0) return true;
  VORN_LOG(VORN_LOG_ERROR, RtText::VALIDATE_FAILED << code << " " << *this);
  return false;
}

std::ostream& operator<<(std::ostream& os, const BufferValidator& v) {
  os << "BufferValidator:\n";
  // Dumps the whole frame, preamble and hash included.
  if (v._buf_ptr) os << hex_dump(v._buf_ptr, v._buffer_size);
  return os;
}

}  // namespace vorn
