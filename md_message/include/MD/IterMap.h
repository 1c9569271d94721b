// IterMap: the message encoding with protocol byte 1. The protocol byte, then
// the fields back to back: a little-endian 16-bit id, a stored size for
// STRING (16-bit, length + 1) and BUFFER (32-bit), then the value. The bytes
// carry no types: the layout of every field comes from the dictionary.
// Decoding drops everything after an id the dictionary does not know, since
// the length of such a field cannot be known.
#pragma once

#include <MD/MD_EncodingMembers.h>
#include <MD/MD_Message.h>
#include <vorn/Export.h>

namespace MD {

class QRVQD_API IterMap : public MD_Message {
 public:
  // A view on one field inside an IterMap buffer.
  class QRVQD_API Field {
   public:
    static const uint8_t size_lens[256];
    static constexpr bool drop_rest_on_reject = true;

    TypeID type() const;
    uint8_t size_len() const { return size_lens[type()]; }
    uint8_t header_length() const { return uint8_t(2 + size_len()); }
    uint32_t size() const;
    char* size_ptr() const { return m_ptr + 2; }
    char* data_ptr() const { return m_ptr + header_length(); }
    MD_ENCODING_FIELD_MEMBERS
  };

  // Messages made from bytes always draw from the process-wide default pools.
  MD_ENCODING_MEMBERS(IterMap, ITERMAP, 1, DEFAULT_ALLOCATOR)
};

}  // namespace MD
