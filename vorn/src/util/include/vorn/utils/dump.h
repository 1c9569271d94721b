// Printable forms for log lines and status output: a classic hex dump of a
// byte range (16 bytes a line, offsets, a text column, regular-expression
// matches highlighted in terminal colours), the same dump to a FILE stream,
// a wall-clock time stamp and a command line. Nearly every network component
// logs the bytes it receives and sends with hex_dump.
#pragma once

#include <vorn/Export.h>
#include <vorn/sys/clock.h>

#include <cstddef>
#include <cstdio>
#include <ostream>

namespace vorn {

// At most max_size of the size bytes at buff, offsets counted from
// begin_addr (0 also starts the dump on a new line). Matches of the POSIX
// basic regular expression highlight_str are wrapped in bold red; null or
// "" highlights nothing.
struct QRVQD_API hex_dump {
  const void* buff;
  size_t size;
  size_t begin_addr;
  size_t max_size;
  const char* highlight_str;

  hex_dump(const void* b, size_t s, size_t start = 0, size_t max_dump_size = 4294967295u,
           const char* hs = "")
      : buff(b), size(s), begin_addr(start), max_size(max_dump_size), highlight_str(hs) {}
};

// Writes the dump, then flushes the stream. The stream's format flags, fill
// and width are restored afterwards.
QRVQD_API std::ostream& operator<<(std::ostream& os, const hex_dump& d);
QRVQD_API std::wostream& operator<<(std::wostream& os, const hex_dump& d);

// The same layout (lower-case hex, no leading line feed, no highlighting)
// written to fp; returns the result of flushing fp.
QRVQD_API int hexdump_file(const void* buff, int size, int start, FILE* fp);

// Local time as MM/DD/YY hh:mm:ss, with .mmm when m is 0 or more.
struct QRVQD_API print_time {
  sys_time_t t;
  int m;

  explicit print_time(sys_time_t tm) : t(tm), m(-1) {}
  print_time(sys_time_t tm, int ms) : t(tm), m(ms) {}
};

QRVQD_API std::ostream& operator<<(std::ostream& os, const print_time& p);
QRVQD_API std::wostream& operator<<(std::wostream& os, const print_time& p);

// A command line as " argc:2 { {prog}, {-v} }". A null argument sets the
// stream's bad bit instead.
struct QRVQD_API args_dump {
  int argc;
  char** argv;

  args_dump(int c, char** v) : argc(c), argv(v) {}
};

QRVQD_API std::ostream& operator<<(std::ostream& os, const args_dump& a);
QRVQD_API std::wostream& operator<<(std::wostream& os, const args_dump& a);

}  // namespace vorn
