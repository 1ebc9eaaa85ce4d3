// A partition program that misbehaves (hostile/HostilePartition.cpp) cannot
// hang or crash the platform: every way it stops serving ends in a clear
// failure within the reply timeout, and a reboot brings a fresh partition.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/HostPlatform.h"
#include "tests/integration/platform/PlatformFixture.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using Platform::HostPlatform;
using Platform::PartitionFailure;

int OpenDescriptors() {
  int Count = 0;
  DIR *Directory = opendir("/proc/self/fd");
  while (const dirent *Entry = readdir(Directory))
    Count += Entry->d_name[0] != '.';
  closedir(Directory);
  return Count - 1; // the directory's own
}

class HostilePartitionTest : public ::testing::Test {
protected:
  // The hostile program, through a link beside which its mode is written.
  Platform::PlatformOptions Options(const char *Mode) {
    const std::filesystem::path Link = Directory / "hostile_partition";
    if (!std::filesystem::is_symlink(Link))
      std::filesystem::create_symlink(HOSTILE_PARTITION_PROGRAM, Link);
    Choose(Mode);
    Platform::PlatformOptions Options = PlatformTest::DefaultOptions();
    Options.PartitionProgram = Link.string();
    return Options;
  }

  // The mode of the next boot.
  void Choose(const std::string &Mode) {
    WriteFileBytes(Directory / "mode", std::vector<uint8_t>(Mode.begin(), Mode.end()));
  }

  ScratchDirectory Directory{"hostile"};
};

TEST_F(HostilePartitionTest, ThePartitionHoldsOnlyItsSocketAndRebootsLeakNothing) {
  // A descriptor of the platform's process that is not close-on-exec, as an
  // std::ofstream opens its file (the trace file, for one).
  const int Inheritable = open("/dev/null", O_RDONLY);
  ASSERT_GE(Inheritable, 0);
  HostPlatform Host(Options("fds"));
  ASSERT_EQ(Host.Boot().ReportCode, 0);
  EXPECT_EQ(Host.RequestAt(0), 0) << "descriptors the partition holds beyond its own";

  const int Before = OpenDescriptors();
  for (int Round = 0; Round < 3; ++Round) {
    ASSERT_EQ(Host.Reboot().ReportCode, 0);
    EXPECT_EQ(Host.RequestAt(0), 0);
  }
  EXPECT_EQ(OpenDescriptors(), Before);
  close(Inheritable);
}

TEST_F(HostilePartitionTest, EveryWayOfNotAnsweringEndsInAClearFailure) {
  // Long enough for a partition that does answer to get its first call out,
  // through an emulator too.
  const std::chrono::milliseconds Bound = Platform::EmulatedTime(std::chrono::milliseconds(500));
  struct Case {
    const char *Mode;
    PartitionFailure::Reason Why;
    std::string Says;
  };
  const Case Cases[] = {
      // Calls without reading a reply: the platform must not block on its answers.
      {"flood", PartitionFailure::Reason::TimedOut, "stopped reading its replies"},
      // Calls forever: the request never ends.
      {"chatter", PartitionFailure::Reason::TimedOut,
       "not done within " + std::to_string(Bound.count()) + " ms"},
      {"garbage", PartitionFailure::Reason::Died, "sent a message the platform does not know"},
      {"exit", PartitionFailure::Reason::Died, "exited with status 5"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Mode);
    HostPlatform Host(Options(C.Mode));
    // Only the request has the short bound: a start-up run by an emulator
    // with the sanitizers may take longer.
    ASSERT_EQ(Host.Boot().ReportCode, 0);
    Host.SetReplyTimeout(Bound);
    const pid_t Pid = Host.PartitionPid();
    try {
      Host.RequestAt(0);
      ADD_FAILURE() << "the request was answered";
    } catch (const PartitionFailure &Failure) {
      EXPECT_EQ(Failure.Why, C.Why);
      EXPECT_NE(std::string(Failure.what()).find(C.Says), std::string::npos) << Failure.what();
      EXPECT_NE(std::string(Failure.what()).find("while serving the request at 0x12000000"),
                std::string::npos)
          << Failure.what();
    }
    EXPECT_FALSE(Host.Running());
    EXPECT_NE(kill(Pid, 0), 0) << "the partition process is still there";

    Choose("serve");
    Host.SetReplyTimeout(Platform::PlatformOptions{}.ReplyTimeout);
    ASSERT_EQ(Host.Reboot().ReportCode, 0);
    EXPECT_EQ(Host.RequestAt(0), 0);
  }
}

} // namespace
