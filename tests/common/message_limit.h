// The two shapes of a message over the feed-facing sockets' size limit, and
// a short limit to try them with: the refusal must not depend on whether
// ZeroMQ saw one frame over the limit or only all frames together are.
#pragma once

#include <private/ZmqComponent.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qrvqd_test {

// Sets the limit for as long as it lives (components read it when they
// start), and restores the default.
struct ShortMessageLimit {
  static constexpr size_t kBytes = 64 * 1024;
  ShortMessageLimit() { Quorvel::Datafeed::ZmqComponent::set_max_message_size(kBytes); }
  ~ShortMessageLimit() {
    Quorvel::Datafeed::ZmqComponent::set_max_message_size(
        Quorvel::Datafeed::ZmqComponent::DEFAULT_MAX_MESSAGE_SIZE);
  }
  ShortMessageLimit(const ShortMessageLimit&) = delete;
  ShortMessageLimit& operator=(const ShortMessageLimit&) = delete;
};

struct OversizedShape {
  const char* name;
  size_t frames;
  size_t frame_size;
  // Appends the bulk frames to a message's leading ones.
  void add_bulk(std::vector<std::string>& parts) const {
    for (size_t i = 0; i < frames; ++i) parts.push_back(std::string(frame_size, 'x'));
  }
};

inline const OversizedShape kOversizedShapes[] = {
    {"one frame over the limit", 1, ShortMessageLimit::kBytes + 1},
    {"each frame under, all together over", 20, 16 * 1024},
};

}  // namespace qrvqd_test
