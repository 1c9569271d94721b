// A fixture whose cases run in a process of their own, started by exec: a
// process keeps what it learnt of its outputs and of its forks for its whole
// life, so a case that must start from a process that never forked, or with
// no turn taken, cannot share one with earlier cases.
#pragma once

#include "log_fixture.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace logtest {

class OwnProcessTest : public LoggerTest {
 protected:
  // Runs `body` in a process of its own (a death test in the "threadsafe"
  // style), which ends with 0 when nothing failed there and no sanitizer
  // reported anything; what failed there is shown with the death test.
  void in_own_process(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_and_end(body), testing::ExitedWithCode(0),
                testing::Not(testing::HasSubstr("Sanitizer")));
  }

 private:
  void run_and_end(const std::function<void()>& body) {
    body();
    const int code = HasFailure() ? 1 : 0;
    const testing::TestResult* result =
        testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
      const testing::TestPartResult& part = result->GetTestPartResult(i);
      if (part.failed())
        fprintf(stderr, "%s:%d: %s\n", part.file_name() != nullptr ? part.file_name() : "?",
                part.line_number(), part.message());
    }
    reset();
    m_tmp.reset();
    std::_Exit(code);
  }
};

}  // namespace logtest
