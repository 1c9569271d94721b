// vorn::RT_FieldMap: the dictionary of RT field ids - id, name and value type
// of each field - loaded from XML files or buffers of "Field" elements. One
// map may be the process default, which the RT text dumps use to name fids.
// No locking: load and change the default before other threads read.
#pragma once

#include <vorn/Export.h>
#include <vorn/RT_Message.h>

#include <cstddef>

namespace vorn {

class RT_FieldMapImpl;

struct QRVQD_API FieldInfo;

class QRVQD_API RT_FieldMap {
 public:
  enum FieldType : int {
    RT_NullType = 0,
    RT_CharType = 1,
    RT_StringType = 2,
    RT_IntegerType = 3,
    RT_PriceType = 4,
    RT_DecimalType = 5,
    RT_Reserved = 6,
    RT_Enumeration = 7,
    RT_DateType = 8,
    RT_TimeType = 9
  };
  enum { MAX_FIELD_NAME_SIZE = 128, MAX_FIELD_NAME_DESCR = 256 };

  RT_FieldMap();
  ~RT_FieldMap();
  RT_FieldMap(const RT_FieldMap&) = delete;
  RT_FieldMap& operator=(const RT_FieldMap&) = delete;

  static RT_FieldMap* create(const char* filename, bool mk_default);
  static RT_FieldMap* create(const char* data, size_t size, bool mk_default);
  static void destroy(RT_FieldMap* map);
  static RT_FieldMap* set_default(const RT_FieldMap* map);
  static const RT_FieldMap* get_default();

  rt_errno append(const char* filename);
  rt_errno append(const char* data, size_t size);

  unsigned int count() const;
  const char* get_name_by_idx(unsigned int idx) const;
  int get_id_by_idx(unsigned int idx) const;
  FieldType get_type_by_idx(unsigned int idx) const;
  const char* get_name(int fid, const char* default_if_not_found) const;
  const char* get_name(int fid, size_t& fld_name_len, const char* default_if_not_found) const;
  int get_id(const char* name) const;
  int get_id(const char* name, FieldType* type) const;
  FieldType get_type(int fid) const;

 private:
  RT_FieldMapImpl* impl;
};

struct QRVQD_API FieldInfo {
  FieldInfo(int fid, const char* name, RT_FieldMap::FieldType type);
  FieldInfo(const FieldInfo& other);
  FieldInfo& operator=(const FieldInfo& other);
  ~FieldInfo();

  int fid;
  const char* fld_name;
  size_t fld_name_len;
  RT_FieldMap::FieldType type;
};

}  // namespace vorn
