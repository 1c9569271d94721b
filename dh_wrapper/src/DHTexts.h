// Every fixed text of the key exchange, in one place. The texts are part of the
// observable behaviour (callers show and compare them), so they are kept
// exactly as they stand.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace pxn {
namespace DHText {

// A step failed but OpenSSL queued no error: still a failure for the caller.
constexpr const char* UNKNOWN_ERROR = "UNKNOWN OPENSSL ERROR";
constexpr const char* BAD_PEER_KEY = "peer public key is not a hexadecimal point";

}  // namespace DHText
}  // namespace pxn
