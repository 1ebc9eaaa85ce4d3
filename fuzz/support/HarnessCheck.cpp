/*
 * Prints what GoogleTest recorded outside a running test and aborts if any of it failed, else
 * returns silently.
 */
#include "fuzz/support/HarnessCheck.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

void AbortOnRecordedFailures() {
  const testing::TestResult &Result = testing::UnitTest::GetInstance()->ad_hoc_test_result();
  if (!Result.Failed()) {
    return;
  }
  for (int Index = 0; Index < Result.total_part_count(); Index++) {
    const testing::TestPartResult &Part = Result.GetTestPartResult(Index);
    // A part recorded without a source file has a null name.
    std::fprintf(stderr, "%s:%d: %s\n", Part.file_name() ? Part.file_name() : "?",
                 Part.line_number(), Part.message());
  }
  std::abort();
}
