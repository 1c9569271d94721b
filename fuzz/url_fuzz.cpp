// URL unescaping and splitting of arbitrary text: no out-of-bounds access,
// decoding never grows the text, and escaping then unescaping restores it.
#include <vorn/utils/url.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  // The C-string forms below stop at the first NUL, so they get only the text before it, or all of
  // raw when there is none.
  const std::string text = raw.substr(0, raw.find('\0'));

  std::string s = raw;
  // The returned length must match the resized string, and decoding may only shrink it.
  if (vorn::unescape_url(s) != s.size() || s.size() > raw.size()) std::abort();
  std::string folded = raw;
  vorn::unescape_url(folded, true);
  if (folded.size() != s.size()) std::abort();

  std::string c = text;
  // The in-place C-string form must write its terminator exactly at the returned length.
  size_t n = vorn::unescape_url(&c[0]);
  if (n > text.size() || c.c_str()[n] != '\0') std::abort();

  std::string escaped = raw;
  vorn::escape_url(escaped);
  if (escaped.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*()%") !=
      std::string::npos)
    std::abort();
  std::string back = escaped;
  vorn::unescape_url(back);
  // Escaping then unescaping must give back every byte of raw, embedded NULs included.
  if (back != raw) std::abort();

  std::string proto, host, user, pwd, path, query, frag;
  vorn::split_url(text.c_str(), &proto, &host, &user, &pwd, &path, &query, &frag);
  vorn::split_uri(text.c_str(), &proto, &host, &user, &pwd, &path);

  std::string seg;
  // Runs until parse_path_variable returns null.
  for (const char* p = text.c_str(); (p = vorn::parse_path_variable(p, &seg));) {
  }
  const char* b = raw.data();
  const char* e = raw.data() + raw.size();
  while (b && b < e) {
    const char *nb, *ne, *vb, *ve;
    const char* next = vorn::parse_query_variable(b, e, &nb, &ne, &vb, &ve);
    // A non-null next that does not move past b would loop forever, so it aborts instead.
    if (nb > ne || vb > ve || ne > e || ve > e || (next && next <= b)) std::abort();
    b = next;
  }
  return 0;
}
