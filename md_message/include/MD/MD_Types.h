// Basic vocabulary of the market-data message model: data-type ids and their
// fixed widths, protocol bytes of the encodings, and the dictionary record.
// Used by every MD header and by applications that inspect raw fields.
#pragma once

#include <MD/MD_FieldIDs.h>
#include <vorn/Export.h>

#include <cstdint>
#include <string>

namespace MD {

namespace DATATYPES {
typedef uint8_t TypeID;

const TypeID RAW = 0;
const TypeID CHAR = 1;
const TypeID INT = 2;
const TypeID SHORT = 3;
const TypeID FLOAT = 4;
const TypeID DOUBLE = 5;
const TypeID STRING = 6;
const TypeID VECTOR = 7;
const TypeID MSG_T = 8;
const TypeID DATE = 9;
const TypeID TIME = 10;
const TypeID FRACTION = 11;
const TypeID CHILD_MSG = 12;
const TypeID FOLDED_INT = 13;
const TypeID BUFFER = 14;
const TypeID OPTI_PRICE = 15;
const TypeID UINT = 16;
const TypeID LONG_INT = 17;
const TypeID ULONG_INT = 18;
const TypeID INT64 = 19;
const TypeID DATETIME = 20;
const TypeID PRICE = 21;
const TypeID EPOCH_NSEC = 22;

const unsigned NUM_TYPES = 23;

// Fixed value width of each type in bytes; 0 = no fixed width.
extern QRVQD_API const uint8_t length[NUM_TYPES];

struct QRVQD_API type_rec {
  TypeID id;
  std::string name;
  uint8_t size;
};
}  // namespace DATATYPES

namespace PROTOCOLS {
enum MsgProtocol : uint8_t {
  MIN = 0,
  NONE = 0,
  ITERMAP = 1,
  PROTOMAP = 2,
  OPRA = 3,
  STRING = 5,
  MINT = 6,
  MSGT = 70,
  MAX = 70
};
}  // namespace PROTOCOLS

namespace FIELDS {
typedef uint16_t CompactID;

struct QRVQD_API field_rec {
  FieldID id;
  CompactID compact;
  DATATYPES::TypeID type;
  std::string name;
  bool operator<(const field_rec& o) const { return id < o.id; }
};
}  // namespace FIELDS

}  // namespace MD
