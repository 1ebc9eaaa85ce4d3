// How a run that boots the partition ends: what the program's work returns,
// or, when it throws, the exit status of that failure with one line on the
// error stream (the program's name and why, or "power cut"), and the
// program's own account of it told once.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "client/CommunicateError.h"
#include "front/RunPlatform.h"
#include "platform/PartitionFailure.h"

namespace {

using Failure = Platform::PartitionFailure;
using Communicate = MmClient::CommunicateError;

struct Ending {
  const char *Name;
  std::function<int()> Body;
  int Exit;
  std::string Err; // what the error stream gets
};

TEST(RunPlatform, EachWayARunEndsHasItsExitStatusAndItsLine) {
  const Ending Cases[] = {
      {"the work's own status", [] { return 1; }, Front::EXIT_STATUS, ""},
      {"a power cut the partition met",
       []() -> int { throw Failure(Failure::Reason::PowerCut, 9, "cut"); }, Front::EXIT_POWER_CUT,
       "power cut\n"},
      {"a partition that died",
       []() -> int { throw Failure(Failure::Reason::Died, 11, "it died"); }, Front::EXIT_FAILED,
       "prog: it died\n"},
      {"a power cut during a request",
       []() -> int { throw Communicate(Communicate::Kind::PowerCut, 0, "cut"); },
       Front::EXIT_POWER_CUT, "power cut\n"},
      {"a request the partition refused",
       []() -> int { throw Communicate(Communicate::Kind::Refused, -5, "refused"); },
       Front::EXIT_STATUS, "prog: refused\n"},
      {"a partition gone during a request",
       []() -> int { throw Communicate(Communicate::Kind::PartitionUnavailable, 0, "gone"); },
       Front::EXIT_FAILED, "prog: gone\n"},
      {"any other failure", []() -> int { throw std::runtime_error("no store"); },
       Front::EXIT_FAILED, "prog: no store\n"},
  };
  for (const Ending &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::ostringstream Err;
    int Told = 0;
    std::string Why;
    const int Exit = Front::RunGuarded("prog", Err, Case.Body, [&](int E, const std::string &W) {
      ++Told;
      EXPECT_EQ(E, Case.Exit);
      Why = W;
    });
    EXPECT_EQ(Exit, Case.Exit);
    EXPECT_EQ(Err.str(), Case.Err);
    // The account is told of every failure, and of nothing when the work ended.
    EXPECT_EQ(Told, Case.Err.empty() ? 0 : 1);
    if (!Case.Err.empty()) {
      EXPECT_NE(Case.Err.find(Why), std::string::npos) << Why;
    }
  }
}

} // namespace
