// MsgT: the message encoding with protocol byte 70. A 4-byte header (70 and
// "RV1"), then self-describing fields: big-endian 16-bit id, a zero byte,
// the type byte, a big-endian 32-bit data length and the value. Numbers are
// big-endian except DATETIME and EPOCH_NSEC values, which are little-endian.
#pragma once

#include <MD/MD_EncodingMembers.h>
#include <MD/MD_Message.h>
#include <vorn/Export.h>

namespace MD {

class QRVQD_API MsgT : public MD_Message {
 public:
  // A view on one field inside a MsgT buffer.
  class QRVQD_API Field {
   public:
    static constexpr bool drop_rest_on_reject = false;

    TypeID type() const { return TypeID(m_ptr[3]); }
    uint32_t size() const;
    uint8_t header_length() const { return 8; }
    char* type_ptr() const { return m_ptr + 3; }
    char* size_ptr() const { return m_ptr + 4; }
    char* data_ptr() const { return m_ptr + 8; }
    MD_ENCODING_FIELD_MEMBERS
  };

  MD_ENCODING_MEMBERS(MsgT, MSGT, 4, allocator)
};

}  // namespace MD
