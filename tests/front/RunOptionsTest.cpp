// The run options every program that boots the partition takes: each one
// read into the run it describes, malformed values refused with the message
// both programs print, and the usage text naming exactly the options read.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "HostError.h"
#include "front/RunOptions.h"

namespace {

Front::RunOptions Read(const std::vector<std::string_view> &Words) {
  Front::RunOptions Options;
  for (size_t I = 0; I < Words.size();) {
    if (!Front::TakeRunOption(Words, &I, Options))
      throw std::logic_error("not a run option: " + std::string(Words[I]));
  }
  return Options;
}

// Gives the usage error's message, or an empty string when the words are accepted. The error may
// come from reading a word or from CheckRunOptions, which sees the options only after all of them
// are read.
std::string Refusal(const std::vector<std::string_view> &Words) {
  try {
    Front::CheckRunOptions(Read(Words));
  } catch (const Host::UsageError &Error) {
    return Error.what();
  }
  return "";
}

TEST(RunOptions, EachOptionSetsWhatItSays) {
  struct Case {
    std::vector<std::string_view> Words;
    std::function<bool(const Front::RunOptions &)> Holds;
  };
  const Case Cases[] = {
      {{},
       [](const auto &O) {
         // No --timeout: the platform's own bound holds.
         return !O.Volume && !O.Trace && !O.UserPresent && !O.Timeout;
       }},
      {{"--volume", "v.fv"}, [](const auto &O) { return O.Volume == "v.fv"; }},
      {{"--store", "s.bin"}, [](const auto &O) { return O.Rpmb.StorePath == "s.bin"; }},
      {{"--rpmb-stats"}, [](const auto &O) { return O.Rpmb.PrintStatistics; }},
      {{"--rpmb-log"}, [](const auto &O) { return O.Rpmb.LogRequests; }},
      {{"--trace"}, [](const auto &O) { return O.Trace && !O.TraceFile; }},
      {{"--trace-file", "t.log"}, [](const auto &O) { return O.Trace && O.TraceFile == "t.log"; }},
      {{"--user-present"}, [](const auto &O) { return O.UserPresent; }},
      {{"--timeout", "250"},
       [](const auto &O) { return O.Timeout == std::chrono::milliseconds(250); }},
  };
  for (const Case &Each : Cases) {
    // The first row has no words, so Words[0] must not be touched for it.
    SCOPED_TRACE(Each.Words.empty() ? "nothing" : std::string(Each.Words[0]));
    EXPECT_TRUE(Each.Holds(Read(Each.Words)));
  }
}

TEST(RunOptions, RefusesMalformedValuesAsBothProgramsSayIt) {
  // "12ms" shows that leading digits are not enough, and the last row that a valid line yields the
  // empty string.
  const std::pair<std::vector<std::string_view>, std::string> Cases[] = {
      {{"--timeout", "0"}, "--timeout needs a number of milliseconds above 0"},
      {{"--timeout", "12ms"}, "--timeout needs a number of milliseconds above 0"},
      {{"--trace-file", "--trace"}, "--trace-file needs FILE"},
      {{"--cut-after-writes"}, "--cut-after-writes needs N"},
      {{"--volume", "v.fv"}, ""},
  };
  for (const auto &[Words, Says] : Cases) {
    SCOPED_TRACE(Words[0]);
    EXPECT_EQ(Refusal(Words), Says);
  }
}

TEST(RunOptions, TheUsageNamesEveryRunOptionAndNothingElse) {
  std::istringstream Lines(Front::RunOptionsUsage());
  std::string Line;
  std::vector<std::string> Named;
  while (std::getline(Lines, Line)) {
    SCOPED_TRACE(Line);
    ASSERT_TRUE(Line.starts_with("  --"));
    // Cuts the option out of its line: in "  --store FILE" the next space is at 9, so 7 characters
    // from 2 give "--store". With no space, substr stops at the line's end.
    Named.push_back(Line.substr(2, Line.find(' ', 2) - 2));
    EXPECT_TRUE(Front::IsRunOption(Named.back()));
  }
  const std::vector<std::string> Documented = {
      "--volume",           "--store",        "--rpmb-stats",   "--rpmb-log",
      "--cut-after-writes", "--torn-frames",  "--refuse-write", "--trace",
      "--trace-file",       "--user-present", "--timeout"};
  // Compares order and repeats too, so a new option must be added here in its usage position.
  EXPECT_EQ(Named, Documented);
  EXPECT_FALSE(Front::IsRunOption("--hex"));
  EXPECT_FALSE(Front::IsRunOption("--guid"));
}

} // namespace
