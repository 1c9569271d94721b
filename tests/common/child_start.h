// Steps down the way the framework starts its own children (clone3, clone,
// or a plain fork without a process descriptor) for the length of a test,
// so that the older ways, taken only where a system refuses the newer ones,
// are tested here too.
#pragma once

#include "sys/sys_process.h"

namespace qrvqd_test {

class ChildStartGuard {
 public:
  explicit ChildStartGuard(vorn::sys_detail::ChildStart way)
      : m_old(vorn::sys_detail::newest_child_start.exchange(way)) {}
  ~ChildStartGuard() { vorn::sys_detail::newest_child_start = m_old; }
  ChildStartGuard(const ChildStartGuard&) = delete;
  ChildStartGuard& operator=(const ChildStartGuard&) = delete;

 private:
  vorn::sys_detail::ChildStart m_old;
};

// A way of starting a child, with the name a test's trace gives it.
struct ChildStartWay {
  vorn::sys_detail::ChildStart start;
  const char* name;
};

// Every way, newest first.
inline constexpr ChildStartWay kEveryChildStart[] = {
    {vorn::sys_detail::ChildStart::clone3, "clone3"},
    {vorn::sys_detail::ChildStart::clone, "clone"},
    {vorn::sys_detail::ChildStart::fork, "fork"}};

// The ways that hand over a process descriptor of the child.
inline constexpr ChildStartWay kChildStartsWithADescriptor[] = {
    {vorn::sys_detail::ChildStart::clone3, "clone3"},
    {vorn::sys_detail::ChildStart::clone, "clone"}};

}  // namespace qrvqd_test
