// Every fixed text of the HTTP message types and the blocking client, in one place. The texts are
// part of the observable behaviour (operators and applications grep logs for them), so they are
// kept exactly as they stand.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace vorn {
namespace HttpText {

// Header
constexpr const char* HDR_MALFORMED = "Cannot deserialize HttpHeader2. Malformed header.";
constexpr const char* HDR_BAD_LENGTH = "Content length too large, or negative length: ";
constexpr const char* HDR_BAD_TRANSFER_ENCODING = "Unsupported Transfer-Encoding: ";
constexpr const char* HDR_UNKNOWN_ENCODING = "unknown transfer encoding: ";

// Request writers and printer
constexpr const char* REQ_NO_METHOD = "Cannot serialize HttpRequest2. Method has not been set.";
constexpr const char* REQ_PROXY_NO_URL =
    "Cannot serialize HttpRequest2 for proxy. Full url not given";
constexpr const char* REQ_NO_HOST = "Cannot serialize HttpRequest2. No host info provided.";
constexpr const char* REQ_LENGTH_MISMATCH =
    "Cannot serialize HttpRequest2. Content-Length does not equal given content size. "
    "Content-Length = ";
constexpr const char* REQ_GIVEN_SIZE = ", given content size = ";
constexpr const char* REQ_BODY_EXCEEDS = " body size: ";
constexpr const char* REQ_EXCEEDS_LENGTH = " exceeds Content-Length: ";
constexpr const char* REQ_EXPECT_NO_CONTENT = "Expect header unset for no content ";
constexpr const char* REQ_EXPECT_HTTP_10 = "Expect header unset for HTTP/1.0 url: ";

// Request parser
constexpr const char* PRS_TOO_LARGE = "Cannot deserialize HttpRequest2. Header is too large.";
constexpr const char* PRS_TOO_LONG = "Cannot deserialize HttpRequest2. Header is too long.";
constexpr const char* PRS_METHOD = "Cannot deserialize HttpRequest2. Method not recognized.";
constexpr const char* PRS_NO_URL = "Cannot deserialize HttpRequest2. No URL found.";
constexpr const char* PRS_BAD_URL = "Cannot deserialize HttpRequest2. Malformed URL.";
constexpr const char* PRS_LINE_END = "Cannot deserialize HttpRequest2. Malformed line end.";
constexpr const char* PRS_BAD_FRAMING =
    "Cannot deserialize HttpRequest2. Transfer-Encoding or Host not acceptable.";
constexpr const char* PRS_VERSION = "Cannot deserialize HttpRequest2. Version not recognized.";
constexpr const char* PRS_BAD_HEADER = "Cannot deserialize HttpRequest2. Bad Header.";
constexpr const char* PRS_BAD_LENGTH = "Cannot deserialize HttpRequest2. Bad Content-Length.";
constexpr const char* PRS_BAD_CHUNK = "Cannot deserialize HttpRequest2. Bad chunk.";
constexpr const char* PRS_BODY_TOO_LARGE =
    "Cannot deserialize HttpRequest2. Chunked body too large.";

// Response parsers
constexpr const char* RSP_TOO_LONG = "Cannot deserialize HttpResponse2. Header is too long.";
constexpr const char* RSP_VERSION = "Cannot deserialize HttpResponse2. Version not recognized.";
constexpr const char* RSP_STATUS = "Cannot deserialize HttpResponse2. Bad Status code.";
constexpr const char* RSP_BAD_HEADER = "Cannot deserialize HttpResponse2. Bad Header.";
constexpr const char* RSP_BAD_CHUNK = "Cannot deserialize HttpResponse2. Bad chunk.";

// Response writers
constexpr const char* RSP_NO_STATUS = "Cannot serialize HttpResponse2. Status has not been set.";
constexpr const char* RSP_NO_REASON = "Cannot serialize HttpResponse2. Reason has not been set.";
constexpr const char* RSP_LENGTH_MISMATCH =
    "Cannot serialize HttpResponse2. Content-Length does not equal given content size. "
    "Content-Length = ";
constexpr const char* RSP_BAD_STATUS = "serializing response, bad status: ";
constexpr const char* RSP_CONVERTING = " coverting to ";
constexpr const char* RSP_FIXING = "PERFORMANCE - fixing header serialization. line: ";

// Multipart form
constexpr const char* FORM_LOOKUP = "Error inserting into lookup map: ";

// Principal and system ticket
constexpr const char* TKT_PIPE = "tiko ticket error on pipe() err: ";
constexpr const char* TKT_FORK = "tiko ticket error on fork() err: ";
constexpr const char* TKT_EXEC = "tiko ticket error on exec() in child err: ";
constexpr const char* TKT_READ = "tiko ticket error on read() err: ";
constexpr const char* TKT_CHILD = "tiko ticket error in child ";
constexpr const char* TKT_TIMEOUT = "tiko ticket program did not finish within ";
constexpr const char* TKT_FAILED = "tiko failed to generate a ticket err: ";

// Timing
constexpr const char* TIM_TWICE = "HttpTiming::response() invoked twice";
constexpr const char* TIM_CLIENT_ERROR = "HttpClient Interface Error";
constexpr const char* TIM_OPEN_ERROR = "HTTP_TIMING: Error opening ";

// Ticket child and request body fragments
constexpr const char* TKT_MS_KILLED = " ms, killed";
constexpr const char* TKT_WAITID = "waitid()";
constexpr const char* TKT_ERR = " err: ";
constexpr const char* TKT_RECVD_SIGNAL = "recvd signal: ";
constexpr const char* TKT_EXITED_ERROR = "exited error: ";
constexpr const char* TKT_NCONSUMED = " nconsumed: ";
constexpr const char* TKT_SIZE = " size: ";
constexpr const char* REQ_BODY_TAIL = " body:\n";
constexpr const char* REQ_PREFIX = "request ";

}  // namespace HttpText
}  // namespace vorn
