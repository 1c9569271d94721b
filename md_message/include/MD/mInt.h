// mInt: the compact message encoding with protocol byte 6. The protocol byte,
// then fields of a little-endian 16-bit id, a one-byte size and up to 255
// data bytes; integers take 1, 2 or 4 bytes as the value allows. Types come
// from the dictionary; the size byte alone says where the next field starts.
#pragma once

#include <MD/MD_EncodingMembers.h>
#include <MD/MD_Message.h>
#include <vorn/Export.h>

namespace MD {

class QRVQD_API mInt : public MD_Message {
 public:
  // A view on one field inside an mInt buffer.
  class QRVQD_API Field {
   public:
    static constexpr bool drop_rest_on_reject = false;

    TypeID type() const;
    uint8_t size() const { return uint8_t(m_ptr[2]); }
    uint8_t header_length() const { return 3; }
    char* size_ptr() const { return m_ptr + 2; }
    char* data_ptr() const { return m_ptr + header_length(); }
    MD_ENCODING_FIELD_MEMBERS
  };

  MD_ENCODING_MEMBERS(mInt, MINT, 1, allocator)
};

}  // namespace MD
