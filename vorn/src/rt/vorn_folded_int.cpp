// The folded integer: 1 to 4 bytes, length in the first byte's top bits.
#include <vorn/VarInt.h>

namespace {
const unsigned char folded_int_lens[8] = {1, 1, 1, 1, 2, 2, 3, 4};
}  // namespace

const unsigned char* parse_folded_int(const unsigned char* pp, unsigned int* value) {
  switch (folded_int_lens[pp[0] >> 5]) {
    case 1:
      *value = pp[0] & 0x7Fu;
      return pp + 1;
    case 2:
      *value = ((pp[0] & 0x3Fu) << 8) | pp[1];
      return pp + 2;
    case 3:
      *value = ((pp[0] & 0x1Fu) << 16) | (unsigned(pp[1]) << 8) | pp[2];
      return pp + 3;
    default: {
      const unsigned int all =
          (unsigned(pp[0]) << 24) | (unsigned(pp[1]) << 16) | (unsigned(pp[2]) << 8) | pp[3];
      // All four bytes set is the one way to carry the full 32-bit maximum.
      *value = all == 0xFFFFFFFFu ? all : (all & 0x1FFFFFFFu);
      return pp + 4;
    }
  }
}
