// Tagged values: setters, conversions, raw copies and ordering.
#include <MD/MD_Variant.h>

#include "MD_Diagnostic.h"
#include "MD_Texts.h"

#include <boost/lexical_cast.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>

namespace MD {

// ---------------------------------------------------------------------------
// BufferHolder / BadVariantCast
// ---------------------------------------------------------------------------

BufferHolder::BufferHolder(size_t s, const void* d) : size(0), data(nullptr) {
  // An empty source allocates nothing. When allocation fails a diagnostic is written and the
  // holder stays empty, with size 0 and null data; nothing is thrown.
  if (s == 0) return;
  data = std::malloc(s);
  if (data == nullptr) {
    Diagnostic() << TEXT::BUFFER_ALLOC << s << std::endl;
    return;
  }
  std::memcpy(data, d, s);
  size = static_cast<unsigned int>(s);
}

BufferHolder::BufferHolder(const BufferHolder& other) : BufferHolder(other.size, other.data) {}

// Copy and swap: the old block is freed by the copy's destructor after the swap. If the copy's
// allocation fails, this holder ends up empty rather than unchanged.
BufferHolder& BufferHolder::operator=(const BufferHolder& other) {
  if (this != &other) {
    BufferHolder copy(other);
    std::swap(size, copy.size);
    std::swap(data, copy.data);
  }
  return *this;
}

BufferHolder::~BufferHolder() { std::free(data); }

BadVariantCast::~BadVariantCast() = default;
const char* BadVariantCast::what() const noexcept { return TEXT::BAD_VARIANT_CAST; }

// ---------------------------------------------------------------------------
// Lifetime and setters
// ---------------------------------------------------------------------------

namespace {
// Reads through memcpy, so wire bytes need no alignment for T.
template <class T>
T read_raw(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
}  // namespace

// Starting as DUMMY with zeroed data leaves operator= nothing to free.
MD_Variant::MD_Variant(const MD_Variant& other) : type(DUMMY) {
  data.i64data = 0;
  *this = other;
}

// The owned kinds STRING, MAP, BUFFER and DATETIME are copied deeply through their setters; every
// other tag, EPOCH_NSEC included, lives in the union and is copied bit for bit.
MD_Variant& MD_Variant::operator=(const MD_Variant& other) {
  if (this == &other) return *this;
  switch (other.type) {
    case STRING:
      String(*other.data.strdata);
      break;
    case MAP:
      Map(*other.data.mapdata);
      break;
    case BUFFER:
      Buffer(*other.data.rawdata);
      break;
    case DATETIME:
      DateTime(*other.data.dtdata);
      break;
    default: {
      // `other` may live inside the value about to be released (an entry
      // of this variant's own map): take its tag and value first.
      const VarType t = other.type;
      const DataRep d = other.data;
      DestroyExisting();
      type = t;
      data = d;
      break;
    }
  }
  return *this;
}

// Frees the heap value of the four owned kinds; every other tag holds its value inline.
void MD_Variant::DestroyExisting() {
  switch (type) {
    case STRING:
      delete data.strdata;
      break;
    case MAP:
      delete data.mapdata;
      break;
    case BUFFER:
      delete data.rawdata;
      break;
    case DATETIME:
      delete data.dtdata;
      break;
    default:
      break;
  }
  // Leave a harmless state behind: callers set a new tag right after.
  type = DUMMY;
  data.i64data = 0;
}

void MD_Variant::Char(char v) {
  DestroyExisting();
  type = CHAR;
  data.cdata = v;
}
void MD_Variant::Short(short v) {
  DestroyExisting();
  type = SHORT;
  data.sdata = v;
}
// Each const void* overload reads exactly the size of its type from a byte pointer that need not
// be aligned.
void MD_Variant::Short(const void* p) { Short(read_raw<short>(p)); }
void MD_Variant::Int(int v) {
  DestroyExisting();
  type = INT;
  data.idata = v;
}
void MD_Variant::Int(const void* p) { Int(read_raw<int>(p)); }
// The bits go into the signed int member, and readers cast back to uint32_t, so 3000000000 is
// stored as a negative int yet read back as 3000000000.
void MD_Variant::UnsignedInt(unsigned int v) {
  DestroyExisting();
  type = UINT;
  data.idata = int(v);
}
void MD_Variant::UnsignedInt(const void* p) { UnsignedInt(read_raw<unsigned int>(p)); }
void MD_Variant::Int64(int64_t v) {
  DestroyExisting();
  type = INT64;
  data.i64data = v;
}
void MD_Variant::Int64(const void* p) { Int64(read_raw<int64_t>(p)); }
void MD_Variant::UnsignedInt64(uint64_t v) {
  DestroyExisting();
  type = UINT64;
  data.i64data = int64_t(v);
}
void MD_Variant::UnsignedInt64(const void* p) { UnsignedInt64(read_raw<uint64_t>(p)); }
void MD_Variant::Float(float v) {
  DestroyExisting();
  type = FLOAT;
  data.fdata = v;
}
void MD_Variant::Float(const void* p) { Float(read_raw<float>(p)); }
void MD_Variant::Double(double v) {
  DestroyExisting();
  type = DOUBLE;
  data.ddata = v;
}
void MD_Variant::Double(const void* p) { Double(read_raw<double>(p)); }

// The copy is allocated before the old value is released, so if new throws the variant keeps its
// old value.
void MD_Variant::DateTime(MD_DateTime v) {
  MD_DateTime* p = new MD_DateTime(v);
  DestroyExisting();
  type = DATETIME;
  data.dtdata = p;
}
// The bytes are decoded by MD_DateTime::deserialize; copy() hands it an 8-byte zero-padded block.
void MD_Variant::DateTime(const void* p) {
  MD_DateTime v;
  MD_DateTime::deserialize(v, static_cast<const char*>(p));
  DateTime(v);
}
// Any other tag yields a default MD_DateTime instead of throwing.
MD_DateTime MD_Variant::DateTime() const { return type == DATETIME ? *data.dtdata : MD_DateTime(); }

// Held inline, not on the heap; the casts read it back through the int64 member.
void MD_Variant::EpochNS(const MD_EpochNS& v) {
  DestroyExisting();
  type = EPOCH_NSEC;
  data.etdata = v;
}
void MD_Variant::EpochNS(const void* p) { EpochNS(MD_EpochNS{read_raw<uint64_t>(p)}); }

// The new value is built before the old one is released, so assigning a
// variant from a part of itself (its own text, a key of its own map) is safe.
void MD_Variant::String(const std::string& v) {
  std::string* p = new std::string(v);
  DestroyExisting();
  type = STRING;
  data.strdata = p;
}
// A null pointer stores an empty string.
void MD_Variant::String(const char* v) { String(std::string(v ? v : "")); }
// Takes exactly n bytes, embedded NULs included.
void MD_Variant::String(const char* v, size_t n) { String(std::string(v, n)); }

void MD_Variant::Buffer(const BufferHolder& v) {
  BufferHolder* p = new BufferHolder(v);
  DestroyExisting();
  type = BUFFER;
  data.rawdata = p;
}
// An n of 0 gives an empty holder with null data.
void MD_Variant::Buffer(const void* p, size_t n) {
  BufferHolder* h = new BufferHolder(n, p);
  DestroyExisting();
  type = BUFFER;
  data.rawdata = h;
}

void MD_Variant::Map(const map_t& v) {
  map_t* p = new map_t(v);
  DestroyExisting();
  type = MAP;
  data.mapdata = p;
}

// ---------------------------------------------------------------------------
// Raw copies
// ---------------------------------------------------------------------------

MD_Variant MD_Variant::CopyRaw(const char* buffer, unsigned int size, int type) {
  // Fixed-width types read their own width and ignore size, CHAR reads one byte, STRING and BUFFER
  // take size bytes, and an unknown code sets only the tag.
  MD_Variant r;
  switch (type) {
    case CHAR:
      r.Char(buffer[0]);
      break;
    case SHORT:
      r.Short(buffer);
      break;
    case INT:
      r.Int(buffer);
      break;
    case UINT:
      r.UnsignedInt(buffer);
      break;
    case FLOAT:
      r.Float(buffer);
      break;
    case DOUBLE:
      r.Double(buffer);
      break;
    case UINT64:
      r.UnsignedInt64(buffer);
      break;
    case INT64:
      r.Int64(buffer);
      break;
    case EPOCH_NSEC:
      r.EpochNS(buffer);
      break;
    case STRING:
      r.String(buffer, size);
      break;
    case BUFFER:
      r.Buffer(buffer, size);
      break;
    case DATETIME:
      r.DateTime(buffer);
      break;
    case MAP:
      r.Map(map_t());
      break;  // there is no raw form of a map
    default:
      r.type = VarType(type);
      break;
  }
  return r;
}

// Replaces the value from len bytes at s and returns len unchanged; a negative len copies nothing.
int MD_Variant::copy(const unsigned char* s, int typ, int len) {
  // The bytes at `s` may belong to the value being replaced (its own text
  // or block): every branch takes them before the old value is released.
  const size_t n = len > 0 ? size_t(len) : 0;
  switch (typ) {
    case STRING:
      String(reinterpret_cast<const char*>(s), n);
      break;
    case BUFFER:
      Buffer(s, n);
      break;
    case DATETIME: {
      // At most 8 bytes are taken and the rest stays zero, so a short input still gives
      // deserialize a full block.
      char raw[8] = {0};
      std::memcpy(raw, s, n < 8 ? n : 8);
      DateTime(raw);
      break;
    }
    case MAP:
      Map(map_t());
      break;
    case CHAR:
    case INT:
    case SHORT:
    case FLOAT:
    case DOUBLE:
    case UINT:
    case UINT64:
    case INT64:
    case EPOCH_NSEC: {
      // Fixed-width values are copied into the start of a zeroed union: an INT with len 4 fills
      // the first four bytes, and more than 8 bytes are cut to 8.
      DataRep value;
      value.i64data = 0;
      std::memcpy(&value, s, n < 8 ? n : 8);
      DestroyExisting();
      type = VarType(typ);
      data = value;
      break;
    }
    // An unknown code sets the tag and keeps the data that DestroyExisting zeroed.
    default:
      DestroyExisting();
      type = VarType(typ);
      break;
  }
  return len;
}

// ---------------------------------------------------------------------------
// The value's bytes
// ---------------------------------------------------------------------------

const void* MD_Variant::getDataPtr() const {
  // Fixed-width kinds point at the union inside this variant, so the pointer lasts only while the
  // variant lives and keeps its tag. DATETIME points at the object, not an 8-byte raw form, and
  // MAP and DUMMY give null.
  switch (type) {
    case CHAR:
    case INT:
    case SHORT:
    case FLOAT:
    case DOUBLE:
    case UINT:
    case UINT64:
    case INT64:
    case EPOCH_NSEC:
      return &data;
    case DATETIME:
      return data.dtdata;
    case STRING:
      return data.strdata->data();
    case BUFFER:
      return data.rawdata->data;
    default:
      return nullptr;
  }
}

// Size in bytes of the stored value. For a map each entry counts its key and value lengths plus 2,
// so one entry with an INT key and a 2-byte STRING value gives 4 + 2 + 2 = 8.
size_t MD_Variant::len() const {
  switch (type) {
    case CHAR:
      return 1;
    case SHORT:
      return 2;
    case INT:
    case UINT:
    case FLOAT:
      return 4;
    case DOUBLE:
    case UINT64:
    case INT64:
    case DATETIME:
    case EPOCH_NSEC:
      return 8;
    case STRING:
      return data.strdata->size();
    case BUFFER:
      return data.rawdata->size;
    case MAP: {
      size_t n = 0;
      for (const auto& e : *data.mapdata) n += e.first.len() + e.second.len() + 2;
      return n;
    }
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

namespace {
// NaN or anything outside int32 range gives the int32 minimum, so 3e9 gives -2147483648; the lower
// bound -2147483649 lets -2147483648.5 truncate to that same minimum.
int32_t float_to_i32(double v) {
  if (!(v > -2147483649.0 && v < 2147483648.0)) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}
int64_t float_to_i64(double v) {
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
    return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}
}  // namespace

// Only CHAR or a non-empty STRING (its first character) converts. DUMMY throws here, unlike the
// numeric casts, which give 0 for DUMMY.
char MD_Variant::CastChar() const {
  if (type == CHAR) return data.cdata;
  if (type == STRING && !data.strdata->empty()) return (*data.strdata)[0];
  throw BadVariantCast();
}

// Wider values keep their low 16 bits through unsigned casts: INT 70000 gives 4464, and an
// out-of-range FLOAT, clamped to the int32 minimum first, gives 0. EPOCH_NSEC, DATETIME, BUFFER
// and MAP throw.
short MD_Variant::CastShort() const {
  switch (type) {
    case DUMMY:
      return 0;
    case CHAR:
      return data.cdata;
    case SHORT:
      return data.sdata;
    case INT:
    case UINT:
      return short(uint16_t(uint32_t(data.idata)));
    case INT64:
    case UINT64:
      return short(uint16_t(uint64_t(data.i64data)));
    case FLOAT:
      return short(uint16_t(uint32_t(float_to_i32(data.fdata))));
    case DOUBLE:
      return short(uint16_t(uint32_t(float_to_i32(data.ddata))));
    case STRING:
      // strtol reads a leading number and stops at the first other character, so "12abc" gives 12
      // and text with no number gives 0.
      return short(uint16_t(uint64_t(std::strtol(data.strdata->c_str(), nullptr, 10))));
    default:
      throw BadVariantCast();
  }
}

// 64-bit values keep their low 32 bits, so INT64 2^32 + 5 gives 5. UINT returns its stored bits,
// so values above INT_MAX come back negative. EPOCH_NSEC throws.
int MD_Variant::CastInt() const {
  switch (type) {
    case DUMMY:
      return 0;
    case CHAR:
      return data.cdata;
    case SHORT:
      return data.sdata;
    case INT:
    case UINT:
      return data.idata;
    case INT64:
    case UINT64:
      return int(uint32_t(uint64_t(data.i64data)));
    case FLOAT:
      return float_to_i32(data.fdata);
    case DOUBLE:
      return float_to_i32(data.ddata);
    case STRING:
      return int(uint32_t(uint64_t(std::strtol(data.strdata->c_str(), nullptr, 10))));
    default:
      throw BadVariantCast();
  }
}

// Reinterprets the bits from CastInt, so its conversions and exceptions apply.
unsigned int MD_Variant::CastUnsignedInt() const { return static_cast<unsigned int>(CastInt()); }

// Widens UINT by zero extension and, unlike the 32-bit casts, accepts EPOCH_NSEC.
int64_t MD_Variant::CastInt64() const {
  switch (type) {
    case DUMMY:
      return 0;
    case CHAR:
      return data.cdata;
    case SHORT:
      return data.sdata;
    case INT:
      return data.idata;
    case UINT:
      return int64_t(uint32_t(data.idata));
    case INT64:
    case UINT64:
    case EPOCH_NSEC:
      return data.i64data;
    case FLOAT:
      return float_to_i64(data.fdata);
    case DOUBLE:
      return float_to_i64(data.ddata);
    case STRING: {
      // The text is trimmed and must then be a whole number with nothing after it: " 42 " gives
      // 42, while "12abc", an empty string or an overflowing number gives 0, where CastInt reads
      // 12 from "12abc".
      std::string text = *data.strdata;
      boost::algorithm::trim(text);
      int64_t v = 0;
      return boost::conversion::try_lexical_convert(text, v) ? v : 0;
    }
    default:
      throw BadVariantCast();
  }
}

// Reinterprets the bits from CastInt64, so a negative value comes back as a large unsigned one.
uint64_t MD_Variant::CastUnsignedInt64() const { return static_cast<uint64_t>(CastInt64()); }

// EPOCH_NSEC throws here, and 64-bit integers can lose low digits in the float.
float MD_Variant::CastFloat() const {
  switch (type) {
    case DUMMY:
      return 0;
    case CHAR:
      return data.cdata;
    case SHORT:
      return data.sdata;
    case INT:
      return float(data.idata);
    case UINT:
      return float(uint32_t(data.idata));
    case INT64:
      return float(data.i64data);
    case UINT64:
      return float(uint64_t(data.i64data));
    case FLOAT:
      return data.fdata;
    case DOUBLE:
      return float(data.ddata);
    case STRING:
      return float(std::strtod(data.strdata->c_str(), nullptr));
    default:
      throw BadVariantCast();
  }
}

// UINT and UINT64 are read as unsigned, so UINT 3000000000 gives 3e9, not a negative number.
double MD_Variant::CastDouble() const {
  switch (type) {
    case DUMMY:
      return 0;
    case CHAR:
      return data.cdata;
    case SHORT:
      return data.sdata;
    case INT:
      return data.idata;
    case UINT:
      return uint32_t(data.idata);
    case INT64:
      return double(data.i64data);
    case UINT64:
    case EPOCH_NSEC:
      return double(uint64_t(data.i64data));
    case FLOAT:
      return data.fdata;
    case DOUBLE:
      return data.ddata;
    case STRING:
      return std::strtod(data.strdata->c_str(), nullptr);
    default:
      throw BadVariantCast();
  }
}

// FLOAT and DOUBLE use the stream's default format here, while operator<< renders DOUBLE through
// frac_double_to_string. A map becomes (key, value) pairs joined by ", ", an empty map gives the
// same empty string as DUMMY, and BUFFER throws.
const std::string MD_Variant::CastString() const {
  switch (type) {
    case DUMMY:
      return std::string();
    case CHAR:
      return std::string(1, data.cdata);
    case STRING:
      return *data.strdata;
    case INT:
      return std::to_string(data.idata);
    case SHORT:
      return std::to_string(data.sdata);
    case INT64:
      return std::to_string(data.i64data);
    case UINT:
      return std::to_string(uint32_t(data.idata));
    case UINT64:
    case EPOCH_NSEC:
      return std::to_string(uint64_t(data.i64data));
    case FLOAT:
    case DOUBLE:
    case DATETIME: {
      std::ostringstream os;
      if (type == FLOAT)
        os << data.fdata;
      else if (type == DOUBLE)
        os << data.ddata;
      else
        os << *data.dtdata;
      return os.str();
    }
    case MAP: {
      std::string out;
      for (const auto& e : *data.mapdata) {
        if (!out.empty()) out += ", ";
        out += "(" + e.first.CastString() + ", " + e.second.CastString() + ")";
      }
      return out;
    }
    default:
      throw BadVariantCast();
  }
}

// Returns a copy of the block; DUMMY gives an empty holder and every other tag throws.
const BufferHolder MD_Variant::CastBuffer() const {
  if (type == BUFFER) return *data.rawdata;
  if (type == DUMMY) return BufferHolder();
  throw BadVariantCast();
}

// Returns a copy of the map; DUMMY gives an empty map and every other tag throws.
const MD_Variant::map_t MD_Variant::CastMap() const {
  if (type == MAP) return *data.mapdata;
  if (type == DUMMY) return map_t();
  throw BadVariantCast();
}

// ---------------------------------------------------------------------------
// Ordering
// ---------------------------------------------------------------------------

namespace {
template <class T>
int cmp(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// NaN sorts after every number and equals another NaN, so the order stays
// a strict weak order and values holding NaN can key a map.
template <class F>
int cmp_float(F a, F b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return cmp(a, b);
}

// Orders bytes lexicographically, with the shorter of two equal prefixes first, so "ab" comes
// before "abc". A shared length of zero skips memcmp, so the null data of an empty buffer never
// reaches it.
int cmp_bytes(const void* a, size_t la, const void* b, size_t lb) {
  const size_t n = la < lb ? la : lb;
  int c = n ? std::memcmp(a, b, n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return cmp(la, lb);
}
}  // namespace

int MD_Variant::compare(const MD_Variant& o) const {
  // Values of different tags order by numeric tag alone, so INT 5 and INT64 1 are never compared
  // by value.
  if (type != o.type) return cmp(int32_t(type), int32_t(o.type));
  switch (type) {
    case CHAR:
      // Compared as signed char whatever the platform's char signedness, so the order is the same
      // everywhere.
      return cmp(static_cast<signed char>(data.cdata), static_cast<signed char>(o.data.cdata));
    case SHORT:
      return cmp(data.sdata, o.data.sdata);
    case INT:
      return cmp(data.idata, o.data.idata);
    case INT64:
      return cmp(data.i64data, o.data.i64data);
    case UINT:
      // Unsigned kinds compare their bits as unsigned, so UINT 3000000000 sorts above UINT 1.
      return cmp(uint32_t(data.idata), uint32_t(o.data.idata));
    case UINT64:
    case EPOCH_NSEC:
      return cmp(uint64_t(data.i64data), uint64_t(o.data.i64data));
    case FLOAT:
      return cmp_float(data.fdata, o.data.fdata);
    case DOUBLE:
      return cmp_float(data.ddata, o.data.ddata);
    case STRING:
      return cmp_bytes(data.strdata->data(), data.strdata->size(), o.data.strdata->data(),
                       o.data.strdata->size());
    case BUFFER:
      return cmp_bytes(data.rawdata->data, data.rawdata->size, o.data.rawdata->data,
                       o.data.rawdata->size);
    case DATETIME:
      // Date-times compare by their packed form.
      return cmp(data.dtdata->packed(), o.data.dtdata->packed());
    case MAP: {
      // Maps compare entry by entry in iteration order, key first and then value; when one map
      // runs out first, the shorter map is the smaller.
      auto a = data.mapdata->begin(), ae = data.mapdata->end();
      auto b = o.data.mapdata->begin(), be = o.data.mapdata->end();
      for (; a != ae && b != be; ++a, ++b) {
        int c = a->first.compare(b->first);
        if (c == 0) c = a->second.compare(b->second);
        if (c != 0) return c;
      }
      return a == ae ? (b == be ? 0 : -1) : 1;
    }
    default:
      return 0;  // DUMMY and codes without a value: only the tag counts
  }
}

}  // namespace MD
