// Products and access names to permission ids.
#include <vorn/RT_ProductMap.h>
#include <vorn/SimpleXMLParser.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn {

// Holds two lookups, product code plus kind to a permission id and access name to a list of ids,
// and the largest id seen by the last load.
class RT_ProductMapImpl {
 public:
  RT_ProductMapImpl() {
    caccess_map.reserve(100);
    product_map.reserve(100);
  }
  struct PairHash {
    // Example: code 5 with kind byte 2 gives the key 5 << 8 | 2, which hashes to 5 * 128 + 2 =
    // 642.
    size_t operator()(uint64_t k) const { return static_cast<size_t>((k >> 8) * 128 + (k & 0xFF)); }
  };
  // Code in the bits above 8, kind in the low byte, so every code has a separate entry per kind.
  static uint64_t product_key(uint32_t code, char kind) {
    return (static_cast<uint64_t>(code) << 8) | static_cast<unsigned char>(kind);
  }

  // Ids stay in file order, and repeats are kept.
  std::unordered_map<std::string, std::vector<uint32_t>> caccess_map;
  std::unordered_map<uint64_t, uint32_t, PairHash> product_map;
  uint32_t max_perm_id = 0;
};

namespace {
// Parses base 10; text with no leading digits gives 0.
uint32_t number(const std::string& s) {
  return static_cast<uint32_t>(std::strtol(s.c_str(), nullptr, 10));
}
}  // namespace

RT_ProductMap::RT_ProductMap() : impl(new RT_ProductMapImpl) {}
RT_ProductMap::~RT_ProductMap() { delete impl; }

rt_errno RT_ProductMap::load(const char* filename) {
  SimpleXMLParser p;
  // A null name or a file that will not open returns RT_E_NOT_FOUND and leaves the previous maps
  // untouched; once the file is open they are emptied.
  if (filename == nullptr || p.open(filename) != 0) return RT_E_NOT_FOUND;
  impl->caccess_map.clear();
  impl->product_map.clear();
  impl->max_perm_id = 0;
  SimpleXMLElement e;
  while (p.get_next_element(e)) {
    if (e.name == "Product") {
      const std::string* name = e.find_attribute("name");
      const std::string* id = e.find_attribute("id");
      const std::string* rt = e.find_attribute("rt");
      const std::string* dly = e.find_attribute("dly");
      const std::string* eod = e.find_attribute("eod");
      // A Product element missing any of the five attributes is skipped.
      if (!name || !id || !rt || !dly || !eod) continue;
      const uint32_t ids[3] = {number(*rt), number(*dly), number(*eod)};
      // Ids size the users' bit sets: a wild one must not make them huge.
      if (ids[0] > MAX_PERM_ID || ids[1] > MAX_PERM_ID || ids[2] > MAX_PERM_ID) continue;
      const uint32_t code = number(*id);
      const char kinds[3] = {REAL_TIME, DELAYED, EOD};
      for (int k = 0; k < 3; ++k) {
        // A later product with the same id replaces the earlier one's three entries.
        impl->product_map[RT_ProductMapImpl::product_key(code, kinds[k])] = ids[k];
        if (ids[k] > impl->max_perm_id) impl->max_perm_id = ids[k];
      }
    } else if (e.name == "AccessRecord") {
      const std::string* perm = e.find_attribute("perm_id");
      const std::string* caccess = e.find_attribute("caccess");
      if (!perm || !caccess) continue;
      const uint32_t id = number(*perm);
      if (id > MAX_PERM_ID) continue;
      impl->caccess_map[*caccess].push_back(id);
      if (id > impl->max_perm_id) impl->max_perm_id = id;
    }
  }
  return RT_NO_ERROR;
}

// An unknown code and kind pair gives 0.
unsigned int RT_ProductMap::get_perm_id(unsigned int prod_code, char type) const {
  const auto it = impl->product_map.find(RT_ProductMapImpl::product_key(prod_code, type));
  return it == impl->product_map.end() ? 0 : it->second;
}

const unsigned int* RT_ProductMap::get_perm_ids(const char* caccess,
                                                unsigned int* num_perm_ids) const {
  // A null name is treated as unknown: the result is nullptr with a count of 0.
  const auto it = caccess ? impl->caccess_map.find(caccess) : impl->caccess_map.end();
  if (it == impl->caccess_map.end() || it->second.empty()) {
    *num_perm_ids = 0;
    return nullptr;
  }
  *num_perm_ids = static_cast<unsigned>(it->second.size());
  // The pointer aims into the map's own vector, which the next load clears.
  return it->second.data();
}

// 0 when nothing has been loaded.
unsigned int RT_ProductMap::get_max_perm_id() const { return impl->max_perm_id; }

}  // namespace vorn
