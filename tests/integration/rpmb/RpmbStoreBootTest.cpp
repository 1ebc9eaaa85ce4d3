// The RPMB store through the real platform: the front, the partition in its
// own process, the RPMB driver's load and format at boot (and the journal the
// fault-tolerant write driver sets up on a formatted store), the store file as
// the next boot finds it, and power cuts that kill the partition mid-format.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "EfiGuid.h"
#include "RpmbStore.h"
#include "platform/rpmb/RpmbStoreFile.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/SecureOs.h"
#include "tests/variable/VariableStoreImage.h"

namespace {

constexpr int EXIT_FAILED = 3;
constexpr int EXIT_POWER_CUT = 4;

// A formatted store as a boot leaves it: the headers, the variables the
// authentication layer writes at its first start, and the empty working area
// the fault-tolerant write driver writes at 0x4000 (its header template).
Bytes BootedStore() {
  Bytes Store = FormattedStore();
  const Bytes Region = NvRegionImage(FirstStartNvRecords(), true);
  std::copy(Region.begin(), Region.end(), Store.begin());
  const Bytes WorkAreaHeader = {0x2B, 0x29, 0x58, 0x9E, 0x68, 0x7C, 0x7D, 0x49, 0xA0, 0xCE, 0x65,
                                0x00, 0xFD, 0x9F, 0x1B, 0x95, 0x7E, 0x0A, 0x4F, 0xCC, 0xFE, 0xFF,
                                0xFF, 0xFF, 0xE0, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::copy(WorkAreaHeader.begin(), WorkAreaHeader.end(), Store.begin() + 0x4000);
  return Store;
}

struct RunResult {
  int Exit = -1;
  std::string Out;
  std::string Err;

  // The one statistics line of the run, or a note of how many there were.
  std::string StatisticsLine() const {
    std::istringstream Lines(Err);
    std::vector<std::string> Found;
    for (std::string Line; std::getline(Lines, Line);) {
      if (Line.rfind("rpmb: reads=", 0) == 0) {
        Found.push_back(Line);
      }
    }
    return Found.size() == 1 ? Found.front()
                             : std::to_string(Found.size()) + " statistics lines in: " + Err;
  }
};

class RpmbStoreBoot : public ::testing::Test {
protected:
  // `platform boot --store STORE --rpmb-stats` and the given options.
  RunResult Boot(std::vector<std::string> Options = {}) {
    std::vector<std::string> Words = {PLATFORM_PROGRAM, "boot", "--store", Store.string(),
                                      "--rpmb-stats"};
    Words.insert(Words.end(), Options.begin(), Options.end());
    const ProgramResult Ran = RunProgram(Words, Directory.Path());
    return {Ran.Exit, Ran.Out, Ran.Err};
  }

  ScratchDirectory Directory{"rpmb-boot"};
  std::filesystem::path Store = Directory / "store.bin";
};

// The load, the erase and the headers, the 20 writes of the journal's first
// working area, then the four writes of each of the authentication layer's
// three variables (254 bytes).
constexpr const char *LoadAndFormat = "rpmb: reads=1 writes=34 read-bytes=49152 write-bytes=147815";
constexpr const char *LoadOnly = "rpmb: reads=1 writes=0 read-bytes=49152 write-bytes=0";

TEST_F(RpmbStoreBoot, FirstBootFormatsAMissingStoreAndTheNextOnlyLoadsIt) {
  const RunResult First = Boot();
  ASSERT_EQ(First.Exit, 0) << First.Out << First.Err;
  // One load of the whole store, then the erase and the headers.
  EXPECT_EQ(First.StatisticsLine(), LoadAndFormat);
  EXPECT_EQ(ReadFileBytes(Store), BootedStore());

  const RunResult Second = Boot();
  ASSERT_EQ(Second.Exit, 0) << Second.Out << Second.Err;
  EXPECT_EQ(Second.StatisticsLine(), LoadOnly);
  EXPECT_EQ(ReadFileBytes(Store), BootedStore());
}

TEST_F(RpmbStoreBoot, FormatCutShortIsDoneAgainAtTheNextBoot) {
  // A store that is no volume at all: every boot formats it until a format ends.
  Bytes Invalid(RPMB_STORE_SIZE);
  for (size_t Index = 0; Index < Invalid.size(); Index++) {
    Invalid[Index] = static_cast<uint8_t>(Index * 13 + 5);
  }
  Bytes ErasedFirstFrames = Invalid;
  std::fill_n(ErasedFirstFrames.begin(), 3 * 256, RPMB_ERASED_BYTE);

  struct Case {
    const char *Name;
    std::vector<std::string> Options;
    int Exit;
    const char *Statistics;
    Bytes After;
    const char *NextStatistics = LoadAndFormat;
  };
  const std::vector<Case> Cases = {
      {"cut at the erase",
       {"--cut-after-writes", "0"},
       EXIT_POWER_CUT,
       "rpmb: reads=1 writes=1 read-bytes=49152 write-bytes=0",
       Invalid},
      {"erase torn after three frames",
       {"--cut-after-writes", "0", "--torn-frames", "3"},
       EXIT_POWER_CUT,
       "rpmb: reads=1 writes=1 read-bytes=49152 write-bytes=768",
       ErasedFirstFrames},
      {"cut at the headers",
       {"--cut-after-writes", "1"},
       EXIT_POWER_CUT,
       "rpmb: reads=1 writes=2 read-bytes=49152 write-bytes=49152",
       Bytes(RPMB_STORE_SIZE, RPMB_ERASED_BYTE)},
      // The driver gives up on the refused headers; the boot goes on, and the
      // fault-tolerant write driver's first read loads and formats again
      // (and the authentication layer writes its three variables).
      {"headers refused",
       {"--refuse-write", "2=-2"},
       0,
       "rpmb: reads=2 writes=36 read-bytes=98304 write-bytes=196967",
       BootedStore(),
       LoadOnly},
  };
  for (const Case &Interrupted : Cases) {
    SCOPED_TRACE(Interrupted.Name);
    WriteFileBytes(Store, Invalid);
    const RunResult Cut = Boot(Interrupted.Options);
    EXPECT_EQ(Cut.Exit, Interrupted.Exit) << Cut.Out << Cut.Err;
    if (Interrupted.Exit == EXIT_POWER_CUT) {
      EXPECT_TRUE(Cut.Err.ends_with("\npower cut\n")) << Cut.Err;
      EXPECT_EQ(Cut.Out, "");
    }
    EXPECT_EQ(Cut.StatisticsLine(), Interrupted.Statistics);
    EXPECT_TRUE(ReadFileBytes(Store) == Interrupted.After);

    const RunResult Next = Boot();
    ASSERT_EQ(Next.Exit, 0) << Next.Out << Next.Err;
    EXPECT_EQ(Next.StatisticsLine(), Interrupted.NextStatistics);
    EXPECT_TRUE(ReadFileBytes(Store) == BootedStore());
  }
}

TEST_F(RpmbStoreBoot, StoreHeldByAnotherPlatformIsNotTouched) {
  WriteFileBytes(Store, BootedStore());
  const Platform::RpmbStoreFile Held(Store);
  const RunResult Second = Boot();
  EXPECT_EQ(Second.Exit, EXIT_FAILED);
  EXPECT_NE(Second.Err.find("'" + Store.string() + "' is in use by another platform"),
            std::string::npos)
      << Second.Err;
  EXPECT_EQ(ReadFileBytes(Store), BootedStore());
}

} // namespace
