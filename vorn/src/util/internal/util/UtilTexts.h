// Every fixed text of the utilities, in one place. The texts are part of the
// observable behaviour (operators grep logs for them, callers show them), so
// they are kept exactly as they stand.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace vorn {
namespace UtilText {

// Base64.
constexpr const char* FAIL_EQUALS = "failing early on '='";
constexpr const char* FAIL_LENGTH = "failing early on length";
constexpr const char* WARN_ONE_PAD = "there should be two '=' at end, not one";

// Compression.
constexpr const char* INFLATE_FAILED = "inflate failed; e: ";
constexpr const char* DEFLATE_FAILED = "deflate failed; e: ";
constexpr const char* DESC = ", desc: ";
constexpr const char* AFTER_END = "compressed data continues after the end of the stream";
constexpr const char* NEED_DICT = "compressed data needs a preset dictionary";
constexpr const char* LIMIT = "inflate output exceeds the limit of ";
constexpr const char* BYTES = " bytes";
constexpr const char* INFLATE_INIT = "inflateinit error: ";
constexpr const char* ZI_INIT = "zlib_inflate's initialize() failed; e: ";
constexpr const char* ZI_PASS = "zlib_inflate's inflate() failed; e: ";
constexpr const char* ZI_CLEANUP = "zlib_inflate's cleanup() failed; e: ";
constexpr const char* ZD_INIT = "zlib_deflate's initialize() failed; e: ";
constexpr const char* ZD_PASS = "zlib_deflate's deflate() failed; e: ";
constexpr const char* ZD_CLEANUP = "zlib_deflate's cleanup() failed; e: ";

// Dump filters.
constexpr const char* COMPILE_ERROR = "Error: Couldn't compile regex: ";
constexpr const char* COMPILE_STATUS = ". Status: ";
constexpr const char* EMPTY_MATCH = "Error: match of 0 length. Please check the regex: ";

// Excerpts of a peer's text in log lines.
constexpr const char* EXCERPT_CUT = " ... (";
constexpr const char* EXCERPT_CUT_TAIL = " more bytes not shown)";

// Symmetric ciphers.
constexpr const char* WEAK_DES_KEY =
    "Key passed into DES constructor is weak and will provide inferior encryption";
constexpr const char* CIPHER_FAILED = "Symmetric cipher: ";
constexpr const char* STEP_LOADING_THE_LEGACY_PROVIDER = "loading the legacy provider";
constexpr const char* STEP_ALLOCATING_A_CONTEXT = "allocating a context";
constexpr const char* STEP_INITIALISING_THE_CIPHER = "initialising the cipher";
constexpr const char* STEP_SETTING_THE_KEY_LENGTH = "setting the key length";
constexpr const char* STEP_DISABLING_PADDING = "disabling padding";
constexpr const char* STEP_SETTING_THE_KEY = "setting the key";
constexpr const char* STEP_SETTING_THE_VECTOR = "setting the vector";
constexpr const char* STEP_SETTING_THE_POSITION = "setting the position";
constexpr const char* STEP_PROCESSING_DATA = "processing data";
constexpr const char* STEP_READING_THE_VECTOR = "reading the vector";
constexpr const char* STEP_READING_THE_POSITION = "reading the position";
constexpr const char* STEP_UNSUPPORTED_KEY_SIZE = "unsupported key size";
constexpr const char* STEP_CIPHER_NOT_SET_UP = "cipher not set up";

// File search.
constexpr const char* NOT_FOUND = " not found in path ";

// Random seeding.
constexpr const char* NEEDS_SEED = "PRNG needs to be seeded";
constexpr const char* SIZE_TOO_SMALL = "param rand_size to seed_PRNG() must be > 1; sz: ";
constexpr const char* SIZE_TOO_LARGE =
    "param rand_size to seed_PRNG() too large; decreasing to 256; sz:";
constexpr const char* NOT_POWER_OF_2 = "param rand_size to seed_PRNG() not a power of 2; old_sz:";
constexpr const char* NEW_SIZE = ", new_sz:";
constexpr const char* SEEDED = "PRNG has been seeded";
constexpr const char* TROUBLE = "Having trouble seeding PRNG; loop_counter: ";
constexpr const char* GAVE_UP = "PRNG could not be seeded from the operating system; passes: ";

}  // namespace UtilText
}  // namespace vorn
