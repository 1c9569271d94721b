// Helpers of the first-generation HTTP types and connections.
//
// Framing of first-generation messages. Header names of these types compare
// with case, but a peer may write "content-length" in any case: reading the
// length with case would take its body for the next message. So the framing
// lines are looked up without regard to case, and a length that is not a
// plain decimal number is refused rather than guessed.
#pragma once

#include <vorn/HttpHeader.h>
#include <vorn/HttpRequest.h>

#include <cstdint>
#include <string>

namespace vorn {
namespace http1_framing {

enum LengthResult { LENGTH_ABSENT, LENGTH_OK, LENGTH_BAD };

// The value of the first header whose name equals `lower` without regard
// to case; null when there is none.
const std::string* find_nocase(const HttpHeader& h, const char* lower);
// Reads "Content-Length": digits only (blanks around allowed), at most
// `limit`.
LengthResult content_length(const HttpHeader& h, uint64_t limit, uint64_t* length);

// True when the request's "Connection" holds the token "keep-alive" (any
// case) among its comma-separated tokens.
bool asks_keep_alive(const HttpHeader& h);

// The request's parameters as a query text: every value of every name in
// first-arrival order, name and value percent-encoded, joined by "&".
std::string query_text(const HttpRequest& request);

}  // namespace http1_framing
}  // namespace vorn
