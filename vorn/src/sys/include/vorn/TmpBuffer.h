// Byte buffer for short-lived work that keeps its first INITIAL_CAPACITY
// bytes inside the object, so the common case allocates nothing; it moves to
// the heap only when more room is reserved. Name resolution, the SOCKS
// handshakes and the RT login build their messages in one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace vorn {

template <size_t INITIAL_CAPACITY>
class TmpBuffer {
 public:
  TmpBuffer() : _data(_tmp_buff), _capacity(INITIAL_CAPACITY), _size(0) { _tmp_buff[0] = 0; }
  ~TmpBuffer() {
    if (_data != _tmp_buff) delete[] _data;
  }

  TmpBuffer(const TmpBuffer&) = delete;
  TmpBuffer& operator=(const TmpBuffer&) = delete;
  static void* operator new(size_t) = delete;
  static void* operator new[](size_t) = delete;

  // Room for at least `n` bytes, contents kept; grows to max(2 x capacity, n).
  void reserve(size_t n) {
    if (n <= _capacity) return;
    size_t cap = _capacity * 2 > n ? _capacity * 2 : n;
    unsigned char* block = new unsigned char[cap + 1];
    if (_size) std::memcpy(block, _data, _size);
    if (_data != _tmp_buff) delete[] _data;
    _data = block;
    _capacity = cap;
  }

  size_t append(const void* data, size_t len) {
    reserve(_size + len);
    if (len) std::memcpy(_data + _size, data, len);
    _size += len;
    return len;
  }
  size_t append(unsigned char byte) { return append(&byte, 1); }

  // New bytes are not initialised.
  void resize(size_t n) {
    reserve(n);
    _size = n;
  }
  void clear() { _size = 0; }

  void assign(const void* data, size_t len) {
    _size = 0;
    append(data, len);
  }
  void assign(const char* text) { assign(text, std::strlen(text)); }

  // Removes `len` bytes starting at `pos` (clipped to the contents).
  void erase(size_t pos, size_t len) {
    if (pos >= _size) return;
    if (len > _size - pos) len = _size - pos;
    std::memmove(_data + pos, _data + pos + len, _size - pos - len);
    _size -= len;
  }

  // Write in place: make room for `n` bytes after the contents, write them
  // at get_data_for_writing(), then commit_write() the number written.
  void reserve_write(size_t n) { reserve(_size + n); }
  unsigned char* get_data_for_writing() { return _data + _size; }
  void commit_write(size_t n) { _size = n > _capacity - _size ? _capacity : _size + n; }

  size_t size() const { return _size; }
  size_t capacity() const { return _capacity; }
  bool empty() const { return _size == 0; }
  unsigned char* data() { return _data; }
  const unsigned char* data() const { return _data; }
  unsigned char* begin() { return _data; }
  const unsigned char* begin() const { return _data; }
  unsigned char* end() { return _data + _size; }
  const unsigned char* end() const { return _data + _size; }
  unsigned char& operator[](size_t i) { return _data[i]; }
  const unsigned char& operator[](size_t i) const { return _data[i]; }

  // The contents as terminated text (every block has one spare byte).
  const char* c_str() const {
    _data[_size] = 0;
    return reinterpret_cast<const char*>(_data);
  }
  char* c_str_nc() {
    _data[_size] = 0;
    return reinterpret_cast<char*>(_data);
  }

 private:
  unsigned char* _data;
  unsigned char _tmp_buff[INITIAL_CAPACITY + 1];
  uint64_t _capacity;
  uint64_t _size;
};

}  // namespace vorn
