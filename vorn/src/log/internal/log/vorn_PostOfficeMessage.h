// The bus message record and its datagram codec, private to the post office
// (and its fuzz target). A datagram is six fields in the order below, each a
// 2-byte big-endian length followed by that many bytes; nothing else.
#pragma once

#include <string>

namespace vorn {
namespace po {

class Message {
 public:
  static const int MAX_SIZE = 5000;

  // 0 and the byte count, or -1 (logged) when the datagram would exceed
  // MAX_SIZE. buff holds MAX_SIZE bytes.
  int encode(void* buff, int size, int* bytes_written) const;
  // 0, or -1 (logged) unless the six fields fill the datagram exactly.
  int decode(const void* buff, int size);

  std::string dest_app;
  std::string dest_pid;
  std::string src_app;
  std::string src_pid;
  std::string subject;
  std::string body;
};

}  // namespace po
}  // namespace vorn
