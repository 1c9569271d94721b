// Every fixed text of the RT record library: log lines and dump marks. The
// texts are part of the observable behaviour (operators and tools grep log
// files for them), so they are kept exactly as they stand.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace vorn {
namespace RtText {

constexpr const char* MSG_DATA_LEN_ZERO = "msg deserialzation data_len == 0 for msg: ";
constexpr const char* PARSE_OVERFLOW = "Parse overflow! ";
constexpr const char* PARSE_UNDERFLOW = "Parse underflow! ";
constexpr const char* BUF = " Buf: ";
constexpr const char* MSG_FREE_LIST = "RT_Message freeList is not maintained on Linux";
constexpr const char* REQ_FREE_LIST = "RT_Request freeList is not maintained on Linux";
constexpr const char* REQ_TOO_SHORT = "Parse overflow req must be >= 13 bytes";
constexpr const char* REQ_PROTOCOL = "RT_Request. Protocol error!!";
constexpr const char* REQ_DESER_FAILED = "msg deserialization failed e:";
constexpr const char* MSG_DESER_FAILED = "RT: Msg Deserialization e:";
constexpr const char* BAD_PROTOCOL = "RT: Bad Protocol, Closing connection.  Msg type: ";
constexpr const char* INFLATE_FAILED = "inflate failed; e: ";
constexpr const char* ZLIB_INFLATE_FAILED = "zlib_inflate failed; e: ";
constexpr const char* INFLATE_STREAM_LOST = "RT: compressed stream lost; input refused";
constexpr const char* KA_REQ_IN = "Received a KA request";
constexpr const char* KA_REQ_FROM = "Received a Keepalive request from mr; msg:";
constexpr const char* KA_RESP_IN = "Received a KA response";
constexpr const char* KA_RESP_FROM = "Received a Keepalive response from mr; msg:";
constexpr const char* KA_WRITE_FAILED = "RT_Pub: Writing keepalive response; err:";
constexpr const char* KILL = "Received a KILL message";
constexpr const char* KILL_REASON = "KILL reason: ";
constexpr const char* EXITING = "Exiting";
constexpr const char* NO_MAP = "{NOMAP}";
constexpr const char* UNKNOWN_FIELD = "????";
constexpr const char* VALIDATE_FAILED_DESER = "Deserialization failed to validate, error=";
constexpr const char* VALIDATE_FAILED = "Validation failed error=";
constexpr const char* VARINT32_LONG = "Varint32 exceeded ";
constexpr const char* VARINT64_LONG = "Varint64 exceeded ";

constexpr const char* SCHEMA_LEAK = "~SchemaDBImpl referenced Schema entries exist, leaking memory";
constexpr const char* SCHEMA_ALLOC_CLOSED = "SchemaDBImpl::allocate called on a closed DB";
constexpr const char* SCHEMA_EXPAND_CLOSED = "SchemaDBImpl::expand called on a closed DB";
constexpr const char* SCHEMA_REF_ASSERT = "Assertion Failed: se->m_ref_count > 0";
constexpr const char* SCHEMA_CLEAN = " clean ";
constexpr const char* SCHEMA_CAP1 = "SchemaCache: NUM_FIDS > 255 ";
constexpr const char* SCHEMA_CAP2 = " capping to 255";
constexpr const char* RECORD_NO_EXPAND =
    "Can not expand record, field_count exceeds 255 Current rec:";
constexpr const char* CACHE_CREATED = "Cache: ";
constexpr const char* SYMBOL_NOT_FOUND = "Symbol not found";

// Command words of tag-0 messages.
constexpr const char* KA_REQ = "KA_REQ";
constexpr const char* KA_RESP = "KA_RESP";
constexpr const char* KILL_WORD = "KILL";
constexpr const char* LOGIN = "LOGIN";
constexpr const char* SERVICE_ENABLE = "SERVICE_ENABLE";
constexpr const char* SERVICE_DISABLE = "SERVICE_DISABLE";
constexpr const char* SERVICE_DISCONNECT = "SERVICE_DISCONNECT";

}  // namespace RtText
}  // namespace vorn
