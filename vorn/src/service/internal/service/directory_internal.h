// What the directory records and the directory client share inside the
// library: access to the records' members for the readers and body
// builders, and the MD5 text used for generated ids.
#pragma once

#include <vorn/JsonReader.h>
#include <vorn/api/directory.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace vorn {

class DirectoryAccess {
 public:
  // Reads one registration standing under `key` in a registration list,
  // taking host and port from its URI when it names no host.
  static void read_registration(JsonReader& r, const std::string& key,
                                QrvaServiceRegistration* reg);
};

// The connect and request limits, in seconds, of the directory calls that
// set them (15 and 30). Tests shorten them to meet a silent server quickly.
struct DirectoryTimeouts {
  std::atomic<uint32_t> connect{15};
  std::atomic<uint32_t> request{30};
};
DirectoryTimeouts& directory_timeouts();

// 32 lower-case hexadecimal digits of the MD5 digest of the bytes.
std::string directory_md5_hex(const std::string& bytes);

}  // namespace vorn
