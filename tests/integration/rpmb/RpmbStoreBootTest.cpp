// The RPMB store through the real platform: the front, the partition in its
// own process, the RPMB driver's load and format at boot, the store file as
// the next boot finds it, and power cuts that kill the partition mid-format.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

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
#include "tests/support/ScratchDirectory.h"
#include "tests/support/SecureOs.h"

extern char **environ;

namespace {

constexpr int EXIT_FAILED = 3;
constexpr int EXIT_POWER_CUT = 4;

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
    std::vector<char *> Argv;
    for (std::string &Word : Words) {
      Argv.push_back(Word.data());
    }
    Argv.push_back(nullptr);

    const std::filesystem::path Out = Directory / "out.txt";
    const std::filesystem::path Err = Directory / "err.txt";
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 1, Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&Actions, 2, Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t Child = -1;
    const int Spawned = posix_spawn(&Child, Argv[0], &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    RunResult Result;
    if (Spawned != 0) {
      ADD_FAILURE() << "cannot start " << Argv[0] << ": " << std::strerror(Spawned);
      return Result;
    }
    int Status = 0;
    waitpid(Child, &Status, 0);
    Result.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    Result.Out = ReadFileText(Out);
    Result.Err = ReadFileText(Err);
    return Result;
  }

  ScratchDirectory Directory{"rpmb-boot"};
  std::filesystem::path Store = Directory / "store.bin";
};

constexpr const char *LoadAndFormat = "rpmb: reads=1 writes=2 read-bytes=49152 write-bytes=49252";
constexpr const char *LoadOnly = "rpmb: reads=1 writes=0 read-bytes=49152 write-bytes=0";

TEST_F(RpmbStoreBoot, FirstBootFormatsAMissingStoreAndTheNextOnlyLoadsIt) {
  const RunResult First = Boot();
  ASSERT_EQ(First.Exit, 0) << First.Out << First.Err;
  // One load of the whole store, then the erase and the headers.
  EXPECT_EQ(First.StatisticsLine(), LoadAndFormat);
  EXPECT_EQ(ReadFileBytes(Store), FormattedStore());

  const RunResult Second = Boot();
  ASSERT_EQ(Second.Exit, 0) << Second.Out << Second.Err;
  EXPECT_EQ(Second.StatisticsLine(), LoadOnly);
  EXPECT_EQ(ReadFileBytes(Store), FormattedStore());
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
      // The driver gives up on the refused headers; the boot goes on.
      {"headers refused",
       {"--refuse-write", "2=-2"},
       0,
       "rpmb: reads=1 writes=2 read-bytes=49152 write-bytes=49152",
       Bytes(RPMB_STORE_SIZE, RPMB_ERASED_BYTE)},
  };
  for (const Case &Interrupted : Cases) {
    SCOPED_TRACE(Interrupted.Name);
    WriteFileBytes(Store, Invalid);
    const RunResult Cut = Boot(Interrupted.Options);
    EXPECT_EQ(Cut.Exit, Interrupted.Exit) << Cut.Out << Cut.Err;
    if (Interrupted.Exit == EXIT_POWER_CUT) {
      EXPECT_EQ(Cut.Out, "power cut\n");
    }
    EXPECT_EQ(Cut.StatisticsLine(), Interrupted.Statistics);
    EXPECT_TRUE(ReadFileBytes(Store) == Interrupted.After);

    const RunResult Next = Boot();
    ASSERT_EQ(Next.Exit, 0) << Next.Out << Next.Err;
    EXPECT_EQ(Next.StatisticsLine(), LoadAndFormat);
    EXPECT_TRUE(ReadFileBytes(Store) == FormattedStore());
  }
}

TEST_F(RpmbStoreBoot, StoreHeldByAnotherPlatformIsNotTouched) {
  WriteFileBytes(Store, FormattedStore());
  const Platform::RpmbStoreFile Held(Store);
  const RunResult Second = Boot();
  EXPECT_EQ(Second.Exit, EXIT_FAILED);
  EXPECT_NE(Second.Err.find("'" + Store.string() + "' is in use by another platform"),
            std::string::npos)
      << Second.Err;
  EXPECT_EQ(ReadFileBytes(Store), FormattedStore());
}

} // namespace
