// Test seams of the site information: the marker directory (normally
// /etc/qrv) and the process-wide caches.
#pragma once

#include <string>

namespace vorn {
namespace detail {

void set_site_marker_dir(const std::string& dir);
void reset_site_caches();

}  // namespace detail
}  // namespace vorn
