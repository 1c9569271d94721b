// MD_Variant: one tagged value of any field type (plus unsigned and 16-bit
// integers and maps of variants). Generic message access, the message
// iterator and the printer exchange field values through it; applications
// use its conversions (Cast*) and its ordering (it can key a std::map).
#pragma once

#include <MD/MD_DateTime.h>
#include <vorn/Export.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <typeinfo>

namespace MD {

// The tag numbers are not contiguous. DUMMY marks a variant that holds nothing.
enum VarType : int32_t {
  DUMMY = -1,
  CHAR = 1,
  INT = 2,
  SHORT = 3,
  FLOAT = 4,
  DOUBLE = 5,
  STRING = 6,
  MAP = 13,
  BUFFER = 14,
  UINT = 16,
  UINT64 = 18,
  INT64 = 19,
  DATETIME = 20,
  EPOCH_NSEC = 22
};

// Owned copy of a byte block (the value of a BUFFER variant).
class QRVQD_API BufferHolder {
 public:
  // An empty block: zero bytes and no storage.
  BufferHolder() : size(0), data(nullptr) {}
  BufferHolder(size_t s, const void* d);
  BufferHolder(const BufferHolder& other);
  BufferHolder& operator=(const BufferHolder& other);
  ~BufferHolder();

  unsigned int size;
  void* data;
};

// Because it derives from std::bad_cast, a handler for std::bad_cast or std::exception also
// catches it.
class QRVQD_API BadVariantCast : public std::bad_cast {
 public:
  ~BadVariantCast() override;
  const char* what() const noexcept override;
};

class QRVQD_API MD_Variant {
 public:
  // Map keys are variants ordered by operator<, which goes through compare, so a map_t relies on
  // compare being a total order across all tags.
  typedef std::map<MD_Variant, MD_Variant> map_t;

  // Only the member named by `type` is meaningful. Scalars and MD_EpochNS sit inline, while
  // date-times, buffers, strings and maps are reached through pointers. Copying the raw union
  // would therefore share those pointers, which is why copying and destruction are user-declared.
  union DataRep {
    char cdata;
    short sdata;
    int idata;
    int64_t i64data;
    float fdata;
    double ddata;
    MD_DateTime* dtdata;
    MD_EpochNS etdata;
    BufferHolder* rawdata;
    std::string* strdata;
    map_t* mapdata;
  };

  // Zeroing the 64-bit member gives an empty variant defined bytes in every union member up to
  // eight bytes wide.
  MD_Variant() : type(DUMMY) { data.i64data = 0; }
  // Each typed constructor sets the tag to DUMMY before its setter runs, so the setter never sees
  // an uninitialised tag.
  MD_Variant(char v) : type(DUMMY) { Char(v); }
  MD_Variant(int v) : type(DUMMY) { Int(v); }
  MD_Variant(unsigned int v) : type(DUMMY) { UnsignedInt(v); }
  MD_Variant(int64_t v) : type(DUMMY) { Int64(v); }
  MD_Variant(uint64_t v) : type(DUMMY) { UnsignedInt64(v); }
  MD_Variant(float v) : type(DUMMY) { Float(v); }
  MD_Variant(double v) : type(DUMMY) { Double(v); }
  MD_Variant(MD_DateTime v) : type(DUMMY) { DateTime(v); }
  MD_Variant(MD_EpochNS v) : type(DUMMY) { EpochNS(v); }
  MD_Variant(const std::string& v) : type(DUMMY) { String(v); }
  MD_Variant(const char* v) : type(DUMMY) { String(v); }
  MD_Variant(const MD_Variant& other);
  MD_Variant& operator=(const MD_Variant& other);
  ~MD_Variant() { DestroyExisting(); }

  static MD_Variant CreateChar(char v) { return MD_Variant(v); }
  // There is no short constructor, so MD_Variant(short(3)) would promote to int and give an INT.
  // Short is therefore called explicitly here.
  static MD_Variant CreateShort(short v) {
    MD_Variant r;
    r.Short(v);
    return r;
  }
  static MD_Variant CreateInt(int v) { return MD_Variant(v); }
  static MD_Variant CreateUnsignedInt(unsigned int v) { return MD_Variant(v); }
  static MD_Variant CreateInt64(int64_t v) { return MD_Variant(v); }
  static MD_Variant CreateUnsignedInt64(uint64_t v) { return MD_Variant(v); }
  static MD_Variant CreateFloat(float v) { return MD_Variant(v); }
  static MD_Variant CreateDouble(double v) { return MD_Variant(v); }
  static MD_Variant CreateDateTime(MD_DateTime v) { return MD_Variant(v); }
  static MD_Variant CreateEpochNS(MD_EpochNS v) { return MD_Variant(v); }
  static MD_Variant CreateString(std::string v) { return MD_Variant(v); }
  // BUFFER and MAP variants likewise have no constructor and are built through their setters.
  static MD_Variant CreateBuffer(const BufferHolder& v) {
    MD_Variant r;
    r.Buffer(v);
    return r;
  }
  static MD_Variant CreateBuffer(const char* p, unsigned int n) {
    MD_Variant r;
    r.Buffer(p, n);
    return r;
  }
  static MD_Variant CreateMap(const map_t& v) {
    MD_Variant r;
    r.Map(v);
    return r;
  }

  void Char(char v);
  void Short(short v);
  void Short(const void* p);
  void Int(int v);
  void Int(const void* p);
  void UnsignedInt(unsigned int v);
  void UnsignedInt(const void* p);
  void Int64(int64_t v);
  void Int64(const void* p);
  void UnsignedInt64(uint64_t v);
  void UnsignedInt64(const void* p);
  void Float(float v);
  void Float(const void* p);
  void Double(double v);
  void Double(const void* p);
  void DateTime(MD_DateTime v);
  void DateTime(const void* p);
  void EpochNS(const MD_EpochNS& v);
  void EpochNS(const void* p);
  void String(const std::string& v);
  void String(const char* v);
  void String(const char* v, size_t n);
  void Buffer(const BufferHolder& v);
  void Buffer(const void* p, size_t n);
  void Map(const map_t& v);

  MD_Variant& operator=(char v) {
    Char(v);
    return *this;
  }
  // Unlike construction, assigning short(3) keeps the SHORT tag, because this overload is an exact
  // match.
  MD_Variant& operator=(short v) {
    Short(v);
    return *this;
  }
  MD_Variant& operator=(int v) {
    Int(v);
    return *this;
  }
  MD_Variant& operator=(unsigned int v) {
    UnsignedInt(v);
    return *this;
  }
  MD_Variant& operator=(int64_t v) {
    Int64(v);
    return *this;
  }
  MD_Variant& operator=(uint64_t v) {
    UnsignedInt64(v);
    return *this;
  }
  MD_Variant& operator=(float v) {
    Float(v);
    return *this;
  }
  MD_Variant& operator=(double v) {
    Double(v);
    return *this;
  }
  MD_Variant& operator=(const MD_EpochNS& v) {
    EpochNS(v);
    return *this;
  }
  MD_Variant& operator=(const std::string& v) {
    String(v);
    return *this;
  }
  MD_Variant& operator=(const char* v) {
    String(v);
    return *this;
  }
  MD_Variant& operator=(const BufferHolder& v) {
    Buffer(v);
    return *this;
  }
  MD_Variant& operator=(const map_t& v) {
    Map(v);
    return *this;
  }

  // The destructor calls this. After it runs, the variant must get a new tag and value before it
  // is read again.
  void DestroyExisting();

  static MD_Variant CopyRaw(const char* buffer, unsigned int size, int type);
  int copy(const unsigned char* s, int typ, int len);

  const void* getDataPtr() const;
  size_t len() const;

  char CastChar() const;
  short CastShort() const;
  int CastInt() const;
  unsigned int CastUnsignedInt() const;
  int64_t CastInt64() const;
  uint64_t CastUnsignedInt64() const;
  float CastFloat() const;
  double CastDouble() const;
  const std::string CastString() const;
  const BufferHolder CastBuffer() const;
  const map_t CastMap() const;

  // Held values without conversion (the caller knows the tag).
  VarType GetType() const { return type; }
  MD_DateTime DateTime() const;
  MD_EpochNS EpochNS() const { return data.etdata; }

  // A total order: tags first; NaN sorts after every number and equals NaN;
  // date-times compare their packed word. Usable as a std::map key.
  bool operator==(const MD_Variant& o) const { return compare(o) == 0; }
  // Every comparison operator goes through compare, so ==, < and the rest always agree with one
  // another.
  bool operator!=(const MD_Variant& o) const { return compare(o) != 0; }
  bool operator<(const MD_Variant& o) const { return compare(o) < 0; }
  bool operator>(const MD_Variant& o) const { return compare(o) > 0; }
  bool operator<=(const MD_Variant& o) const { return compare(o) <= 0; }
  bool operator>=(const MD_Variant& o) const { return compare(o) >= 0; }
  // Returns a negative value, zero or a positive value, as this variant orders before, equal to or
  // after `o`.
  int compare(const MD_Variant& o) const;

  // `type` and `data` must change together. Reading a union member that does not match `type`
  // reinterprets the bytes of another type.
  VarType type;
  DataRep data;
};

// Writes the variant's value to the stream.
QRVQD_API std::ostream& operator<<(std::ostream& os, const MD_Variant& variant);

}  // namespace MD
