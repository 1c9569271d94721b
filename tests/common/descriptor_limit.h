// Tests that use up every descriptor of the process they run in.
//
// UndefinedBehaviorSanitizer's check of a virtual call's target (vptr, part
// of "undefined") reads the target's vtable through a pipe of its own: in a
// process with no descriptor left, every call it has not seen before is
// reported as an "invalid vptr" and the program stops, whatever the code
// under test does. Such tests skip in those builds; the optimised build and
// the other sanitizers run them.
#pragma once

#include <gtest/gtest.h>

#if defined(QRVQD_SANITIZE_UNDEFINED) || defined(QRVQD_SANITIZE_VPTR)
#define QRVQD_SKIP_AT_DESCRIPTOR_LIMIT()                                                   \
  GTEST_SKIP() << "UndefinedBehaviorSanitizer's vptr check needs free descriptors of its " \
                  "own, and this test uses up all of them"
#else
#define QRVQD_SKIP_AT_DESCRIPTOR_LIMIT() static_cast<void>(0)
#endif
