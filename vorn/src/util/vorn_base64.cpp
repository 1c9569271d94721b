#include <vorn/utils/base64.h>

#include <vorn/Logger.h>

#include "util/UtilTexts.h"

namespace vorn {

namespace {

constexpr unsigned char kPad = 100;
constexpr unsigned char kEnd = 101;
constexpr unsigned char kSkip = 102;

// Characters per line and groups per line when line breaks are wanted.
constexpr size_t kLineChars = 76;
constexpr size_t kLineGroups = kLineChars / 4;

size_t fail(const char* why) {
  VORN_LOG(VORN_LOG_WARN, why);
  return 0;
}

}  // namespace

const char b64charset[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const unsigned char b64revcharset[256] = {
    102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102,  // 0x00
    102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102,  // 0x10
    102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 62,  102, 102, 102, 63,   // 0x20
    52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  102, 102, 102, 100, 102, 102,  // 0x30
    102, 0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,   // 0x40
    15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  102, 102, 102, 102, 102,  // 0x50
    102, 26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,   // 0x60
    41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51,  102, 102, 102, 102, 102,  // 0x70
    102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102,  // 0x80
    102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102,  // 0x90
    102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102,  // 0xA0
    102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102,  // 0xB0
    102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102,  // 0xC0
    102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102,  // 0xD0
    102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102,  // 0xE0
    102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102, 102,  // 0xF0
};

size_t base64_encode_size(size_t src_len, bool insertNewLines) {
  const size_t chars = 4 * ((src_len + 2) / 3);
  if (!insertNewLines || chars == 0) return chars;
  return chars + 2 * ((chars - 1) / kLineChars);
}

size_t base64_encode(void* dest, const void* src, size_t size, bool insertNewLines) {
  const unsigned char* in = static_cast<const unsigned char*>(src);
  char* out = static_cast<char*>(dest);
  char* const start = out;
  size_t groups_on_line = 0;

  auto line_break = [&]() {
    if (insertNewLines && groups_on_line == kLineGroups) {
      *out++ = '\r';
      *out++ = '\n';
      groups_on_line = 0;
    }
    ++groups_on_line;
  };

  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    line_break();
    const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
    *out++ = b64charset[(v >> 18) & 63];
    *out++ = b64charset[(v >> 12) & 63];
    *out++ = b64charset[(v >> 6) & 63];
    *out++ = b64charset[v & 63];
  }
  const size_t rest = size - i;
  if (rest > 0) {
    line_break();
    const unsigned v = (unsigned(in[i]) << 16) | (rest == 2 ? unsigned(in[i + 1]) << 8 : 0u);
    *out++ = b64charset[(v >> 18) & 63];
    *out++ = b64charset[(v >> 12) & 63];
    *out++ = rest == 2 ? b64charset[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
  return static_cast<size_t>(out - start);
}

unsigned char revchar(const unsigned char* src, size_t& idx_src, size_t& size) {
  for (;;) {
    const unsigned char v = b64revcharset[src[idx_src++]];
    if (v != kSkip) return v;
    if (idx_src >= size) return kEnd;
  }
}

size_t base64_decode(void* dest, const void* src, size_t size) {
  if (size == 0) return 0;
  const unsigned char* in = static_cast<const unsigned char*>(src);
  unsigned char* out = static_cast<unsigned char*>(dest);
  size_t idx = 0;
  size_t total = 0;

  for (;;) {
    const unsigned char v1 = revchar(in, idx, size);
    if (v1 == kPad) return fail(UtilText::FAIL_EQUALS);
    if (v1 == kEnd || idx >= size) return fail(UtilText::FAIL_LENGTH);

    const unsigned char v2 = revchar(in, idx, size);
    if (v2 == kPad) return fail(UtilText::FAIL_EQUALS);
    if (v2 == kEnd || idx >= size) return fail(UtilText::FAIL_LENGTH);
    out[total] = static_cast<unsigned char>((v1 << 2) | (v2 >> 4));

    const unsigned char v3 = revchar(in, idx, size);
    if (v3 == kEnd || idx >= size) return fail(UtilText::FAIL_LENGTH);
    if (v3 == kPad) {
      if (revchar(in, idx, size) != kPad) VORN_LOG(VORN_LOG_WARN, UtilText::WARN_ONE_PAD);
      return total + 1;
    }
    out[total + 1] = static_cast<unsigned char>(((v2 & 15) << 4) | (v3 >> 2));

    const unsigned char v4 = revchar(in, idx, size);
    if (v4 == kEnd) return fail(UtilText::FAIL_LENGTH);
    if (v4 == kPad) return total + 2;
    out[total + 2] = static_cast<unsigned char>(((v3 & 3) << 6) | v4);
    total += 3;

    if (idx >= size) return total;
  }
}

}  // namespace vorn
