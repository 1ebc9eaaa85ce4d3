// The platform's RPMB options: what each takes into the settings, and the
// errors for values that are not what the option needs.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/rpmb/RpmbOptions.h"

using Platform::RpmbRunOptions;

namespace {

// Parses every word as an RPMB option, as a front would.
RpmbRunOptions Parse(std::vector<std::string_view> Words) {
  RpmbRunOptions Options;
  for (size_t Index = 0; Index < Words.size();) {
    // The parser returns how many words it used: 0 for a word that is not its own, 1 for a flag or
    // the = form, 2 when the value is a word of its own.
    const size_t Taken = Platform::ParseRpmbOption(Words, Index, Options);
    if (Taken == 0) {
      // Without this throw the index would never move on. It is no invalid_argument, so the test
      // of malformed values cannot mistake an unrecognised word for a refused value.
      throw std::logic_error("not an RPMB option: " + std::string(Words[Index]));
    }
    Index += Taken;
  }
  // Runs after the last word because options may come in any order: --torn-frames may stand before
  // the --cut-after-writes it needs.
  Platform::CheckRpmbOptions(Options);
  return Options;
}

TEST(RpmbOptions, DefaultsAndEveryOptionInBothForms) {
  const RpmbRunOptions Defaults = Parse({});
  EXPECT_EQ(Defaults.StorePath, "partition-store.bin");
  EXPECT_FALSE(Defaults.PrintStatistics || Defaults.LogRequests);
  // Unset means no cut at all, which differs from a cut after 0 writes, checked at the end of this
  // test.
  EXPECT_FALSE(Defaults.Faults.CutAfterWrites);
  EXPECT_TRUE(Defaults.Faults.RefusedWrites.empty());

  // In --refuse-write=2=-5 the first = ends the option's name and the second parts the write's
  // number from its status.
  for (const auto &Words : std::vector<std::vector<std::string_view>>{
           {"--store", "/tmp/s.bin", "--rpmb-stats", "--rpmb-log", "--cut-after-writes", "7",
            "--torn-frames", "3", "--refuse-write", "2=-5", "--refuse-write", "9=4"},
           {"--store=/tmp/s.bin", "--rpmb-stats", "--rpmb-log", "--cut-after-writes=7",
            "--torn-frames=3", "--refuse-write=2=-5", "--refuse-write=9=4"}}) {
    const RpmbRunOptions Options = Parse(Words);
    EXPECT_EQ(Options.StorePath, "/tmp/s.bin");
    EXPECT_TRUE(Options.PrintStatistics && Options.LogRequests);
    EXPECT_EQ(Options.Faults.CutAfterWrites, 7u);
    EXPECT_EQ(Options.Faults.TornFrames, 3u);
    // Repeating --refuse-write adds to the map and does not replace the earlier entry; a status
    // may be positive too.
    EXPECT_EQ(Options.Faults.RefusedWrites, (std::map<uint64_t, int32_t>{{2, -5}, {9, 4}}));
  }
  EXPECT_EQ(Parse({"--cut-after-writes", "0"}).Faults.CutAfterWrites, 0u);
}

TEST(RpmbOptions, OtherWordsAreLeftToTheFront) {
  RpmbRunOptions Options;
  // --stored and --store-x=1 begin like --store, so a match on the prefix alone would wrongly
  // claim them.
  const std::vector<std::string_view> Words = {"--volume", "--stored", "--store-x=1", "demo"};
  for (size_t Index = 0; Index < Words.size(); Index++) {
    EXPECT_EQ(Platform::ParseRpmbOption(Words, Index, Options), 0u) << Words[Index];
  }
}

TEST(RpmbOptions, MalformedValuesAreNamedInTheError) {
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> Cases = {
      {{"--store"}, "--store needs a value"},
      {{"--store", "--rpmb-stats"}, "--store needs a value"},
      {{"--store="}, "--store: '' is not a file name"},
      {{"--cut-after-writes", "-1"}, "--cut-after-writes: '-1'"},
      {{"--cut-after-writes", "+1"}, "--cut-after-writes: '+1'"},
      {{"--cut-after-writes", "3x"}, "--cut-after-writes: '3x'"},
      {{"--cut-after-writes", "99999999999999999999"}, "--cut-after-writes"},
      {{"--torn-frames", "4294967296"}, "--torn-frames: '4294967296'"},
      {{"--torn-frames", "2"}, "--torn-frames needs --cut-after-writes"},
      {{"--refuse-write", "3"}, "--refuse-write: '3' is not N=STATUS"},
      {{"--refuse-write", "3="}, "--refuse-write: '3=' is not N=STATUS"},
      {{"--refuse-write", "=-2"}, "--refuse-write: '=-2' is not N=STATUS"},
      {{"--refuse-write", "3=-2x"}, "--refuse-write: '3=-2x'"},
      {{"--refuse-write", "3=2147483648"}, "--refuse-write: '3=2147483648'"},
      {{"--refuse-write", "0=-2"}, "numbered from 1"},
      {{"--refuse-write", "3=0"}, "status 0 would report an unapplied write as done"},
      {{"--rpmb-stats=yes"}, "--rpmb-stats takes no value"},
  };
  for (const auto &[Words, Expected] : Cases) {
    SCOPED_TRACE(Words.front());
    try {
      Parse(Words);
      ADD_FAILURE() << "accepted";
    } catch (const Host::UsageError &Error) {
      EXPECT_NE(std::string(Error.what()).find(Expected), std::string::npos) << Error.what();
    }
  }
}

} // namespace
