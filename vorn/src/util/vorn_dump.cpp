/*
 * Formats diagnostic output: hex dumps with optional regex highlighting for narrow and wide
 * streams and for FILE*, timestamps, argument lists and escaped excerpts. For a highlighted dump,
 * write_dump calls get_match_positions, which compiles the pattern through a process-wide cache of
 * POSIX regexes and returns merged start/end byte ranges. write_dump then walks the bytes and puts
 * the tag pair around each range in both the hex column and the text column. Stream flags, fill
 * and width are saved before a dump and restored after it. The cache is shared across threads
 * behind a mutex and drops its oldest patterns once it holds more than kRegexCacheMax.
 */
#include <vorn/utils/dump.h>

#include "util/printable_excerpt.h"
#include "util/vorn_dump_internal.h"

#include <cctype>
#include <cstring>
#include <deque>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/UtilTexts.h"

namespace vorn {

namespace detail {

namespace {

// Keyed by the pattern's text, not its address: a pattern built in a
// reused buffer must not pick up the expression of an earlier one.
class RegexCache {
 public:
  // Returns a shared owner of the compiled expression, or null on a miss, so the caller can keep
  // using it after the lock is released and even after eviction.
  std::shared_ptr<const CompiledRegex> find(const std::string& pattern) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_map.find(pattern);
    return it == m_map.end() ? nullptr : it->second;
  }

  // When two threads compile the same pattern the first insert wins, and the second copy is
  // dropped without touching m_order, so m_order and m_map always hold the same keys.
  void insert(const std::string& pattern, std::shared_ptr<const CompiledRegex> re) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_map.emplace(pattern, std::move(re)).second) return;  // another thread won
    m_order.push_back(pattern);
    // Eviction is first-in first-out by insertion, not by use.
    while (m_order.size() > kRegexCacheMax) {
      // Dumps still using an evicted expression keep it alive.
      m_map.erase(m_order.front());
      m_order.pop_front();
    }
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_map.size();
  }

 private:
  std::mutex m_mutex;
  std::unordered_map<std::string, std::shared_ptr<const CompiledRegex>> m_map;
  std::deque<std::string> m_order;
};

RegexCache& cache() {
  static RegexCache* s_cache = new RegexCache;  // outlives static destructors of dumpers
  return *s_cache;
}

}  // namespace

// Looks up the pattern text first; on a miss it compiles a new CompiledRegex and caches it only if
// rc is 0, so a failing pattern is recompiled and reported on every call.
std::shared_ptr<const CompiledRegex> compile_regex(const char* regex_str) {
  const std::string pattern(regex_str);
  if (auto hit = cache().find(pattern)) return hit;
  auto re = std::make_shared<const CompiledRegex>(regex_str);
  if (re->rc != 0) {
    char err[2001];
    regerror(re->rc, &re->re, err, sizeof err);
    std::cerr << UtilText::COMPILE_ERROR << pattern << UtilText::COMPILE_STATUS << err << '\n';
    return nullptr;
  }
  cache().insert(pattern, re);
  return re;
}

size_t regex_cache_size() { return cache().size(); }

// Appends start/end pairs of non-overlapping matches to match_positions. Returns false for a
// pattern that fails to compile or yields an empty match, and true otherwise, including for empty
// input.
bool get_match_positions(const char* buffer, int buffer_size, const char* regex_str,
                         std::vector<int>& match_positions) {
  std::shared_ptr<const CompiledRegex> re = compile_regex(regex_str);
  if (!re) return false;
  if (buffer_size <= 0) return true;
  // The matcher needs a terminated string and must not look past the
  // dumped bytes.
  const std::string text(buffer, strnlen(buffer, static_cast<size_t>(buffer_size)));
  // text ends at the first NUL byte or at buffer_size, whichever comes first, so bytes after an
  // embedded NUL are never searched.
  const int len = static_cast<int>(text.size());
  int offset = 0;
  while (offset < len) {
    regmatch_t m;
    // The search resumes at the previous match's end; REG_NOTBOL stops ^ from matching there as if
    // it were a line start.
    if (regexec(&re->re, text.c_str() + offset, 1, &m, offset ? REG_NOTBOL : 0) != 0) break;
    // An empty match would leave offset where it is and loop forever, so it ends the search with
    // an error.
    if (m.rm_eo == m.rm_so) {
      std::cerr << UtilText::EMPTY_MATCH << regex_str << '\n';
      return false;
    }
    const int start = offset + static_cast<int>(m.rm_so);
    const int end = offset + static_cast<int>(m.rm_eo);
    // A match starting at or before the last recorded end extends that range instead of adding
    // one, e.g. [2,5) followed by [5,8) becomes [2,8). Stored ranges therefore never touch.
    if (!match_positions.empty() && start <= match_positions.back()) {
      if (end > match_positions.back()) match_positions.back() = end;
    } else {
      match_positions.push_back(start);
      match_positions.push_back(end);
    }
    offset = end;
  }
  return true;
}

}  // namespace detail

namespace {

// Built once per character type by widening each char, so the same escape bytes serve narrow and
// wide streams.
template <class CharT>
const std::basic_string<CharT>& start_tag() {
  static const std::basic_string<CharT> s_tag = [] {
    const char* t = "\033[1;31m";
    return std::basic_string<CharT>(t, t + std::strlen(t));
  }();
  return s_tag;
}

template <class CharT>
const std::basic_string<CharT>& end_tag() {
  static const std::basic_string<CharT> s_tag = [] {
    const char* t = "\033[0m";
    return std::basic_string<CharT>(t, t + std::strlen(t));
  }();
  return s_tag;
}

// Non-printable bytes show as '.' in the text column; passing an unsigned char keeps isprint's
// argument in range.
inline char text_char(unsigned char b) { return std::isprint(b) ? static_cast<char>(b) : '.'; }

template <class CharT>
std::basic_ostream<CharT>& write_dump(std::basic_ostream<CharT>& os, const hex_dump& d) {
  // Only the first max_size bytes are dumped.
  const size_t len = d.size < d.max_size ? d.size : d.max_size;
  const unsigned char* bytes = static_cast<const unsigned char*>(d.buff);

  std::vector<int> ranges;
  if (d.highlight_str && *d.highlight_str && len > 0) {
    // get_match_positions takes an int length, so highlighting covers at most INT_MAX bytes and
    // later bytes are dumped plain.
    const int capped = len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len);
    detail::get_match_positions(reinterpret_cast<const char*>(bytes), capped, d.highlight_str,
                                ranges);
  }
  const size_t nranges = ranges.size() / 2;

  const std::ios_base::fmtflags flags = os.flags();
  const CharT fill = os.fill();
  const std::streamsize width = os.width();
  os.setf(std::ios_base::hex, std::ios_base::basefield);
  os.unsetf(std::ios_base::showbase);
  // A caller's left adjustment or pending width would shift the zero fill
  // (offset 0010 printed as 1000) or pad the leading line feed.
  os.setf(std::ios_base::right, std::ios_base::adjustfield);
  os.width(0);
  os.fill(os.widen('0'));

  // A dump starting at address 0 begins on its own line.
  if (d.begin_addr == 0) os << os.widen('\n');

  const std::basic_string<CharT>& on = start_tag<CharT>();
  const std::basic_string<CharT>& off = end_tag<CharT>();
  std::basic_string<CharT> text;
  // cur indexes the next range pair, and active stays true while inside a highlighted range,
  // across line breaks.
  size_t cur = 0;
  bool active = false;

  // Closes a line of in_line bytes. It switches highlighting off in both columns so it never spans
  // the newline, and pads short lines with three spaces per missing byte, plus the middle gap when
  // fewer than 8, so the text column lines up.
  auto close_line = [&](size_t in_line) {
    if (active) {
      os << off;
      text += off;
    }
    if (in_line < 16) {
      if (in_line < 8) os << os.widen(' ');
      for (size_t k = in_line; k < 16; ++k) os << os.widen(' ') << os.widen(' ') << os.widen(' ');
      text.append(16 - in_line, os.widen(' '));
    }
    os << os.widen(' ') << os.widen(' ') << os.widen('|') << text << os.widen('|')
       << os.widen('\n');
    text.clear();
  };

  for (size_t i = 0; i < len; ++i) {
    const size_t col = i % 16;
    const bool line_start = col == 0;
    if (line_start) {
      // The offset is printed zero-filled to at least four hex digits, e.g. 0x10 as 0010.
      os << std::setw(4) << (d.begin_addr + i);
      os << os.widen(' ') << os.widen(' ') << os.widen(' ') << os.widen(' ');
    }
    // Range end reached: highlighting switches off. At a line start close_line has already turned
    // it off, so nothing is written. Stored ranges never touch, so a byte is at most one range's
    // end or the next one's start.
    if (cur < nranges && static_cast<size_t>(ranges[2 * cur + 1]) == i && active) {
      if (!line_start) {
        os << off;
        text += off;
      }
      active = false;
      ++cur;
    } else if (cur < nranges && static_cast<size_t>(ranges[2 * cur]) == i) {
      os << on;
      text += on;
      active = true;
    } else if (line_start && active) {
      os << on;
      text += on;
    }
    text.push_back(os.widen(text_char(bytes[i])));
    // Each byte is a zero-filled two-digit hex pair; the extra space after column 7 splits the
    // line into two groups of eight.
    os << std::setw(2) << static_cast<unsigned>(bytes[i]) << os.widen(' ');
    if (col == 7) os << os.widen(' ');
    if (col == 15) close_line(16);
  }
  // Pads a final partial line; a length divisible by 16 was fully closed in the loop.
  if (len % 16) close_line(len % 16);

  os.flags(flags);
  os.fill(fill);
  os.width(width);
  // The caller's stream state is restored before flushing.
  return os.flush();
}

// Widens each char so narrow text can go to wide streams.
template <class CharT>
std::basic_ostream<CharT>& put_narrow(std::basic_ostream<CharT>& os, const char* s) {
  for (; *s; ++s) os.put(os.widen(*s));
  return os;
}

// Formats p.t in local time as MM/DD/YY hh:mm:ss and adds .mmm when p.m is non-negative, e.g.
// p.m=7 gives ".007".
std::string format_time(const print_time& p) {
  struct tm tm_local;
  std::memset(&tm_local, 0, sizeof tm_local);
  sys_localtime(&p.t, &tm_local);
  char buf[64];
  if (p.m >= 0)
    std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d.%03d", tm_local.tm_mon + 1,
                  tm_local.tm_mday, tm_local.tm_year % 100, tm_local.tm_hour, tm_local.tm_min,
                  tm_local.tm_sec, p.m);
  else
    std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d", tm_local.tm_mon + 1,
                  tm_local.tm_mday, tm_local.tm_year % 100, tm_local.tm_hour, tm_local.tm_min,
                  tm_local.tm_sec);
  return buf;
}

template <class CharT>
std::basic_ostream<CharT>& write_args(std::basic_ostream<CharT>& os, const args_dump& a) {
  put_narrow(os, " argc:");
  put_narrow(os, std::to_string(a.argc).c_str());
  put_narrow(os, " { ");
  for (int i = 0; i < a.argc; ++i) {
    // A null argv, or a null entry before argc, sets badbit and stops the list.
    if (!a.argv || !a.argv[i]) {
      os.setstate(std::ios_base::badbit);
      break;
    }
    put_narrow(os, i == 0 ? "{" : ", {");
    put_narrow(os, a.argv[i]);
    put_narrow(os, "}");
  }
  return put_narrow(os, " }");
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const hex_dump& d) { return write_dump(os, d); }
std::wostream& operator<<(std::wostream& os, const hex_dump& d) { return write_dump(os, d); }

// Same layout as the stream dump, without highlighting, written to a C FILE. A size of 0 or less
// prints nothing, and the result is fflush's return value.
int hexdump_file(const void* buff, int size, int start, FILE* fp) {
  const unsigned char* bytes = static_cast<const unsigned char*>(buff);
  char text[17];
  for (int i = 0; i < size; ++i) {
    const int col = i % 16;
    if (col == 0) std::fprintf(fp, "%.4x    ", static_cast<unsigned>(start + i));
    std::fprintf(fp, "%.2x ", bytes[i]);
    if (col == 7) std::fputc(' ', fp);
    text[col] = text_char(bytes[i]);
    // The last byte also closes a short line, and text is space-padded and terminated before
    // printing.
    if (col == 15 || i == size - 1) {
      const int n = col + 1;
      if (n < 8) std::fputc(' ', fp);
      for (int k = n; k < 16; ++k) std::fputs("   ", fp);
      for (int k = n; k < 16; ++k) text[k] = ' ';
      text[16] = '\0';
      std::fprintf(fp, "  |%s|\n", text);
    }
  }
  return std::fflush(fp);
}

std::ostream& operator<<(std::ostream& os, const print_time& p) {
  return put_narrow(os, format_time(p).c_str());
}
std::wostream& operator<<(std::wostream& os, const print_time& p) {
  return put_narrow(os, format_time(p).c_str());
}

std::ostream& operator<<(std::ostream& os, const args_dump& a) { return write_args(os, a); }
std::wostream& operator<<(std::wostream& os, const args_dump& a) { return write_args(os, a); }

// Copies runs of printable ASCII as they are and writes every other byte, and the backslash, as a
// backslash, 'x' and two uppercase hex digits, e.g. byte 10 becomes \x0A. Bytes past cap are
// counted, not shown.
std::ostream& operator<<(std::ostream& os, const PrintableExcerpt& e) {
  static const char digits[] = "0123456789ABCDEF";
  const size_t shown = e.size < e.cap ? e.size : e.cap;
  size_t run = 0;
  for (size_t i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(e.data[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') continue;
    // The pending printable run is written before the escape.
    os.write(e.data + run, static_cast<std::streamsize>(i - run));
    const char escaped[4] = {'\\', 'x', digits[c >> 4], digits[c & 15]};
    os.write(escaped, sizeof escaped);
    run = i + 1;
  }
  os.write(e.data + run, static_cast<std::streamsize>(shown - run));
  if (shown < e.size) os << UtilText::EXCERPT_CUT << (e.size - shown) << UtilText::EXCERPT_CUT_TAIL;
  return os;
}

}  // namespace vorn
