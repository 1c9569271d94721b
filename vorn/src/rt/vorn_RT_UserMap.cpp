// RT users, their grants and password checks.
#include <vorn/RT_ProductMap.h>
#include <vorn/RT_UserMap.h>
#include <vorn/SimpleXMLParser.h>
#include <vorn/private/qrv_crypt_hash.h>
#include <vorn/utils/base64.h>
#include <vorn/sys/clock.h>
#include <vorn/utils/string_utils.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn {

namespace {

// A stored password record starts with 12 base64 characters that decode to 9 salt bytes (12 × 3 /
// 4). These are followed by the 44-character padded base64 form of a 32-byte SHA-256 digest.
constexpr size_t kSaltChars = 12;
constexpr size_t kSaltBytes = 9;
constexpr size_t kDigestChars = 44;
// The "*****" wildcard skips this feature id, but a feature-map entry can still grant it by name.
constexpr unsigned kNoGrantFeature = 70;
// Upper bound on feature ids read from the feature file. It also bounds how far grant() can grow
// the feature bit vector.
constexpr unsigned kMaxFeatureId = 1u << 20;

// Bit 0 starts cleared and bit 1 set. After any reset, id 1 is held and id 0 is not unless granted
// by name.
std::vector<bool> initial_bits() { return std::vector<bool>{false, true}; }

// Grows the vector with false bits as needed: granting id 5 to a 2-bit vector resizes it to 6
// entries and leaves bits 2 to 4 cleared.
void grant(std::vector<bool>& bits, unsigned id) {
  if (bits.size() <= id) bits.resize(static_cast<size_t>(id) + 1, false);
  bits[id] = true;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Reports the file's modification time. A stat failure returns false and leaves *t untouched.
bool read_mtime(const std::string& path, sys_time_t* t) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *t = st.st_mtime;
  return true;
}

// Differences anywhere make the result false; the time taken does not
// depend on where the first one is.
bool equal_constant_time(const char* a, const char* b, size_t n) {
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Holds one user's identity plus two bit sets indexed by permission id and feature id. access_list
// keeps the raw grant text as it was given.
class RT_UserImpl {
 public:
  RT_UserImpl() : permissions(initial_bits()), features(initial_bits()) {}

  // Adds grants without clearing existing ones. The literal "*****" grants every permission id up
  // to the product map's highest and every feature id up to max_feat_id except kNoGrantFeature,
  // and replaces access_list with "*****". Otherwise the list is split on delim, each trimmed
  // non-empty name is looked up in both maps, and unknown names grant nothing.
  void append_permissions(const std::string& caccess_list, char delim, const RT_ProductMap& pmap,
                          const std::map<std::string, uint32_t>& fmap, unsigned max_feat_id) {
    if (caccess_list == "*****") {
      access_list = "*****";
      // Everything known is granted; nothing granted before is withdrawn.
      const unsigned max_perm = pmap.get_max_perm_id();
      for (unsigned i = 2; i <= max_perm; ++i) grant(permissions, i);
      for (unsigned i = 2; i <= max_feat_id; ++i)
        if (i != kNoGrantFeature) grant(features, i);
      return;
    }
    // With ',' as delim, " A, B,,C" yields A, B and C; empty pieces between delimiters are
    // dropped.
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
      const size_t at = caccess_list.find(delim, start);
      const std::string piece = trim(
          caccess_list.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (!piece.empty()) names.push_back(piece);
      if (at == std::string::npos) break;
      start = at + 1;
    }
    // Successive calls join their raw lists with '+', so "A,B" followed by "C" gives "A,B+C".
    if (access_list.empty())
      access_list = caccess_list;
    else
      access_list += "+" + caccess_list;
    for (const std::string& n : names) {
      unsigned count = 0;
      // One product name can map to several permission ids; count receives how many are returned.
      const unsigned* ids = pmap.get_perm_ids(n.c_str(), &count);
      for (unsigned k = 0; k < count; ++k) grant(permissions, ids[k]);
      const auto f = fmap.find(n);
      if (f != fmap.end()) grant(features, f->second);
    }
  }

  // Replaces rather than adds: grants and access_list return to their initial state before the
  // list is applied.
  void set_permissions(const std::string& caccess_list, char delim, const RT_ProductMap& pmap,
                       const std::map<std::string, uint32_t>& fmap, unsigned max_feat_id) {
    access_list.clear();
    permissions = initial_bits();
    features = initial_bits();
    append_permissions(caccess_list, delim, pmap, fmap, max_feat_id);
  }

  std::string user_name;
  // For map entries this is the stored salt-plus-digest record. For a user being authenticated it
  // is the presented plain password.
  std::string user_passwd;
  std::string user_serial;
  std::string access_list;
  std::vector<bool> permissions;
  std::vector<bool> features;
};

// Loads the feature, product and user files and keeps user entries keyed by name. It also records
// the user file's mtime so authenticate() can detect changes.
class RT_UserMapImpl {
 public:
  RT_UserMapImpl() { user_map.reserve(100); }

  // Each Feature element needs name, id and access attributes. The map is keyed by the access
  // value, so a later element with the same access overwrites the id. If the file cannot be
  // opened, the previous map is kept.
  rt_errno load_features() {
    SimpleXMLParser p;
    if (p.open(feature_map_file.c_str()) != 0) return RT_E_NOT_FOUND;
    feature_map.clear();
    max_feature_id = 0;
    SimpleXMLElement e;
    while (p.get_next_element(e)) {
      if (e.name != "Feature") continue;
      const std::string* name = e.find_attribute("name");
      const std::string* id = e.find_attribute("id");
      const std::string* access = e.find_attribute("access");
      if (!name || !id || !access) continue;
      // strtol gives 0 for non-numeric text. A negative id converts to a huge unsigned value,
      // which the cap below drops.
      const uint32_t fid = static_cast<uint32_t>(std::strtol(id->c_str(), nullptr, 10));
      if (fid > kMaxFeatureId) continue;
      feature_map[*access] = fid;
      if (fid > max_feature_id) max_feature_id = fid;
    }
    return RT_NO_ERROR;
  }

  // The mtime is read before parsing and recorded only once the file opens. Failure leaves the
  // previous users in place.
  rt_errno load_users() {
    sys_time_t mtime = 0;
    SimpleXMLParser p;
    if (!read_mtime(user_map_file, &mtime) || p.open(user_map_file.c_str()) != 0)
      return RT_E_NOT_FOUND;
    user_map.clear();
    user_map_mod_time = mtime;
    std::string current;
    SimpleXMLElement e;
    while (p.get_next_element(e)) {
      if (e.name == "User") {
        const std::string* name = e.find_attribute("name");
        const std::string* passwd = e.find_attribute("passwd");
        // A User without name or passwd clears current, so any Caccess that follows it is ignored
        // instead of landing on the previous user.
        if (!name || !passwd) {
          current.clear();
          continue;
        }
        current = *name;
        const std::string* serial = e.find_attribute("serial");
        // operator[] creates the entry or reuses one with the same name. serial defaults to "xxx"
        // when absent.
        RT_User& u = user_map[current];
        u.set_name(*name).set_password(*passwd).set_serial(serial ? *serial : std::string("xxx"));
      } else if (e.name == "Caccess" && !current.empty()) {
        // Caccess applies to the latest valid User and replaces its grants, so with several
        // Caccess elements the last one wins.
        user_map[current].impl->set_permissions(trim(e.text), ',', product_map, feature_map,
                                                max_feature_id);
      }
    }
    return RT_NO_ERROR;
  }

  // Features and products load first because Caccess resolution in load_users reads both maps. All
  // three loads run even if one fails. The returned error prefers the user load, then products,
  // then features.
  rt_errno load_all() {
    const rt_errno f = load_features();
    const rt_errno pr = product_map.load(product_map_file.c_str());
    const rt_errno u = load_users();
    return u != RT_NO_ERROR ? u : pr != RT_NO_ERROR ? pr : f;
  }

  RT_ProductMap product_map;
  std::string product_map_file;
  std::map<std::string, uint32_t> feature_map;
  std::string feature_map_file;
  uint32_t max_feature_id = 0;
  std::string user_map_file;
  std::unordered_map<std::string, RT_User> user_map;
  sys_time_t user_map_mod_time = 0;
};

// ---------------------------------------------------------------------------

RT_User::RT_User() : impl(new RT_UserImpl) {}
RT_User::RT_User(const char* user_name, const char* serial, const char* passwd)
    : impl(new RT_UserImpl) {
  set_name(user_name);
  set_serial(serial);
  set_password(passwd);
}
// Copies duplicate the impl, grant bits included, so the two users never share state.
RT_User::RT_User(const RT_User& other) : impl(new RT_UserImpl(*other.impl)) {}
RT_User& RT_User::operator=(const RT_User& other) {
  if (this != &other) *impl = *other.impl;
  return *this;
}
RT_User::~RT_User() { delete impl; }

RT_User& RT_User::set_name(const char* s) {
  impl->user_name = s ? s : "";
  return *this;
}
RT_User& RT_User::set_name(const std::string& s) {
  impl->user_name = s;
  return *this;
}
RT_User& RT_User::set_password(const char* s) {
  impl->user_passwd = s ? s : "";
  return *this;
}
RT_User& RT_User::set_password(const std::string& s) {
  impl->user_passwd = s;
  return *this;
}
RT_User& RT_User::set_serial(const char* s) {
  impl->user_serial = s ? s : "";
  return *this;
}
RT_User& RT_User::set_serial(const std::string& s) {
  impl->user_serial = s;
  return *this;
}
const char* RT_User::get_name() const { return impl->user_name.c_str(); }
const char* RT_User::get_password() const { return impl->user_passwd.c_str(); }
const char* RT_User::get_serial() const { return impl->user_serial.c_str(); }
const char* RT_User::get_caccess(size_t* sz) const {
  if (sz) *sz = impl->access_list.size();
  return impl->access_list.c_str();
}
bool RT_User::is_permissioned(unsigned int id) const {
  return id < impl->permissions.size() && impl->permissions[id];
}
bool RT_User::is_permissioned(const char* perm_id, unsigned int perm_sz) const {
  return perm_id != nullptr && is_permissioned(fast_atoui32(perm_id, perm_sz));
}
bool RT_User::is_feature_permissioned(unsigned int id) const {
  return id < impl->features.size() && impl->features[id];
}
// Resets to a default impl: empty strings, and grants back to initial_bits().
void RT_User::clear() { *impl = RT_UserImpl(); }

// Names resolve only against the product and feature tables the given map has already loaded.
RT_User& RT_User::append_permissions(const std::string& caccess_list, char delim,
                                     const RT_UserMap& user_map) {
  const RT_UserMapImpl& m = *user_map.impl;
  impl->append_permissions(caccess_list, delim, m.product_map, m.feature_map, m.max_feature_id);
  return *this;
}

RT_UserMap::RT_UserMap() : impl(new RT_UserMapImpl) {}
RT_UserMap::~RT_UserMap() { delete impl; }

// Null file names become empty strings. The names are kept so authenticate() can reload from the
// same files.
rt_errno RT_UserMap::load(const char* pmap_file, const char* fmap_file, const char* umap_file) {
  impl->feature_map_file = fmap_file ? fmap_file : "";
  impl->product_map_file = pmap_file ? pmap_file : "";
  impl->user_map_file = umap_file ? umap_file : "";
  return impl->load_all();
}

rt_errno RT_UserMap::load(const std::string& p, const std::string& f, const std::string& u) {
  return load(p.c_str(), f.c_str(), u.c_str());
}

// Checks the user's name and plain password against the stored record, reloading the user file
// first when its mtime differs from the recorded one. The record's first 12 chars give the salt.
// SHA-256 over the password followed by the 9 salt bytes, base64 encoded, must equal the remaining
// 44 chars. Records under 13 chars return RT_E_PROTOCOL. A bad salt, a total length other than 56,
// or a digest mismatch return RT_E_ACCESS.
rt_errno RT_UserMap::authenticate(RT_User& user) {
  sys_time_t mtime = 0;
  if (read_mtime(impl->user_map_file, &mtime) && mtime != impl->user_map_mod_time) impl->load_all();
  const auto it = impl->user_map.find(user.impl->user_name);
  if (it == impl->user_map.end()) return RT_E_NOT_FOUND;
  const std::string& record = it->second.impl->user_passwd;
  if (record.size() < kSaltChars + 1) return RT_E_PROTOCOL;
  unsigned char salt[kSaltBytes + 3];
  if (base64_decode(salt, record.data(), kSaltChars) != kSaltBytes) return RT_E_ACCESS;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, user.impl->user_passwd.data(), user.impl->user_passwd.size());
  SHA256_Update(&ctx, salt, kSaltBytes);
  unsigned char digest[32];
  SHA256_Final(digest, &ctx);
  char encoded[kDigestChars + 4];
  // 32 digest bytes encode to exactly 44 padded characters; any other count fails the check.
  const size_t n = base64_encode(encoded, digest, sizeof digest, false);
  if (n != kDigestChars || record.size() != kSaltChars + kDigestChars ||
      !equal_constant_time(encoded, record.data() + kSaltChars, kDigestChars))
    return RT_E_ACCESS;
  // On success the caller's object takes the stored serial, grants and access list. It keeps the
  // password it presented rather than the stored record.
  const std::string presented = user.impl->user_passwd;
  user = it->second;
  user.impl->user_passwd = presented;
  return RT_NO_ERROR;
}

}  // namespace vorn
