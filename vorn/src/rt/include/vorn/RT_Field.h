// Field views of RT records and the text-to-number conversions of field
// values. A view points into the message or record that owns the bytes and
// lives no longer than it; values are not NUL-terminated.
#pragma once

#include <vorn/Export.h>

#include <string>

namespace vorn {

// Text of a field value (need not be NUL-terminated) to a number. A null
// pointer or an empty text gives 0; stray characters are not diagnosed.
QRVQD_API int str_to_int(const char* p, int size);
QRVQD_API unsigned int str_to_uint(const char* p, int size);
QRVQD_API double str_to_double(const char* p, int size);

struct QRVQD_API RT_Field {
  RT_Field() : ptr(nullptr), size(0) {}
  RT_Field(const char* p, int s) : ptr(p), size(s) {}

  std::string to_string() const {
    return ptr ? std::string(ptr, static_cast<size_t>(size)) : std::string();
  }
  int to_int() const { return str_to_int(ptr, size); }
  unsigned int to_uint() const { return str_to_uint(ptr, size); }
  double to_double() const { return str_to_double(ptr, size); }
  bool empty() const { return ptr == nullptr || size == 0; }
  explicit operator bool() const { return ptr != nullptr; }

  const char* ptr;
  int size;
};

struct QRVQD_API RT_FidField {
  RT_FidField() : fid(0) {}
  RT_FidField(int f, const RT_Field& d) : fid(f), data(d) {}

  int fid;
  RT_Field data;
};

}  // namespace vorn
