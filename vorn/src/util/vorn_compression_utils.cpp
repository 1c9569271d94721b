// zlib wrappers: every pass writes in place at the tail of a DynBuffer.
#include <vorn/utils/compression.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include <vorn/Logger.h>

#include "util/UtilTexts.h"

namespace vorn {

namespace {

constexpr int k_window_auto = 32 + 15;  // zlib or gzip header, detected
constexpr int k_window_raw = -15;
constexpr int k_window_gzip = 16 + 15;
constexpr int k_mem_level = 8;

// Bounds on one pass's output room: at least enough to make progress on tiny
// inputs, at most a size that does not reserve far ahead of what arrives.
constexpr size_t k_min_inflate_chunk = 64;
constexpr size_t k_max_chunk = size_t(4) << 20;
constexpr size_t k_min_deflate_chunk = 7;
// zlib takes 32-bit lengths.
constexpr size_t k_max_pass_input = size_t(1) << 30;

void reset_stream(z_stream& zs) {
  std::memset(&zs, 0, sizeof zs);
  zs.zalloc = Z_NULL;
  zs.zfree = Z_NULL;
  zs.opaque = Z_NULL;
  zs.next_in = Z_NULL;
  zs.avail_in = 0;
}

const char* zmsg(const z_stream& zs) { return zs.msg != nullptr ? zs.msg : ""; }

// Feeds whatever zs.next_in / avail_in hold through inflate, appending to
// out. Keeps going while a pass filled all its room (zlib may hold more
// output) or input remains, and stops when a pass can make no progress.
// At most max_output bytes are appended; one byte of extra room tells a
// stream that ends exactly at the limit from one that goes beyond it.
int inflate_pending(z_stream& zs, DynBuffer& out, size_t chunk, size_t max_output) {
  size_t produced = 0;
  for (;;) {
    size_t room = chunk;
    if (max_output != ZLIB_NO_OUTPUT_LIMIT && room > max_output - produced + 1)
      room = max_output - produced + 1;
    unsigned char* w = out.reserve_write(room);
    zs.next_out = w;
    zs.avail_out = static_cast<uInt>(room);
    const uInt in_before = zs.avail_in;
    const int rc = ::inflate(&zs, Z_SYNC_FLUSH);
    const size_t written = room - zs.avail_out;
    if (rc < 0) {
      if (rc == Z_BUF_ERROR && zs.avail_in == 0 && written == 0) return Z_OK;
      VORN_LOG(VORN_LOG_ERROR, UtilText::INFLATE_FAILED << rc << UtilText::DESC << zmsg(zs));
      return rc;
    }
    if (rc == Z_NEED_DICT) {
      VORN_LOG(VORN_LOG_ERROR,
               UtilText::INFLATE_FAILED << rc << UtilText::DESC << UtilText::NEED_DICT);
      return Z_DATA_ERROR;
    }
    if (max_output != ZLIB_NO_OUTPUT_LIMIT && produced + written > max_output) {
      out.commit_write(max_output - produced);
      VORN_LOG(VORN_LOG_ERROR, UtilText::LIMIT << max_output << UtilText::BYTES);
      return ZLIB_E_OUTPUT_LIMIT;
    }
    out.commit_write(written);
    produced += written;
    if (rc == Z_STREAM_END) {
      if (zs.avail_in != 0) {
        VORN_LOG(VORN_LOG_ERROR,
                 UtilText::INFLATE_FAILED << Z_DATA_ERROR << UtilText::DESC << UtilText::AFTER_END);
        return Z_DATA_ERROR;
      }
      return Z_OK;
    }
    if (zs.avail_out != 0 && zs.avail_in == 0) return Z_OK;
    if (written == 0 && zs.avail_in == in_before) return Z_OK;  // no progress possible
  }
}

int inflate_block(z_stream& zs, const void* data, size_t size, DynBuffer& out, size_t max_output) {
  const size_t chunk = std::min(std::max(size * 8, k_min_inflate_chunk), k_max_chunk);
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  zs.avail_in = static_cast<uInt>(size);
  return inflate_pending(zs, out, chunk, max_output);
}

// Deflates zs.next_in / avail_in with the given flush mode, appending to out.
int deflate_pending(z_stream& zs, DynBuffer& out, size_t chunk, int flush) {
  for (;;) {
    unsigned char* w = out.reserve_write(chunk);
    zs.next_out = w;
    zs.avail_out = static_cast<uInt>(chunk);
    const int rc = ::deflate(&zs, flush);
    const size_t written = chunk - zs.avail_out;
    if (rc < 0) {
      if (rc == Z_BUF_ERROR && zs.avail_in == 0 && written == 0) return Z_OK;
      VORN_LOG(VORN_LOG_ERROR, UtilText::DEFLATE_FAILED << rc << UtilText::DESC << zmsg(zs));
      return rc;
    }
    out.commit_write(written);
    if (rc == Z_STREAM_END || zs.avail_out != 0) return Z_OK;
  }
}

size_t deflate_chunk(size_t size) {
  return std::min(std::max(size / 8, k_min_deflate_chunk), k_max_chunk);
}

}  // namespace

// ---------------------------------------------------------------------------

ZlibStreamInflate::ZlibStreamInflate() : initialized(false) { reset_stream(z_strm_inf); }

ZlibStreamInflate::~ZlibStreamInflate() { cleanup(); }

int ZlibStreamInflate::initialize(bool noheader) {
  cleanup();
  reset_stream(z_strm_inf);
  const int rc = inflateInit2(&z_strm_inf, noheader ? k_window_raw : k_window_auto);
  initialized = rc == Z_OK;
  return rc;
}

int ZlibStreamInflate::inflate(const void* data, unsigned int size, DynBuffer& out,
                               size_t max_output) {
  if (!initialized) return Z_STREAM_ERROR;
  return inflate_block(z_strm_inf, data, size, out, max_output);
}

int ZlibStreamInflate::cleanup() {
  if (!initialized) return Z_OK;
  initialized = false;
  return inflateEnd(&z_strm_inf);
}

// ---------------------------------------------------------------------------

ZlibStreamDeflate::ZlibStreamDeflate() : initialized(false) { reset_stream(z_strm_def); }

ZlibStreamDeflate::~ZlibStreamDeflate() { cleanup(); }

int ZlibStreamDeflate::initialize() {
  cleanup();
  reset_stream(z_strm_def);
  const int rc = deflateInit2(&z_strm_def, Z_DEFAULT_COMPRESSION, Z_DEFLATED, k_window_gzip,
                              k_mem_level, Z_DEFAULT_STRATEGY);
  initialized = rc == Z_OK;
  return rc;
}

int ZlibStreamDeflate::deflate(const void* data, unsigned int size, DynBuffer& out) {
  if (!initialized) return Z_STREAM_ERROR;
  z_strm_def.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  z_strm_def.avail_in = size;
  return deflate_pending(z_strm_def, out, deflate_chunk(size), Z_SYNC_FLUSH);
}

int ZlibStreamDeflate::cleanup(DynBuffer& out) {
  if (!initialized) return Z_OK;
  initialized = false;
  z_strm_def.next_in = Z_NULL;
  z_strm_def.avail_in = 0;
  const int rc = deflate_pending(z_strm_def, out, deflate_chunk(0), Z_FINISH);
  const int end_rc = deflateEnd(&z_strm_def);
  return rc != Z_OK ? rc : end_rc;
}

int ZlibStreamDeflate::cleanup() {
  if (!initialized) return Z_OK;
  initialized = false;
  // Unfinished output is discarded on purpose here; zlib reports that as
  // Z_DATA_ERROR, which is no failure for an abandoned stream.
  const int rc = deflateEnd(&z_strm_def);
  return rc == Z_DATA_ERROR ? Z_OK : rc;
}

// ---------------------------------------------------------------------------

int zlib_inflate(const void* data, unsigned int size, DynBuffer& out, bool noheader,
                 size_t max_output) {
  ZlibStreamInflate strm;
  int rc = strm.initialize(noheader);
  if (rc != Z_OK) {
    VORN_LOG(VORN_LOG_ERROR, UtilText::ZI_INIT << rc);
    return rc;
  }
  rc = strm.inflate(data, size, out, max_output);
  if (rc != Z_OK) {
    VORN_LOG(VORN_LOG_ERROR, UtilText::ZI_PASS << rc);
    strm.cleanup();
    return rc;
  }
  rc = strm.cleanup();
  if (rc != Z_OK) {
    VORN_LOG(VORN_LOG_ERROR, UtilText::ZI_CLEANUP << rc);
    return rc;
  }
  return Z_OK;
}

int zlib_deflate(const void* data, unsigned int size, DynBuffer& out) {
  ZlibStreamDeflate strm;
  int rc = strm.initialize();
  if (rc != Z_OK) {
    VORN_LOG(VORN_LOG_ERROR, UtilText::ZD_INIT << rc);
    return rc;
  }
  rc = strm.deflate(data, size, out);
  if (rc != Z_OK) {
    VORN_LOG(VORN_LOG_ERROR, UtilText::ZD_PASS << rc);
    strm.cleanup();
    return rc;
  }
  rc = strm.cleanup(out);
  if (rc != Z_OK) {
    VORN_LOG(VORN_LOG_ERROR, UtilText::ZD_CLEANUP << rc);
    return rc;
  }
  return Z_OK;
}

// ---------------------------------------------------------------------------

ZlibDecompressor::ZlibDecompressor(size_t max_output) : m_out(512), m_max_output(max_output) {
  reset_stream(m_zstrm);
  const int rc = inflateInit2(&m_zstrm, k_window_auto);
  if (rc != Z_OK) {
    VORN_LOG(VORN_LOG_ERROR, UtilText::INFLATE_INIT << rc);
    m_zstrm.state = Z_NULL;
  }
}

ZlibDecompressor::~ZlibDecompressor() {
  if (m_zstrm.state != Z_NULL) inflateEnd(&m_zstrm);
}

int ZlibDecompressor::decompress(const void* data, unsigned long size) {
  if (size == 0) return Z_OK;
  if (m_zstrm.state == Z_NULL) return Z_STREAM_ERROR;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (size != 0) {
    const size_t piece = std::min<size_t>(size, k_max_pass_input);
    const size_t limit = m_max_output == ZLIB_NO_OUTPUT_LIMIT
                             ? ZLIB_NO_OUTPUT_LIMIT
                             : (m_out.size() >= m_max_output ? 0 : m_max_output - m_out.size());
    const int rc = inflate_block(m_zstrm, p, piece, m_out, limit);
    if (rc != Z_OK) return rc;
    p += piece;
    size -= piece;
  }
  return Z_OK;
}

}  // namespace vorn
