// zlib deflate/inflate wrappers that write straight into a vorn::DynBuffer.
//
// ZlibStreamDeflate keeps one gzip stream open across many writes (the
// server-side HTTP connection compresses response content with it);
// zlib_deflate / zlib_inflate compress or decompress one block (the
// compressing proxy and its subscribers); ZlibStreamInflate and
// ZlibDecompressor inflate a sequence of blocks. Results are 0 or a negative
// zlib code; failures are also logged. Inflating takes an output limit so that
// a small hostile input cannot expand without bound.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include <vorn/DynBuffer.h>
#include <vorn/Export.h>

namespace vorn {

// Output limit that disables the check; for input the caller produced itself.
constexpr size_t ZLIB_NO_OUTPUT_LIMIT = SIZE_MAX;
// Default bound on the bytes one inflate call may produce.
constexpr size_t ZLIB_DEFAULT_OUTPUT_LIMIT = size_t(64) << 20;
// Result of an inflate that would exceed its output limit (zlib's Z_BUF_ERROR).
constexpr int ZLIB_E_OUTPUT_LIMIT = Z_BUF_ERROR;

class QRVQD_API ZlibStreamInflate {
 public:
  ZlibStreamInflate();
  ~ZlibStreamInflate();
  ZlibStreamInflate(const ZlibStreamInflate&) = delete;
  ZlibStreamInflate& operator=(const ZlibStreamInflate&) = delete;

  // Accepts zlib or gzip headers, or raw deflate data with noheader.
  int initialize(bool noheader);
  // Appends everything the block decompresses to; at most max_output bytes
  // per call, beyond which the result is ZLIB_E_OUTPUT_LIMIT. Bytes that
  // follow the end of the compressed stream are refused (Z_DATA_ERROR).
  int inflate(const void* data, unsigned int size, DynBuffer& out,
              size_t max_output = ZLIB_DEFAULT_OUTPUT_LIMIT);
  int cleanup();

 private:
  z_stream z_strm_inf;
  bool initialized;
};

class QRVQD_API ZlibStreamDeflate {
 public:
  ZlibStreamDeflate();
  ~ZlibStreamDeflate();
  ZlibStreamDeflate(const ZlibStreamDeflate&) = delete;
  ZlibStreamDeflate& operator=(const ZlibStreamDeflate&) = delete;

  // Starts a gzip stream (default level, 32 KiB window).
  int initialize();
  // Compresses the block and sync-flushes: everything given so far can be
  // decompressed from what is in out.
  int deflate(const void* data, unsigned int size, DynBuffer& out);
  // Appends the final block and the gzip trailer to out, completing the
  // stream, and ends it.
  int cleanup(DynBuffer& out);
  // Ends the stream without writing its final block (abandons it).
  int cleanup();

 private:
  z_stream z_strm_def;
  bool initialized;
};

// One block in, appended to out. zlib_deflate writes one complete gzip
// stream; zlib_inflate reads zlib or gzip data (raw deflate with noheader).
QRVQD_API int zlib_inflate(const void* data, unsigned int size, DynBuffer& out, bool noheader,
                           size_t max_output = ZLIB_DEFAULT_OUTPUT_LIMIT);
QRVQD_API int zlib_deflate(const void* data, unsigned int size, DynBuffer& out);

// Accumulates the output of a sequence of zlib or gzip blocks.
class QRVQD_API ZlibDecompressor {
 public:
  // max_output bounds everything held in data().
  explicit ZlibDecompressor(size_t max_output = ZLIB_DEFAULT_OUTPUT_LIMIT);
  ~ZlibDecompressor();
  ZlibDecompressor(const ZlibDecompressor&) = delete;
  ZlibDecompressor& operator=(const ZlibDecompressor&) = delete;

  int decompress(const void* data, unsigned long size);
  DynBuffer& data() { return m_out; }
  const DynBuffer& data() const { return m_out; }

 private:
  z_stream m_zstrm;
  DynBuffer m_out;
  size_t m_max_output;
};

}  // namespace vorn
