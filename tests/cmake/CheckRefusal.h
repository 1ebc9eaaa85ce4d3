// What the tests of the build's checks expect of a check's run: with no
// refusal expected, it passes and says nothing; otherwise it fails (status 1)
// and says each of the given phrases.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"

inline void ExpectRefusal(const ProgramResult &Result, const std::vector<std::string> &Refusal) {
  if (Refusal.empty()) {
    EXPECT_EQ(Result.Exit, 0) << Result.Err;
    EXPECT_EQ(Result.Err, "");
    return;
  }
  EXPECT_EQ(Result.Exit, 1) << Result.Err;
  for (const std::string &Says : Refusal) {
    EXPECT_NE(Result.Err.find(Says), std::string::npos) << "missing '" << Says << "' in\n"
                                                        << Result.Err;
  }
}
