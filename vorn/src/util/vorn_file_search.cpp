// Configuration file search along a colon-separated directory list.
#include <vorn/utils/file_search.h>

#include <sys/stat.h>

#include <cstdlib>

#include <vorn/Logger.h>

#include "util/UtilTexts.h"

namespace vorn {

// The environment variable that overrides the search list, and the default colon-separated
// directories, tried left to right.
const FileSearchParameter::literal_t CONFIG_PATH = {
    "CONFIG_PATH", "./etc:.:/home/qrv/config/QRVconfig:./Config:./cfg"};

// The two unnamed parameters are ignored. Returns the first "dir/target" that stat accepts, file
// or directory; an empty list entry, as in "a::b", tries "/target".
std::string file_search(const char* target, const FileSearchParameter& parameter, const char*,
                        const char*) {
  // Reads the live environment through std::getenv, not the snapshot behind vorn::getenv, so the
  // name must match exactly.
  const char* env = std::getenv(parameter.env_variable().c_str());
  const std::string search = env != nullptr ? std::string(env) : parameter.default_path();
  // The added ':' lets the loop treat the last directory like the others: "./etc:." tries
  // "./etc/target" and then "./target".
  const std::string list = search + ":";
  size_t start = 0;
  for (size_t colon; (colon = list.find(':', start)) != std::string::npos; start = colon + 1) {
    std::string candidate = list.substr(start, colon - start);
    candidate += '/';
    candidate += target;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  VORN_DEBUG(DEB_APP, target << UtilText::NOT_FOUND << search);
  return std::string();
}

}  // namespace vorn
