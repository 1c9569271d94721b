// System type, cluster and location from QRV_SYS_TYPE and /etc/qrv markers.
#include <vorn/utils/os_utils.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <vorn/utils/string_utils.h>

#include "util/os_utils_internal.h"

namespace vorn {

namespace {

// Checked before any marker file: "prod" in any case means production, any other value means
// stage.
constexpr const char* k_sys_type_env = "QRV_SYS_TYPE";
constexpr const char* k_prod_value = "prod";
// Marker and info files are looked up under this directory until set_site_marker_dir replaces it.
constexpr const char* k_default_marker_dir = "/etc/qrv";
constexpr const char* k_prod_marker = "/prod";
constexpr const char* k_stage_marker = "/stage";
constexpr const char* k_b_site_marker = "/b_site";
constexpr const char* k_a_site_marker = "/a_site";
constexpr const char* k_info_file = "/info";
constexpr const char* k_site_code_key = "site_code";

struct LocationText {
  SystemLocation location;
  const char* text;
};
// Serves both operator<< and operator>>, so "?" reads back as SYSTEM_LOCATION_UNKNOWN and "a" as
// SYSTEM_LOCATION_NJ.
constexpr LocationText k_locations[] = {
    {SYSTEM_LOCATION_UNKNOWN, "?"}, {SYSTEM_LOCATION_NJ, "a"},    {SYSTEM_LOCATION_VA, "b"},
    {SYSTEM_LOCATION_SYD, "syd"},   {SYSTEM_LOCATION_NRT, "nrt"}, {SYSTEM_LOCATION_LHR, "lhr"},
    {SYSTEM_LOCATION_HKG, "hkg"},   {SYSTEM_LOCATION_FRA, "fra"},
};

struct ClusterText {
  SystemCluster cluster;
  const char* text;
};
// Text forms for output only; a cluster not listed here prints as its integer value.
constexpr ClusterText k_clusters[] = {
    {SYSTEM_CLUSTER_A, "a"}, {SYSTEM_CLUSTER_B, "b"},   {SYSTEM_CLUSTER_C, "c"},
    {SYSTEM_CLUSTER_D, "d"}, {SYSTEM_CLUSTER_ANY, "9"},
};

// Zero marks an empty cache, which is what reset_site_caches stores to force a fresh read.
std::atomic<int> s_sys_type{0};
std::atomic<int> s_sys_cluster{0};
std::atomic<int> s_sys_location{0};

std::mutex s_dir_mx;
// A function-local static, so the string exists before its first use; every read and write goes
// through s_dir_mx.
std::string& marker_dir_storage() {
  static std::string dir = k_default_marker_dir;
  return dir;
}

// The names all start with '/', so "/etc/qrv" plus "/prod" gives "/etc/qrv/prod".
std::string marker_path(const char* name) {
  std::lock_guard<std::mutex> lock(s_dir_mx);
  return marker_dir_storage() + name;
}

// Only existence counts; the marker's contents are never read.
bool marker_exists(const char* name) { return access(marker_path(name).c_str(), F_OK) == 0; }

// A string of only whitespace gives an empty result.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Empty pieces are dropped, so " site_code = nrt " gives {"site_code", "nrt"} and "site_code ="
// gives just {"site_code"}.
std::vector<std::string> split_trimmed(const std::string& line, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t pos = line.find(sep, start);
    std::string piece =
        trim(line.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return pieces;
}

SystemLocation location_from_info_file() {
  std::ifstream info(marker_path(k_info_file));
  if (!info) return SYSTEM_LOCATION_UNKNOWN;
  std::string line;
  while (std::getline(info, line)) {
    const std::vector<std::string> pieces = split_trimmed(line, '=');
    // Lines that do not split into exactly a key and a value, or whose key is not site_code in any
    // case, are skipped.
    if (pieces.size() != 2 || vorn::strcasecmp(pieces[0].c_str(), k_site_code_key) != 0) continue;
    std::istringstream code(pieces[1]);
    SystemLocation loc = SYSTEM_LOCATION_UNKNOWN;
    code >> loc;
    return loc;  // an unknown code ends the reading: the markers decide
  }
  return SYSTEM_LOCATION_UNKNOWN;
}

// The info file wins; otherwise the b_site marker is checked before a_site, so a host with both
// counts as SYSTEM_LOCATION_VA.
SystemLocation sys_location() {
  const SystemLocation from_info = location_from_info_file();
  if (from_info != SYSTEM_LOCATION_UNKNOWN) return from_info;
  if (marker_exists(k_b_site_marker)) return SYSTEM_LOCATION_VA;
  if (marker_exists(k_a_site_marker)) return SYSTEM_LOCATION_NJ;
  return SYSTEM_LOCATION_UNKNOWN;
}

}  // namespace

namespace detail {

// Does not clear the caches; reset_site_caches is needed before cached answers reflect the new
// directory.
void set_site_marker_dir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(s_dir_mx);
  marker_dir_storage() = dir;
}

void reset_site_caches() {
  s_sys_type = 0;
  s_sys_cluster = 0;
  s_sys_location = 0;
}

}  // namespace detail

// Precedence is QRV_SYS_TYPE, then the prod marker, then the stage marker, else development;
// QRV_SYS_TYPE=dev therefore gives stage.
SystemType get_system_type() {
  const int cached = s_sys_type.load();
  if (cached != 0) return static_cast<SystemType>(cached);
  SystemType type;
  if (const char* env = std::getenv(k_sys_type_env)) {
    type = vorn::strcasecmp(env, k_prod_value) == 0 ? SYSTEM_TYPE_PROD : SYSTEM_TYPE_STAGE;
  } else if (marker_exists(k_prod_marker)) {
    type = SYSTEM_TYPE_PROD;
  } else if (marker_exists(k_stage_marker)) {
    type = SYSTEM_TYPE_STAGE;
  } else {
    type = SYSTEM_TYPE_DEV;
  }
  s_sys_type = type;
  return type;
}

// Every non-production system is cluster C; production is B when the b_site marker exists and A
// otherwise. The call to get_system_type may fill its own cache too.
SystemCluster get_system_cluster() {
  const int cached = s_sys_cluster.load();
  if (cached != 0) return static_cast<SystemCluster>(cached);
  SystemCluster cluster = SYSTEM_CLUSTER_C;
  if (get_system_type() == SYSTEM_TYPE_PROD)
    cluster = marker_exists(k_b_site_marker) ? SYSTEM_CLUSTER_B : SYSTEM_CLUSTER_A;
  s_sys_cluster = cluster;
  return cluster;
}

SystemLocation get_system_location() {
  const int cached = s_sys_location.load();
  if (cached != 0) return static_cast<SystemLocation>(cached);
  const SystemLocation loc = sys_location();
  s_sys_location = loc;
  return loc;
}

std::ostream& operator<<(std::ostream& os, SystemCluster cluster) {
  for (const ClusterText& c : k_clusters)
    if (c.cluster == cluster) return os << c.text;
  return os << static_cast<int>(cluster);
}

std::ostream& operator<<(std::ostream& os, SystemLocation location) {
  for (const LocationText& l : k_locations)
    if (l.location == location) return os << l.text;
  return os << static_cast<int>(location);
}

// Reads one whitespace-delimited word and matches it ignoring case, so "NRT" gives
// SYSTEM_LOCATION_NRT; an unmatched word or failed read leaves SYSTEM_LOCATION_UNKNOWN.
std::istream& operator>>(std::istream& is, SystemLocation& location) {
  std::string word;
  is >> word;
  location = SYSTEM_LOCATION_UNKNOWN;
  for (const LocationText& l : k_locations) {
    if (vorn::strcasecmp(word.c_str(), l.text) == 0) {
      location = l.location;
      break;
    }
  }
  return is;
}

}  // namespace vorn
