// vorn::RT_ProductMap: products and access names to permission ids, loaded
// from an XML file of "Product" and "AccessRecord" elements; the user map
// turns a user's access list into granted ids with it. Ids are small
// numbers: elements with an id above MAX_PERM_ID are skipped. No locking.
#pragma once

#include <vorn/Export.h>
#include <vorn/RT_Message.h>

namespace vorn {

class RT_ProductMapImpl;

class QRVQD_API RT_ProductMap {
 public:
  enum : char { REAL_TIME = 'r', DELAYED = 'd', EOD = 'y' };
  static const unsigned int MAX_PERM_ID = 1u << 20;

  RT_ProductMap();
  ~RT_ProductMap();
  RT_ProductMap(const RT_ProductMap&) = delete;
  RT_ProductMap& operator=(const RT_ProductMap&) = delete;

  rt_errno load(const char* filename);
  unsigned int get_perm_id(unsigned int prod_code, char type) const;
  const unsigned int* get_perm_ids(const char* caccess, unsigned int* num_perm_ids) const;
  unsigned int get_max_perm_id() const;

 private:
  RT_ProductMapImpl* impl;
};

}  // namespace vorn
