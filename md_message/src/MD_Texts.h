// Every diagnostic text of the message model in one place. The texts are part
// of the observable behaviour (they go to standard error and applications and
// operators grep for them), so they are kept exactly as they stand.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace MD {
namespace TEXT {

// Dictionary and catalogue.
constexpr const char* UNABLE_TO_OPEN = "Unable to open file: ";
constexpr const char* FAILED_FIELD_DEF = "Failed to load field def file: ";
constexpr const char* UNRECOGNIZED_TYPE = "Unrecognized type name for ";
constexpr const char* SKIPPING_RECORD = " skipping field record";
constexpr const char* TOO_MANY_RECORDS = "Too many field records, skipping field ";
constexpr const char* BAD_ID_TO_TYPE = "Invalid id passed to MD_FieldMap::idToType()";
constexpr const char* BAD_ID_TO_NAME = "Invalid id passed to MD_FieldMap::idToName()";
constexpr const char* BAD_NAME_TO_ID = "Invalid id passed to MD_FieldMap::nameToId()";

// Date-time values.
constexpr const char* INVALID_YEAR = "Invalid year. Must be between ";

// Variants.
constexpr const char* BAD_VARIANT_CAST = "Dynamic Typing Error: bad variant cast";
constexpr const char* BUFFER_ALLOC =
    "BufferHolder::BufferHolder - unable to make allocation of size ";

// Message base and indexing.
constexpr const char* FIELD_ID = "  Field id:   ";
constexpr const char* FIELD_TYPE = "  Field type: ";
constexpr const char* FIELD_SIZE = "  Field size: ";
constexpr const char* BAD_FIELD = "Error: Bad Field on wire!  Skipping!";
constexpr const char* REMAINDER = "Remainder of message after stripping fields:";
constexpr const char* TOO_LONG_PREFIX = "MD_Message Error: ";
constexpr const char* TOO_LONG =
    "Attempting to ADD a value whose length does not fit a 16-bit size: ";

// Any encoding (after its own prefix).
constexpr const char* INVALID_DATETIME = "Attempting to ADD an invalid date-time value";

// IterMap.
constexpr const char* ITERMAP_ERROR = "IterMap Error: ";
constexpr const char* ITERMAP_GET = "Attempting to GET a field of incorrect type OR overflow error";
constexpr const char* ITERMAP_ADD = "Attempting to ADD a field with incorrect id or type";
constexpr const char* ITERMAP_UPDATE = "Attempting to UPDATE a field with incorrect type";
constexpr const char* ITERMAP_STRING_TOO_LONG =
    "Attempting to ADD a string whose stored size does not fit 16 bits";

// MsgT.
constexpr const char* MSGT_ERROR = "MsgT Error: ";
constexpr const char* MSGT_GET = "Attempting to GET a field of incorrect type!";
constexpr const char* MSGT_ADD = "Attempting to ADD a field with incorrect id or type!";
constexpr const char* MSGT_UPDATE = "Attempting to UPDATE a field with an incorrect type!";

// mInt.
constexpr const char* MINT_ERROR = "mInt Error: ";
constexpr const char* MINT_ADD = "mInt Error: Attempting to ADD a field with incorrect id!";
constexpr const char* MINT_LENGTH = "mInt Error: Attempting to ADD field of length ";
constexpr const char* MINT_MAX_LENGTH = " which is > max length ";
constexpr const char* MINT_UPDATE = "mInt Error: Attempting to UPDATE a field with incorrect type!";

}  // namespace TEXT
}  // namespace MD
