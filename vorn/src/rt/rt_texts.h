// Every fixed text of the RT record library: log lines and dump marks.
#pragma once

namespace vorn {
namespace rt_texts {

// These are arrays rather than pointers, so each text is one object whose length is known at
// compile time: sizeof(kBuf) - 1 is 6 for " Buf: ". Each text has the same wording as its
// counterpart in RtText, and log searches match that exact wording.
constexpr const char kMsgDataLenZero[] = "msg deserialzation data_len == 0 for msg: ";
constexpr const char kParseOverflow[] = "Parse overflow! ";
constexpr const char kParseUnderflow[] = "Parse underflow! ";
constexpr const char kBuf[] = " Buf: ";
constexpr const char kMsgFreeList[] = "RT_Message freeList is not maintained on Linux";
constexpr const char kReqFreeList[] = "RT_Request freeList is not maintained on Linux";
constexpr const char kReqTooShort[] = "Parse overflow req must be >= 13 bytes";
constexpr const char kReqProtocol[] = "RT_Request. Protocol error!!";
constexpr const char kReqDeserFailed[] = "msg deserialization failed e:";
constexpr const char kMsgDeserFailed[] = "RT: Msg Deserialization e:";
// Two spaces follow the full stop; a search with one would miss it.
constexpr const char kBadProtocol[] = "RT: Bad Protocol, Closing connection.  Msg type: ";
constexpr const char kInflateFailed[] = "inflate failed; e: ";
constexpr const char kZlibInflateFailed[] = "zlib_inflate failed; e: ";
// A whole line; nothing is streamed after it, unlike kInflateFailed and kZlibInflateFailed.
constexpr const char kInflateStreamLost[] = "RT: compressed stream lost; input refused";
constexpr const char kKaReqIn[] = "Received a KA request";
constexpr const char kKaReqFrom[] = "Received a Keepalive request from mr; msg:";
constexpr const char kKaRespIn[] = "Received a KA response";
constexpr const char kKaRespFrom[] = "Received a Keepalive response from mr; msg:";
constexpr const char kKaWriteFailed[] = "RT_Pub: Writing keepalive response; err:";
constexpr const char kKill[] = "Received a KILL message";
constexpr const char kKillReason[] = "KILL reason: ";
constexpr const char kExiting[] = "Exiting";
constexpr const char kNoMap[] = "{NOMAP}";
constexpr const char kUnknownField[] = "????";
constexpr const char kValidateFailedDeser[] = "Deserialization failed to validate, error=";
constexpr const char kValidateFailed[] = "Validation failed error=";
constexpr const char kVarint32Long[] = "Varint32 exceeded ";
constexpr const char kVarint64Long[] = "Varint64 exceeded ";

constexpr const char kSchemaLeak[] = "~SchemaDBImpl referenced Schema entries exist, leaking memory";
constexpr const char kSchemaAllocClosed[] = "SchemaDBImpl::allocate called on a closed DB";
constexpr const char kSchemaExpandClosed[] = "SchemaDBImpl::expand called on a closed DB";
constexpr const char kSchemaRefAssert[] = "Assertion Failed: se->m_ref_count > 0";
constexpr const char kSchemaClean[] = " clean ";
// kSchemaCap1 and kSchemaCap2 bracket a number in one line, as their spaces show.
constexpr const char kSchemaCap1[] = "SchemaCache: NUM_FIDS > 255 ";
constexpr const char kSchemaCap2[] = " capping to 255";
// Kept on one source line; the text equals RtText's RECORD_NO_EXPAND, which is split over two.
constexpr const char kRecordNoExpand[] = "Can not expand record, field_count exceeds 255 Current rec:";
constexpr const char kCacheCreated[] = "Cache: ";
constexpr const char kSymbolNotFound[] = "Symbol not found";

// Command words of tag-0 messages.
constexpr const char kKaReq[] = "KA_REQ";
// Words carried by tag-0 messages, not prefixes, so they have no separators; sizeof(kKaResp) - 1
// is 7.
constexpr const char kKaResp[] = "KA_RESP";
constexpr const char kKillWord[] = "KILL";
constexpr const char kLogin[] = "LOGIN";
constexpr const char kServiceEnable[] = "SERVICE_ENABLE";
constexpr const char kServiceDisable[] = "SERVICE_DISABLE";
constexpr const char kServiceDisconnect[] = "SERVICE_DISCONNECT";

}  // namespace rt_texts
}  // namespace vorn
