// The log-context hook and the wide-text inserters of the log streams.
#include <vorn/utils/ostream.h>

#include <atomic>
#include <cwchar>
#include <locale>

namespace vorn {
namespace Detail {
namespace VornOStream {

namespace {

// Read by every log statement without a lock; an atomic keeps that sound.
std::atomic<log_context_cb> g_context_cb{nullptr};

// Converts with the global locale's wide-to-narrow facet in chunks; a
// character that cannot be converted is skipped.
std::ostream& write_wide(std::ostream& os, const wchar_t* begin, const wchar_t* end) {
  if (begin == nullptr || begin >= end) return os;
  typedef std::codecvt<wchar_t, char, std::mbstate_t> cvt_t;
  const std::locale loc;
  const cvt_t& cvt = std::use_facet<cvt_t>(loc);
  std::mbstate_t state{};
  char buf[256];
  const wchar_t* from = begin;
  while (from < end) {
    const wchar_t* from_next = from;
    char* to_next = buf;
    const std::codecvt_base::result r =
        cvt.out(state, from, end, from_next, buf, buf + sizeof(buf), to_next);
    if (to_next > buf) os.write(buf, to_next - buf);
    if (r == std::codecvt_base::error) {
      // Skip the character that cannot be converted and carry on.
      from = from_next + 1;
      state = std::mbstate_t{};
    } else if (r == std::codecvt_base::noconv) {
      for (const wchar_t* p = from; p < end; ++p) os.put(static_cast<char>(*p));
      break;
    } else {
      if (from_next == from && to_next == buf) break;  // no progress: give up
      from = from_next;
    }
  }
  return os;
}

}  // namespace

void set_log_context_cb(log_context_cb cb) { g_context_cb.store(cb, std::memory_order_release); }

std::ostream& _vorn_log_context(std::ostream& os) {
  const log_context_cb cb = g_context_cb.load(std::memory_order_acquire);
  return cb != nullptr ? cb(os) : os;
}

std::ostream& operator<<(std::ostream& os, const std::wstring& s) {
  return write_wide(os, s.data(), s.data() + s.size());
}

std::ostream& operator<<(std::ostream& os, const wchar_t* s) {
  if (s == nullptr) return os;
  return write_wide(os, s, s + std::wcslen(s));
}

std::ostream& operator<<(std::ostream& os, wchar_t c) { return write_wide(os, &c, &c + 1); }

}  // namespace VornOStream
}  // namespace Detail
}  // namespace vorn
