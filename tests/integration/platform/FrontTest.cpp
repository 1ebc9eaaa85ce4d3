// The platform front and the partition program as a person meets them: the
// output of boot and send, and the errors for what cannot be run.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/ScratchDirectory.h"

namespace {

struct CommandResult {
  int Status;
  std::string Out;
  std::string Err;
};

const std::string Platform = PLATFORM_PROGRAM;
const std::string Volume = std::string(" --volume ") + PARTITION_VOLUME;

// Every command runs in a directory of its own test: whatever the front
// writes by default (the store file) lands there and goes with it.
class FrontTest : public ::testing::Test {
protected:
  CommandResult RunCommand(const std::string &Command) const {
    const std::string Out = (Directory / "front.out").string();
    const std::string Err = (Directory / "front.err").string();
    const int Raw = std::system(
        ("cd '" + Directory.Path().string() + "' && " + Command + " >" + Out + " 2>" + Err)
            .c_str());
    auto Slurp = [](const std::string &Path) {
      std::ifstream Stream(Path);
      return std::string(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
    };
    return {WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1, Slurp(Out), Slurp(Err)};
  }

  ScratchDirectory Directory{"front"};
};

TEST_F(FrontTest, BootPrintsTheReportAndTheImagesInOrder) {
  const CommandResult Boot = RunCommand(Platform + " boot" + Volume);
  EXPECT_EQ(Boot.Status, 0) << Boot.Err;
  EXPECT_EQ(Boot.Out,
            "boot: report=0\n"
            "started: Quillon\n"
            "started: Pellin\n"
            "started: Ferrow\n"
            "refused: Ostrel (EFI_NOT_FOUND: no native entry for Ostrel in this program)\n");
}

TEST_F(FrontTest, SendPrintsTheReportAndTheReplyAndTracesOnRequest) {
  const std::string Trace = (Directory / "front.trace").string();
  const CommandResult Send =
      RunCommand(Platform + " send --guid 27ABF055-B1B8-4C26-8048-748F37BAA2DF --hex 00112233aa" +
                 Volume + " --trace-file " + Trace);
  EXPECT_EQ(Send.Status, 0) << Send.Err;
  EXPECT_EQ(Send.Out, "report=0\nreply=00112233aa\n");
  EXPECT_EQ(Send.Err, "");
  std::ifstream Stream(Trace);
  const std::string Text{std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
  EXPECT_NE(Text.find("FFA_VERSION asks for 1.0"), std::string::npos);
  EXPECT_NE(Text.find("MEMORY_ATTRIBUTES_SET_ID"), std::string::npos);
  EXPECT_NE(Text.find("communicate buffer at 0x12000000"), std::string::npos);
  EXPECT_NE(Text.find("EVENT_COMPLETE_ID: report code 0"), std::string::npos);

  // Without --trace nothing but the result is printed, and the default
  // volume beside bin/ is found.
  const CommandResult Quiet =
      RunCommand(Platform + " send --guid 27ABF055-B1B8-4C26-8048-748F37BAA2DF --hex \"\"");
  EXPECT_EQ(Quiet.Status, 0) << Quiet.Err;
  EXPECT_EQ(Quiet.Out, "report=0\nreply=\n");
  EXPECT_EQ(Quiet.Err, "");
  // Without --store the store is ./partition-store.bin, made blank and formatted.
  EXPECT_EQ(std::filesystem::file_size(Directory / "partition-store.bin"), 0xC000u);
}

TEST_F(FrontTest, CommandLinesThatCannotRunAreExplained) {
  struct Case {
    std::string Arguments;
    int Status;
    std::string Says;
  };
  const Case Cases[] = {
      {"", 2, "no command given"},
      {" boot --frobnicate", 2, "unknown option '--frobnicate'"},
      {" boot --guid 27ABF055-B1B8-4C26-8048-748F37BAA2DF", 2, "--guid does not go with 'boot'"},
      {" send --guid nonsense --hex 00", 2, "'nonsense' is not a GUID"},
      {" send --guid 27ABF055-B1B8-4C26-8048-748F37BAA2DF --hex 0", 2, "even number of hex digits"},
      {" send --hex 00", 2, "send needs --guid GUID and --hex PAYLOAD"},
      {" boot --trace-file --trace", 2, "--trace-file needs FILE"},
      {" boot --store", 2, "--store needs FILE"},
      {" boot --volume /nonexistent/partition.fv", 3,
       "cannot open the firmware volume /nonexistent/partition.fv"},
  };
  for (const Case &C : Cases) {
    const CommandResult Result = RunCommand(Platform + C.Arguments);
    EXPECT_EQ(Result.Status, C.Status) << C.Arguments;
    EXPECT_NE(Result.Err.find(C.Says), std::string::npos) << C.Arguments << ": " << Result.Err;
    EXPECT_EQ(Result.Out, "");
  }
  // None of them got as far as making a store, a trace or anything else.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Directory.Path()),
                          std::filesystem::directory_iterator()),
            2); // front.out and front.err
}

TEST_F(FrontTest, ThePartitionProgramRefusesToBeRunByHand) {
  for (const std::string Arguments : {"", " --platform-socket 3", " --platform-socket 3 3<&0"}) {
    const CommandResult Result =
        RunCommand(std::string(PARTITION_PROGRAM) + Arguments + " </dev/null");
    EXPECT_EQ(Result.Status, 2) << Arguments;
    EXPECT_NE(Result.Err.find("only the platform starts it"), std::string::npos) << Result.Err;
  }
}

} // namespace
