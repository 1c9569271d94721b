// Small readers of outside bytes behind one selector byte: subject matching
// of bus datagrams, the censoring of raw header lines for the log, the
// container strings of option values, command lines (with the command-line
// utility reading its input file), variable-length and folded integers and
// the self-verifying transport buffer. Each checks what must hold for any
// input, not only that nothing crashes.
#include <vorn/ArgumentParser.h>
#include <vorn/BufferValidator.h>
#include <vorn/DynBuffer.h>
#include <vorn/Logger.h>
#include <vorn/Utility.h>
#include <vorn/VarInt.h>
#include <vorn/utils/container_string.h>
#include <vorn/utils/string_utils.h>

#include "http/http_internal.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool has_any(const std::string& s, const char* chars) {
  return s.find_first_of(chars) != std::string::npos;
}

void subjects(const std::string& text) {
  const size_t nl = text.find('\n');
  std::string subject = text.substr(0, nl);
  std::string pattern = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  subject = subject.c_str();  // the matchers read C strings
  pattern = pattern.c_str();
  const bool one = vorn::subjcmp(subject.c_str(), pattern.c_str());
  const bool multi = vorn::multisubjcmp(subject.c_str(), pattern.c_str());
  if (pattern.find('|') == std::string::npos && one != multi) std::abort();
  // A plain subject always matches itself, alone or among alternatives.
  if (!has_any(subject, "*+>|")) {
    if (!vorn::subjcmp(subject.c_str(), subject.c_str())) std::abort();
    const std::string list = pattern + "|" + subject;
    if (!has_any(pattern, "|") && !vorn::multisubjcmp(subject.c_str(), list.c_str())) std::abort();
  }
}

void censor(const std::string& text) {
  const std::string out = vorn::http_detail::censor_header_lines(text.data(), text.size());
  // Without a name there is nothing to censor: the text stays as it was.
  if (text.find(':') == std::string::npos && out != text) std::abort();
  // The censored text keeps the line structure.
  size_t in_lines = 0, out_lines = 0;
  for (char c : text) in_lines += c == '\n';
  for (char c : out) out_lines += c == '\n';
  if (in_lines != out_lines) std::abort();
}

void containers(const std::string& text) {
  {
    std::istringstream is(text);
    std::string a, b;
    vorn::parse_pair(is, &a, &b);
    vorn::unescape_container_string(a);
    std::istringstream vs(text);
    std::vector<std::string> v;
    vorn::parse_vector(vs, &v);
    for (const std::string& s : v) vorn::unescape_container_string(s);
    std::istringstream hs(text);
    vorn::DynBuffer buf(16);
    hs >> buf;
  }
  // What the writer escapes reads back as it was.
  const size_t cut = text.size() / 2;
  const std::string first = text.substr(0, cut), second = text.substr(cut);
  std::ostringstream os;
  os << '(';
  vorn::escape_container_string(os, first);
  os << '|';
  vorn::escape_container_string(os, second);
  os << ")[{";
  vorn::escape_container_string(os, second);
  os << "}{";
  vorn::escape_container_string(os, first);
  os << "}]";
  std::istringstream is(os.str());
  std::string a, b;
  vorn::parse_pair(is, &a, &b);
  if (vorn::unescape_container_string(a) != first || vorn::unescape_container_string(b) != second)
    std::abort();
  std::vector<std::string> v;
  vorn::parse_vector(is, &v);
  if (v.size() != 2 || vorn::unescape_container_string(v[0]) != second ||
      vorn::unescape_container_string(v[1]) != first)
    std::abort();
}

// The first line is the command line; the rest is the input file the
// utility reads. Words that are no option name that file, so no outside
// text picks a path.
void command_line(const std::string& text) {
  const size_t nl = text.find('\n');
  // A command line holds no NUL: the first one ends it.
  const std::string line = text.substr(0, nl).c_str();
  const std::string body = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  vorn::ArgumentParser p;
  p.set_args(line, (line.size() & 1) != 0, false);
  std::ostringstream sink;
  sink << p;
  std::string s;
  int i = 0;
  bool flag = false;
  unsigned long ul = 0;
  p.get("-c", &s);
  p.get("-n", &i);
  p.get("-b", &flag);
  p.get("--size", &ul);
  std::vector<std::string> all;
  p.get_all("-c", &all, false);
  p.exists("-v,-q", "-c,-n,--size");
  const bool valid = p.validate("-v,-q,-b", "-c,-n,--size", true);
  std::vector<std::string> files;
  p.fill_filenames("-v,-q,-b", "-c,-n,--size", &files);
  if (p.get_argc() != static_cast<int>(p.size())) std::abort();
  char** argv = p.get_argv();
  for (int k = 0; k < p.get_argc(); ++k)
    if (argv[k] == nullptr || p[static_cast<size_t>(k)] != argv[k]) std::abort();
  if (!valid || files.empty()) return;

  char path[] = "/tmp/text_decoders_fuzz_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return;
  if (!body.empty() && ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
    std::abort();
  ::close(fd);
  std::vector<std::string> words;
  for (size_t k = 0; k < p.size(); ++k) {
    const std::string& w = p[k];
    const bool file = k > 0 && std::find(files.begin(), files.end(), w) != files.end();
    words.push_back(file ? std::string(path) : w);
  }
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(&w[0]);
  args.push_back(nullptr);
  vorn::Utility u(static_cast<int>(words.size()), args.data());
  if (u.initialize("-v,-q,-b", "-c,-n,--size")) {
    char buf[64];
    // Every file is this one; the reads end once all were read through.
    for (size_t reads = 0; reads < 4 * (body.size() + 2) * files.size() + 8; ++reads)
      if (!u.getline(buf, sizeof buf)) break;
    u.read(buf, sizeof buf);
  }
  ::unlink(path);
}

void varints(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int32_t s32 = 0;
  int64_t s64 = 0;
  const int n32 = vorn::VarInt::read_unsigned32(p, size, u32);
  const int n64 = vorn::VarInt::read_unsigned64(p, size, u64);
  vorn::VarInt::read_signed32(p, size, s32);
  vorn::VarInt::read_signed64(p, size, s64);
  if (n32 < 0 || n32 > 5 || static_cast<size_t>(n32) > size) std::abort();
  if (n64 < 0 || n64 > 10 || static_cast<size_t>(n64) > size) std::abort();
  char out[10];
  for (size_t room = 0; room <= sizeof out; ++room) {
    const int w = vorn::VarInt::write_unsigned64(out, room, u64);
    if (w == 0) {
      if (room >= static_cast<size_t>(vorn::VarInt::unsigned_size64(u64))) std::abort();
      continue;
    }
    if (w != vorn::VarInt::unsigned_size64(u64)) std::abort();
    uint64_t back = 0;
    if (vorn::VarInt::read_unsigned64(out, static_cast<size_t>(w), back) != w || back != u64)
      std::abort();
  }
  const int w32 = vorn::VarInt::write_unsigned32(out, sizeof out, u32);
  uint32_t back32 = 0;
  if (w32 != vorn::VarInt::unsigned_size32(u32) ||
      vorn::VarInt::read_unsigned32(out, static_cast<size_t>(w32), back32) != w32 || back32 != u32)
    std::abort();
  const int ws = vorn::VarInt::write_signed64(out, sizeof out, s64);
  int64_t backs = 0;
  if (vorn::VarInt::read_signed64(out, static_cast<size_t>(ws), backs) != ws || backs != s64)
    std::abort();
  const int ws32 = vorn::VarInt::write_signed32(out, sizeof out, s32);
  int32_t backs32 = 0;
  if (vorn::VarInt::read_signed32(out, static_cast<size_t>(ws32), backs32) != ws32 ||
      backs32 != s32)
    std::abort();

  // Folded integers: the caller guarantees the whole integer is present.
  static const size_t lens[8] = {1, 1, 1, 1, 2, 2, 3, 4};
  size_t at = 0;
  while (at < size && size - at >= lens[data[at] >> 5]) {
    unsigned value = 0;
    const unsigned char* next = parse_folded_int(data + at, &value);
    if (next != data + at + lens[data[at] >> 5]) std::abort();
    at = static_cast<size_t>(next - data);
  }
}

void validator(const uint8_t* data, size_t size) {
  vorn::BufferValidator v;
  if (v.deserialize(data, size)) {
    if (!v.is_valid() || v.length() != size || std::memcmp(v.serialize(), data, size) != 0)
      std::abort();
    std::ostringstream os;
    os << v;
  }
  // A frame made of these bytes reads back.
  vorn::BufferValidator made(data, size);
  vorn::BufferValidator back;
  if (!back.deserialize(made.serialize(), made.serialize_size()) || back.size() != size ||
      (size != 0 && std::memcmp(back.data(), data, size) != 0))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  (void)quiet;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      subjects(text);
      break;
    case 1:
      censor(text);
      break;
    case 2:
      containers(text);
      break;
    case 3:
      command_line(text);
      break;
    case 4:
      varints(data + 1, size - 1);
      break;
    default:
      validator(data + 1, size - 1);
      break;
  }
  return 0;
}
