// Request paths from the network through the routing table: split, looked
// up with parameter binding, and the found route checked against the path.
#include <vorn/UrlMap.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

vorn::UrlMap<int>& routes() {
  static vorn::UrlMap<int>* map = [] {
    auto* m = new vorn::UrlMap<int>();
    const char* paths[] = {"/",           "/a",           "/a/list",    "/a/:id/x", "/files/*",
                           "/_/:command", "/checkstatus", "/u/:u/o/:o", "/:x/:x"};
    int v = 0;
    for (const char* p : paths) m->insert(p, v++);
    return m;
  }();
  return *map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> segs;
  vorn::detail::split_url_path(path, segs);
  for (const std::string& s : segs)
    if (s.empty() || s.find('/') != std::string::npos) std::abort();
  vorn::HttpUrlParamMap params;
  vorn::UrlMap<int>::iterator it = routes().find_segments(segs, &params);
  if (it == routes().end()) return 0;  // the root is registered: never reached
  // A route never binds more segments than the request has, and every bound
  // value is one of the request's segments.
  if (it.node()->m_wildcards.size() > segs.size()) std::abort();
  for (const auto& p : params) {
    bool found = false;
    for (const std::string& s : segs) found = found || s == p.second;
    if (!found) std::abort();
  }
  if (!(routes().find(path) == it)) std::abort();
  return 0;
}
