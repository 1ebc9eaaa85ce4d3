// The platform front and the partition program as a person meets them: the
// output of boot and send, and the errors for what cannot be run.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "HexText.h"
#include "ImageDescriptor.h"
#include "platform/ProgramStart.h"
#include "tests/integration/platform/PlatformFixture.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/StartupVolume.h"

namespace {

const std::string Platform = ProgramInShell(PLATFORM_PROGRAM);
const std::string Volume = std::string(" --volume ") + PARTITION_VOLUME;

// Every command runs in a directory of its own test: whatever the front
// writes by default (the store file) lands there and goes with it.
class FrontTest : public ::testing::Test {
protected:
  ProgramResult RunCommand(const std::string &Command) const {
    return ::RunCommand(Command, Directory.Path());
  }

  ScratchDirectory Directory{"front"};
};

TEST_F(FrontTest, BootPrintsTheReportAndTheImagesInOrder) {
  const ProgramResult Boot = RunCommand(Platform + " boot" + Volume);
  EXPECT_EQ(Boot.Exit, 0) << Boot.Err;
  EXPECT_EQ(Boot.Out, "boot: report=0\n"
                      "started: Quillon\n"
                      "started: Pellin\n"
                      "started: Ferrow\n"
                      "started: Ostrel\n");
}

// A boot that found the store damaged says so after the images: here the
// volume header's signature, which Pellin writes again in front of the records.
TEST_F(FrontTest, BootSaysWhatItFoundWrongWithTheStore) {
  const std::string Store = (Directory / "store.bin").string();
  ASSERT_EQ(RunCommand(Platform + " boot" + Volume + " --store " + Store).Exit, 0);
  std::vector<uint8_t> Image = ReadFileBytes(Store);
  Image[40] ^= 0x01;
  WriteFileBytes(Store, Image);
  const ProgramResult Boot = RunCommand(Platform + " boot" + Volume + " --store " + Store);
  EXPECT_EQ(Boot.Exit, 0) << Boot.Err;
  EXPECT_EQ(Boot.Out, "boot: report=0\n"
                      "started: Quillon\n"
                      "started: Pellin\n"
                      "started: Ferrow\n"
                      "started: Ostrel\n"
                      "store: the store was damaged at this boot: the NV headers written again, "
                      "every record kept\n");
}

TEST_F(FrontTest, SendPrintsTheReportAndTheReplyAndTracesOnRequest) {
  const std::string Trace = (Directory / "front.trace").string();
  const ProgramResult Send =
      RunCommand(Platform + " send --guid 27ABF055-B1B8-4C26-8048-748F37BAA2DF --hex 00112233aa" +
                 Volume + " --trace-file " + Trace);
  EXPECT_EQ(Send.Exit, 0) << Send.Err;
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
  const ProgramResult Quiet =
      RunCommand(Platform + " send --guid 27ABF055-B1B8-4C26-8048-748F37BAA2DF --hex \"\"");
  EXPECT_EQ(Quiet.Exit, 0) << Quiet.Err;
  EXPECT_EQ(Quiet.Out, "report=0\nreply=\n");
  EXPECT_EQ(Quiet.Err, "");
  // Without --store the store is ./partition-store.bin, made blank and formatted.
  EXPECT_EQ(std::filesystem::file_size(Directory / "partition-store.bin"), 0xC000u);
}

TEST_F(FrontTest, SendTakesItsPayloadFromAFileUpToWhatTheBufferHolds) {
  const std::string Guid = " --guid 27ABF055-B1B8-4C26-8048-748F37BAA2DF";
  // Larger than any command line may be: 512 KiB of a counting pattern.
  std::vector<uint8_t> Payload(512 * 1024);
  for (size_t I = 0; I < Payload.size(); I++)
    Payload[I] = static_cast<uint8_t>(I * 7);
  WriteFileBytes(Directory / "payload.bin", Payload);
  const ProgramResult Send = RunCommand(Platform + " send" + Guid + " --file payload.bin" + Volume);
  EXPECT_EQ(Send.Exit, 0) << Send.Err;
  EXPECT_EQ(Send.Out, "report=0\nreply=" + HostText::HexBytes(Payload) + "\n");

  // The largest payload of a request at the buffer's start, and one byte more.
  const uint64_t Largest = 0x100000 - 21 - 1;
  std::filesystem::resize_file(Directory / "payload.bin", Largest);
  const ProgramResult Full = RunCommand(Platform + " send" + Guid + " --file payload.bin" + Volume);
  EXPECT_EQ(Full.Exit, 0) << Full.Err;
  std::filesystem::resize_file(Directory / "payload.bin", Largest + 1);
  const ProgramResult TooLarge =
      RunCommand(Platform + " send" + Guid + " --file payload.bin" + Volume);
  EXPECT_EQ(TooLarge.Exit, 2);
  EXPECT_NE(TooLarge.Err.find("payload.bin is 1048555 bytes; a request carries at most 1048554"),
            std::string::npos)
      << TooLarge.Err;
  EXPECT_EQ(TooLarge.Out, "");
}

// What the front prints of a volume is the volume's: a failed check of the
// core's own descriptor is shown, and names are escaped.
TEST_F(FrontTest, BootShowsAFailedCoreCheckAndEscapesNamesFromTheVolume) {
  const ProgramResult Tampered =
      RunCommand(Platform + " boot --volume " +
                 PlatformTest::TamperedVolume(Directory.Path(), "Halvard").string());
  EXPECT_EQ(Tampered.Exit, 0) << Tampered.Err;
  EXPECT_EQ(Tampered.Out.rfind("boot: report=0\ncore: its descriptor check failed (EFI_LOAD_ERROR: "
                               "Halvard: descriptor address ",
                               0),
            0u)
      << Tampered.Out;

  // The image writer keeps names printable: the volume is changed after it.
  StartupVolumeSpec Spec;
  Spec.Drivers = {"Renamed", "Quillon"};
  std::vector<uint8_t> Bytes = BuildStartupVolume(Spec);
  IMAGE_DESCRIPTOR Wanted{IMAGE_DESCRIPTOR_SIGNATURE, IMAGE_DESCRIPTOR_VERSION, "Renamed", 0, {}};
  const auto Found = std::search(Bytes.begin(), Bytes.end(), reinterpret_cast<uint8_t *>(&Wanted),
                                 reinterpret_cast<uint8_t *>(&Wanted.SelfAddress));
  ASSERT_NE(Found, Bytes.end());
  std::memcpy(&*Found + offsetof(IMAGE_DESCRIPTOR, Name), "Bad\x1B[2J", 8);
  WriteFileBytes(Directory / "names.fv", Bytes);
  const ProgramResult Names = RunCommand(Platform + " boot --volume names.fv");
  EXPECT_EQ(Names.Exit, 0) << Names.Err;
  EXPECT_EQ(Names.Out, "boot: report=0\n"
                       "refused: Bad\\x1B[2J (EFI_NOT_FOUND: no native entry for Bad\\x1B[2J in "
                       "this program)\n"
                       "started: Quillon\n");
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
      {" send --hex 00", 2, "send needs --guid GUID and a payload"},
      {" boot --trace-file --trace", 2, "--trace-file needs FILE"},
      {" boot --store", 2, "--store needs FILE"},
      {" boot --volume /nonexistent/partition.fv", 3,
       "cannot open the firmware volume /nonexistent/partition.fv"},
      // Refused before it is read: no gigabyte of zeroes is taken in.
      {" boot --volume /dev/zero", 3,
       "the firmware volume /dev/zero is more than 3145728 bytes; the partition's volume region "
       "holds 3145728"},
      {" send --guid 27ABF055-B1B8-4C26-8048-748F37BAA2DF --hex 00 --file /dev/null", 2,
       "send takes one payload"},
      {" send --guid 27ABF055-B1B8-4C26-8048-748F37BAA2DF --file /nonexistent/payload", 2,
       "cannot open the payload file /nonexistent/payload"},
  };
  for (const Case &C : Cases) {
    const ProgramResult Result = RunCommand(Platform + C.Arguments);
    EXPECT_EQ(Result.Exit, C.Status) << C.Arguments;
    EXPECT_NE(Result.Err.find(C.Says), std::string::npos) << C.Arguments << ": " << Result.Err;
    EXPECT_EQ(Result.Out, "");
  }
  // None of them got as far as making a store, a trace or anything else.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Directory.Path()),
                          std::filesystem::directory_iterator()),
            0);
}

TEST_F(FrontTest, ThePartitionProgramRefusesToBeRunByHand) {
  for (const std::string Arguments : {"", " --platform-socket 3", " --platform-socket 3 3<&0"}) {
    const ProgramResult Result =
        RunCommand(ProgramInShell(Platform::PartitionProgramOr(PARTITION_PROGRAM)) + Arguments +
                   " </dev/null");
    EXPECT_EQ(Result.Exit, 2) << Arguments;
    EXPECT_NE(Result.Err.find("only the platform starts it"), std::string::npos) << Result.Err;
  }
}

} // namespace
