// Base64 (RFC 4648 standard alphabet, '=' padding) into and out of caller
// buffers, with optional CRLF line breaks every 76 characters. The ticket
// verifier decodes signatures with it; the HTTP service and the record
// protocol use it for credentials.
#pragma once

#include <vorn/Export.h>

#include <cstddef>

namespace vorn {

// The 64 characters of the standard alphabet, in value order.
QRVQD_API extern const char b64charset[65];

// Value of each input byte: 0..63 for alphabet characters, 100 for '=',
// 102 for a byte the decoder skips.
QRVQD_API extern const unsigned char b64revcharset[256];

// Exact number of characters base64_encode writes for src_len bytes.
QRVQD_API size_t base64_encode_size(size_t src_len, bool insertNewLines);

// Writes the encoding of size bytes to dest (no NUL is added) and returns the
// number of characters written. With insertNewLines a CRLF follows every 76
// characters unless the output ends there.
QRVQD_API size_t base64_encode(void* dest, const void* src, size_t size, bool insertNewLines);

// Decodes size characters of src into dest and returns the number of bytes
// written, 0 for malformed input (logged at warning level). Bytes outside the
// alphabet are skipped between characters; input after a padded group is
// ignored. dest must hold 3 bytes for every 4 input characters, counting a
// final partial group as a whole one: ((size + 3) / 4) * 3 always suffices.
QRVQD_API size_t base64_decode(void* dest, const void* src, size_t size);

// Value of the next alphabet character or '=' at or after idx_src, advancing
// idx_src past it; 101 when the input ends first. Requires idx_src < size.
QRVQD_API unsigned char revchar(const unsigned char* src, size_t& idx_src, size_t& size);

}  // namespace vorn
