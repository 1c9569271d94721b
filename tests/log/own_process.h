// A logger test whose cases run in a process of their own: a case that
// leaves the process-wide logger stuck, or a writer thread running, when the
// code under test is wrong must not take the rest of the suite with it.
#pragma once

#include "log_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace logtest {

class OwnProcessLoggerTest : public LoggerTest {
 protected:
  // Runs `body` in a process of its own, started by exec (a death test in
  // the "threadsafe" style); that process ends with 0 when nothing failed,
  // and no sanitizer reported anything there.
  void in_own_process(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_and_end(body), testing::ExitedWithCode(0),
                testing::Not(testing::HasSubstr("Sanitizer")));
  }

 private:
  void run_and_end(const std::function<void()>& body) {
    body();
    const int code = HasFailure() ? 1 : 0;
    // The death test shows what this process wrote to standard error.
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
