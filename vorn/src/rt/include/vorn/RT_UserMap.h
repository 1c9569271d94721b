// RT users: vorn::RT_User (name, password, serial, access list and the
// permission and feature ids granted by it) and vorn::RT_UserMap, the users
// of a service loaded from product, feature and user XML files, which
// authenticates a user against a salted SHA-256 password record (a fast
// salted hash: protect the user file as a secret). No locking.
#pragma once

#include <vorn/Export.h>
#include <vorn/RT_Message.h>

#include <cstddef>
#include <string>

namespace vorn {

class RT_UserImpl;
class RT_UserMapImpl;
class RT_UserMap;

class QRVQD_API RT_User {
 public:
  RT_User();
  RT_User(const char* user_name, const char* serial, const char* passwd);
  RT_User(const RT_User& other);
  RT_User& operator=(const RT_User& other);
  ~RT_User();

  RT_User& set_name(const char* s);
  RT_User& set_name(const std::string& s);
  RT_User& set_password(const char* s);
  RT_User& set_password(const std::string& s);
  RT_User& set_serial(const char* s);
  RT_User& set_serial(const std::string& s);
  const char* get_name() const;
  const char* get_password() const;
  const char* get_serial() const;
  const char* get_caccess(size_t* sz) const;
  bool is_permissioned(unsigned int prod_id) const;
  bool is_permissioned(const char* perm_id, unsigned int perm_sz) const;
  bool is_feature_permissioned(unsigned int feature_id) const;
  void clear();
  // Grants only add: nothing granted before is taken away.
  RT_User& append_permissions(const std::string& caccess_list, char delim,
                              const RT_UserMap& user_map);

  RT_UserImpl* impl;
};

class QRVQD_API RT_UserMap {
 public:
  RT_UserMap();
  ~RT_UserMap();
  RT_UserMap(const RT_UserMap&) = delete;
  RT_UserMap& operator=(const RT_UserMap&) = delete;

  rt_errno load(const char* pmap_file, const char* fmap_file, const char* umap_file);
  rt_errno load(const std::string& pmap_file, const std::string& fmap_file,
                const std::string& umap_file);
  rt_errno authenticate(RT_User& user);

  RT_UserMapImpl* impl;
};

}  // namespace vorn
