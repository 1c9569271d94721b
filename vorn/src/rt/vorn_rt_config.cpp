// Configuration sources for the RT consumer settings.
#include <vorn/ConfigFile.h>

#include "rt/rt_config.h"

namespace vorn {

// Pairs each name, in first-added order, with its values.
bool rt_read_all_config(const std::string& uri,
                        std::vector<std::pair<std::string, std::vector<std::string>>>* out) {
  ConfigFile cfg;
  // If the source cannot be read, false is returned and out is left untouched.
  if (cfg.read(uri, false, true) != 0) return false;
  for (auto it = cfg.keys_begin(); it != cfg.keys_end(); ++it) {
    auto found = cfg.params.find(*it);
    // A listed name that is missing from params gets an empty list. Entries are appended, and out
    // is not cleared first.
    out->emplace_back(*it, found == cfg.params.end() ? ConfigFile::ValueList() : found->second);
  }
  return true;
}

bool rt_read_config_values(const std::string& uri, std::vector<std::string>* conn,
                           std::vector<std::string>* host, std::vector<std::string>* user,
                           std::vector<std::string>* pass) {
  std::vector<std::pair<std::string, std::vector<std::string>>> all;
  if (!rt_read_all_config(uri, &all)) return false;
  for (auto& e : all) {
    // Names match exactly and case-sensitively. An output whose name is absent keeps its previous
    // contents.
    if (e.first == "RT_CONNECTION") *conn = e.second;
    if (e.first == "RT_HOST") *host = e.second;
    if (e.first == "RT_USER") *user = e.second;
    if (e.first == "RT_PASSWD") *pass = e.second;
  }
  return true;
}

}  // namespace vorn
