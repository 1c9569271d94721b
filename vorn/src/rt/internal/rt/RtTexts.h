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

// Texts that end in a colon or a space are prefixes. The caller streams a value straight after
// them, so the trailing blank is part of what a log search matches.
constexpr const char* MSG_DATA_LEN_ZERO = "msg deserialzation data_len == 0 for msg: ";
constexpr const char* PARSE_OVERFLOW = "Parse overflow! ";
constexpr const char* PARSE_UNDERFLOW = "Parse underflow! ";
// Starts and ends with a space because it is a middle piece: it is joined after another text and
// before the value it introduces.
constexpr const char* BUF = " Buf: ";
constexpr const char* MSG_FREE_LIST = "RT_Message freeList is not maintained on Linux";
constexpr const char* REQ_FREE_LIST = "RT_Request freeList is not maintained on Linux";
constexpr const char* REQ_TOO_SHORT = "Parse overflow req must be >= 13 bytes";
constexpr const char* REQ_PROTOCOL = "RT_Request. Protocol error!!";
constexpr const char* REQ_DESER_FAILED = "msg deserialization failed e:";
constexpr const char* MSG_DESER_FAILED = "RT: Msg Deserialization e:";
// Has two spaces after the full stop, so a search written with one space would miss it.
constexpr const char* BAD_PROTOCOL = "RT: Bad Protocol, Closing connection.  Msg type: ";
constexpr const char* INFLATE_FAILED = "inflate failed; e: ";
constexpr const char* ZLIB_INFLATE_FAILED = "zlib_inflate failed; e: ";
// A whole line with nothing streamed after it, unlike the inflate texts above, whose trailing
// space leads into an error value.
constexpr const char* INFLATE_STREAM_LOST = "RT: compressed stream lost; input refused";
// The byte count is streamed after the trailing space.
constexpr const char* UNREAD_INPUT_FULL = "RT: unread input too large, bytes: ";
constexpr const char* KA_REQ_IN = "Received a KA request";
constexpr const char* KA_REQ_FROM = "Received a Keepalive request from mr; msg:";
constexpr const char* KA_RESP_IN = "Received a KA response";
constexpr const char* KA_RESP_FROM = "Received a Keepalive response from mr; msg:";
constexpr const char* KA_WRITE_FAILED = "RT_Pub: Writing keepalive response; err:";
constexpr const char* KILL = "Received a KILL message";
constexpr const char* KILL_REASON = "KILL reason: ";
constexpr const char* EXITING = "Exiting";
// NO_MAP and UNKNOWN_FIELD are whole marks rather than prefixes, with no separator for a value to
// follow.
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
// SCHEMA_CAP1 and SCHEMA_CAP2 are the two halves of one line with a number between them: 300 gives
// "SchemaCache: NUM_FIDS > 255 300 capping to 255".
constexpr const char* SCHEMA_CAP1 = "SchemaCache: NUM_FIDS > 255 ";
constexpr const char* SCHEMA_CAP2 = " capping to 255";
// Split over two source lines only; the literal is one string, ending in a colon before the record
// that is streamed after it.
constexpr const char* RECORD_NO_EXPAND =
    "Can not expand record, field_count exceeds 255 Current rec:";
constexpr const char* CACHE_CREATED = "Cache: ";
constexpr const char* SYMBOL_NOT_FOUND = "Symbol not found";

// Command words of tag-0 messages.
constexpr const char* KA_REQ = "KA_REQ";
// Words rather than prefixes, so they carry no separators. Tag-0 messages carry them, so a peer
// must see this exact spelling.
constexpr const char* KA_RESP = "KA_RESP";
constexpr const char* KILL_WORD = "KILL";
constexpr const char* LOGIN = "LOGIN";
constexpr const char* SERVICE_ENABLE = "SERVICE_ENABLE";
constexpr const char* SERVICE_DISABLE = "SERVICE_DISABLE";
constexpr const char* SERVICE_DISCONNECT = "SERVICE_DISCONNECT";

// Record publishers: watch list, connection, input and output.
constexpr const char* WL_HAS_ACTIVE = "Has active requesting tag: ";
// WL_HAS_ACTIVE, this text and WL_ASKING_SYM read as one line when streamed in turn with their
// values: tag 7, sym A and sym B give "Has active requesting tag: 7 with another sym: A, asking
// sym: B".
constexpr const char* WL_OTHER_SYM = " with another sym: ";
constexpr const char* WL_ASKING_SYM = ", asking sym: ";
// WL_DUPLICATE_REQ pairs with WL_SYM, and WL_NO_INDEX with WL_KEY, in the same way.
constexpr const char* WL_DUPLICATE_REQ = "Duplicate req, tag: ";
constexpr const char* WL_SYM = ", sym: ";
constexpr const char* WL_NO_INDEX = "No index by tag: ";
constexpr const char* WL_KEY = ", key: ";
constexpr const char* PUB_GET_IP_PORT = "get ip and port for ";
constexpr const char* PUB_E = " e:";
constexpr const char* PUB_CONNECT = "connect ";
// These four texts share the start "RT: connect() failed to ", so one search finds every one of
// them.
constexpr const char* PUB_NONBLOCK_FAILED = "RT: connect() failed to set socket to non-blocking e:";
constexpr const char* PUB_SNDBUF_FAILED = "RT: connect() failed to set sockopt send buff size e:";
constexpr const char* PUB_RCVBUF_FAILED = "RT: connect() failed to set sockopt recv buff size e:";
constexpr const char* PUB_LOGIN_FAILED = "RT: connect() failed to send login packet e:";
constexpr const char* PUB_COMPLETE = " complete: ";
constexpr const char* PUB_LOGOUT_FAILED = "sending logout message e:";
constexpr const char* PUB_READ_NOTHING = "TODO: REMOVE RECEIVED UNEXPECTED ERR:";
constexpr const char* PUB_READ_FAILED = "dispatch_requests: read e:";
constexpr const char* PUB_WEIRD_MESSAGE = "Weird message ";
constexpr const char* PUB_MSG_DESER_FAILED = "RT_Pub: Msg Deserialization e:";
constexpr const char* PUB_CTRL_FAILED = "RT_Pub: Handle Line Ctrl Msg e:";
constexpr const char* PUB_SZ = " Sz: ";
constexpr const char* PUB_MSG_DUMP = " Msg->";
constexpr const char* PUB_BAD_PROTOCOL = "RT_Pub: Bad Protocol; Dropping Msg.  mtype: ";
constexpr const char* PUB_BAD_PROTOCOL_DUMP = "; Msg->";
constexpr const char* PUB_DUPLICATE_TAG = "request duplicate tag:";
constexpr const char* PUB_R = " R: ";
constexpr const char* PUB_IN_REQUEST = "in request = ";
constexpr const char* PUB_WL = "WL=>";
constexpr const char* PUB_WL_REFUSED = "watchlist (duplicate/noresource)";
constexpr const char* PUB_CXL = "CXL: ";
constexpr const char* PUB_SEND_CANCEL_FAILED = "RT_Publisher send_cancel_message e:";
constexpr const char* PUB_FOR = " for ";
constexpr const char* PUB_CANCEL_PENDING = "Cancel received on a pending request tag: ";
constexpr const char* PUB_SYM = " sym: ";
constexpr const char* PUB_CANCEL_AFTER_CLOSE = "Cancel receieved after a close message tag: ";
constexpr const char* PUB_UNKNOWN_CTRL = "Unknown control message type: ";
constexpr const char* PUB_IGNORING = "; Ignoring.";
constexpr const char* PUB_KILL_TO_APP = "KILL handed to the application; the process keeps running";
constexpr const char* PUB_WRITE_FAILED = "RT: Write to MR e:";
// One string split over two source lines, followed by the queued amount. sock_out_buff is bounded
// by RT_Publisher::kMaxQueuedOutput.
constexpr const char* PUB_OUTPUT_FULL =
    "RT: output to MR over its limit, message refused; queued: ";
constexpr const char* PUB_BAD_STATE = "watchlist bad state, expected tag: ";
// Ends in a line break, so the watch-list dump that follows PUB_BAD_STATE, a tag and this text
// begins on a line of its own.
constexpr const char* PUB_BAD_STATE_TAIL = " to be in request map only. wl =>\n";
constexpr const char* PUB_REPLIED_CANCELED = "Publisher replied to previous canceled tag: ";
// One string split over two source lines, with a tag streamed after it.
constexpr const char* PUB_NO_CLOSE_FLAG =
    "Publisher did not set close flag.  Setting on its behalf tag: ";
constexpr const char* PUB_TAG = " tag: ";
constexpr const char* PUB_SYM_NOSPACE = " sym:";
constexpr const char* PUB_SENDING_UPDATE = "Sending update ";
constexpr const char* PUB_EMPTY_KEY = "{empty}";
constexpr const char* PUB2_NEW_REQ = "new req";
// PUB2_TAG and PUB2_NOT_FOUND bracket a tag: 12 gives "tag 12 not found". PUB2_SERVICE brackets a
// name the same way with the texts below.
constexpr const char* PUB2_TAG = "tag ";
constexpr const char* PUB2_NOT_FOUND = " not found";
constexpr const char* PUB2_SERVICE = "service ";
// Differs from PUB2_SERVICE only by the missing trailing space, so the two produce different
// output.
constexpr const char* PUB2_SERVICE_NOSPACE = "service";
constexpr const char* PUB2_NOT_FOUND_IGNORING = " not found, ignoreing";
constexpr const char* PUB2_ALREADY_EXISTS = " already exists, ignoreing";
// Leads with a space, so it joins after an earlier piece, and the limit is streamed after it.
constexpr const char* PUB2_TOO_MANY_TAGS = " refused: open tags at their limit of ";
// A whole text with no separator for a value.
constexpr const char* PUB2_TOO_MANY_TAGS_REPLY = "too many open requests";
constexpr const char* PUB2_NEW_MESSAGE = "new message";
constexpr const char* PUB2_NEW_CTRL = "new ctrl message";
constexpr const char* PUB2_READER_CLOSE = "RT: input from MR cannot be read on; closing e:";
// With TCP_CLIENT_SECONDS around a number: 5 gives "connection failed, will try again in 5
// seconds".
constexpr const char* TCP_CLIENT_RETRY = "connection failed, will try again in ";
constexpr const char* TCP_CLIENT_SECONDS = " seconds";
// Upper-case words like the command words above, with no separators.
constexpr const char* LOGOUT = "LOGOUT";
constexpr const char* PATH_COST = "PATH_COST";
constexpr const char* CONNECTED = "CONNECTED";
constexpr const char* DISCONNECTED = "DISCONNECTED";

// Bounded dumps and rate-limited lines.
constexpr const char* DUMP_LEN = " len: ";
// With size 1500 and cap 1000, a bounded dump shows " len: 1500", then the first 1000 bytes and "
// ... (500 more bytes not shown)".
constexpr const char* DUMP_CUT = " ... (";
constexpr const char* DUMP_CUT_TAIL = " more bytes not shown)";
// SuppressedNote of 3 gives " (3 similar lines suppressed)"; for 0 nothing is streamed.
constexpr const char* SUPPRESSED = " (";
constexpr const char* SUPPRESSED_TAIL = " similar lines suppressed)";

}  // namespace RtText
}  // namespace vorn
