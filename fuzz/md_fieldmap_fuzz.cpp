// The field dictionary loaders over any file content: the first byte picks
// the text format ("NAME id TYPE" per record) or the XML format, the rest is
// the file. A load either throws std::runtime_error and keeps the previous
// dictionary, or installs one whose indexes agree with its records.
#include <MD/MD_FieldMap.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

// One file, rewritten for every input and removed at exit.
struct ScratchFile {
  ScratchFile() {
    char p[] = "/tmp/md_fieldmap_fuzz_XXXXXX";
    const int fd = ::mkstemp(p);
    if (fd < 0) std::abort();
    ::close(fd);
    path = p;
  }
  ~ScratchFile() { ::unlink(path.c_str()); }
  std::string path;
};

const std::string& scratch_path() {
  static const ScratchFile file;
  return file.path;
}

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

void check(const MD::MD_FieldMap& m) {
  size_t n = 0;
  for (const auto& rec : m) {
    ++n;
    if (m.findById(rec.id) == m.end() || m.lookup(rec.id) == nullptr) std::abort();
    if (m.findByCompact(rec.compact) == m.end()) std::abort();
    if (m.findByName(rec.name) == m.end()) std::abort();
    (void)m.idToName(rec.id);
    (void)m.nameToType(rec.name);
  }
  if (n != m.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string& path = scratch_path();
  write_file(path, data + 1, size - 1);
  try {
    if (data[0] % 2 == 0)
      MD::MD_FieldMap::reload_text(path);
    else
      MD::MD_FieldMap::reload_xml(path);
  } catch (const std::runtime_error&) {
  }
  try {
    check(MD::MD_FieldMap::instance());
  } catch (const std::runtime_error&) {
    // No dictionary could be created at all (the first load failed).
  }
  return 0;
}
