// Text of RT field values to numbers.
#include <vorn/RT_Field.h>
#include <vorn/utils/string_utils.h>

#include <cctype>

namespace vorn {

// Skips leading whitespace and one sign; a minus is applied by unsigned negation, so "-42" parses
// 42 and 0u - 42 converts back to -42. Input that is empty or all blank yields 0.
int str_to_int(const char* p, int size) {
  if (p == nullptr || size <= 0) return 0;
  int i = 0;
  while (i < size && std::isspace(static_cast<unsigned char>(p[i]))) ++i;
  if (i == size) return 0;
  if (p[i] == '-') {
    const uint32_t u = fast_atoui32(p + i + 1, static_cast<size_t>(size - i - 1));
    return static_cast<int>(0u - u);
  }
  if (p[i] == '+') ++i;
  return static_cast<int>(fast_atoui32(p + i, static_cast<size_t>(size - i)));
}

// Unlike str_to_int, no whitespace or sign is skipped before parsing.
unsigned int str_to_uint(const char* p, int size) {
  if (p == nullptr || size <= 0) return 0;
  return fast_atoui32(p, static_cast<size_t>(size));
}

double str_to_double(const char* p, int size) {
  if (p == nullptr || size <= 0) return 0.0;
  return fast_atof(p, static_cast<size_t>(size));
}

}  // namespace vorn
