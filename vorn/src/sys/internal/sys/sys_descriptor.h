// One owner for a descriptor while it is being set up: every early return
// closes it, and the path that succeeds hands it on with release(). Used by
// the system wrappers and the post office; not installed.
#pragma once

#include <unistd.h>

namespace vorn {
namespace sys_detail {

class DescriptorHolder {
 public:
  explicit DescriptorHolder(int fd = -1) noexcept : m_fd(fd) {}
  ~DescriptorHolder() { reset(); }
  DescriptorHolder(const DescriptorHolder&) = delete;
  DescriptorHolder& operator=(const DescriptorHolder&) = delete;

  int get() const noexcept { return m_fd; }
  // The descriptor, no longer owned.
  int release() noexcept {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1) noexcept {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd;
};

}  // namespace sys_detail
}  // namespace vorn
