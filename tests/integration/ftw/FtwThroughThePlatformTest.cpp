// The fault-tolerant write service as the normal world meets it: its MMI
// through `platform send`, a write onto the NV region's first block cut at
// every point by the platform's RPMB service (the partition killed as by a
// reset) and finished by the next boot, and a configuration the driver halts
// on, which the platform reports as a partition hung in that driver's start.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "EfiStatus.h"
#include "HexText.h"
#include "HostError.h"
#include "front/ExitStatus.h"
#include "platform/HostPlatform.h"
#include "tests/support/FileBytes.h"
#include "tests/support/PowerCuts.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/SecureOs.h"
#include "tests/variable/VariableStoreImage.h"

namespace {

using Front::EXIT_POWER_CUT;
constexpr const char *FTW_GUID = "3868FC3B-7E45-43A7-906C-4BA47DE1754D";

// The reply payload of `platform send` ("report=0\nreply=HEX\n").
Bytes ReplyOf(const ProgramResult &Sent) {
  const size_t At = Sent.Out.find("reply=");
  if (At == std::string::npos) {
    ADD_FAILURE() << "no reply in: " << Sent.Out << Sent.Err;
    return {};
  }
  const size_t End = Sent.Out.find('\n', At);
  const std::string_view Digits =
      std::string_view(Sent.Out).substr(At + 6, End == std::string::npos ? End : End - (At + 6));
  try {
    return HostText::BytesOfHex(Digits);
  } catch (const Host::Error &Error) {
    ADD_FAILURE() << "reply is not hex (" << Error.what() << "): " << Sent.Out;
    return {};
  }
}

Bytes Slice(const Bytes &From, size_t Offset, size_t Length) {
  return Bytes(From.begin() + static_cast<std::ptrdiff_t>(Offset),
               From.begin() + static_cast<std::ptrdiff_t>(Offset + Length));
}

uint32_t Word(const Bytes &Message, size_t Offset) {
  uint32_t Value = 0;
  std::memcpy(&Value, Message.data() + Offset, sizeof(Value));
  return Value;
}

template <typename T>
void Put(Bytes &Message, size_t Offset, T Value) {
  std::memcpy(Message.data() + Offset, &Value, sizeof(Value));
}

// Where the one variable of NvRegion ends: every byte the tests write lies
// before it, and the variable service's store stays valid, erased after it.
constexpr size_t VARIABLE_END = 0x3000;

// The NV region numbered Seed: valid headers in its first 100 bytes, then a
// store with one variable whose data (bytes that differ from one Seed to
// another) runs to VARIABLE_END, the authentication layer's own variables
// after it, then erased bytes. The variable service finds nothing to repair
// or add in it, so a boot writes nothing.
Bytes NvRegion(uint8_t Seed) {
  Bytes Region(NV_REGION_SIZE, 0xFF);
  for (size_t Index = 0; Index < VARIABLE_END; Index++) {
    Region[Index] = static_cast<uint8_t>(Index * 31 + Seed * 57 + (Index >> 9));
  }
  std::copy(FormattedHeaders().begin(), FormattedHeaders().end(), Region.begin());
  // A record header (60 bytes): marker, state 0x3F, attributes NV+BS+RT,
  // sizes, GUID; then a 2-byte empty name and the data.
  const size_t Record = FormattedHeaders().size();
  const uint32_t NameSize = 2;
  const uint32_t DataSize = static_cast<uint32_t>(VARIABLE_END - Record - 60 - NameSize);
  std::fill(Region.begin() + Record, Region.begin() + Record + 60, 0);
  Put<UINT16>(Region, Record, 0x55AA);
  Region[Record + 2] = 0x3F;
  Put<UINT32>(Region, Record + 4, 7);
  Put<UINT32>(Region, Record + 36, NameSize);
  Put<UINT32>(Region, Record + 40, DataSize);
  Region[Record + 60] = 0;
  Region[Record + 61] = 0;
  size_t At = VARIABLE_END;
  for (const TestRecord &Layer : FirstStartNvRecords()) {
    const Bytes Image = RecordBytes(Layer, true);
    std::copy(Image.begin(), Image.end(), Region.begin() + static_cast<std::ptrdiff_t>(At));
    At += AlignedRecordSize(Layer, true);
  }
  return Region;
}

class FtwThroughThePlatform : public ::testing::Test {
protected:
  ProgramResult Platform(std::vector<std::string> Arguments, const std::filesystem::path &Store) {
    std::vector<std::string> Words = {PLATFORM_PROGRAM};
    Words.insert(Words.end(), Arguments.begin(), Arguments.end());
    Words.insert(Words.end(), {"--store", Store.string(), "--volume", PARTITION_VOLUME});
    return RunProgram(Words, Directory.Path());
  }

  ProgramResult Send(const Bytes &Message, const std::filesystem::path &Store,
                     std::vector<std::string> Options = {}) {
    std::vector<std::string> Arguments = {"send", "--guid", FTW_GUID, "--hex",
                                          HostText::HexBytes(Message)};
    Arguments.insert(Arguments.end(), Options.begin(), Options.end());
    return Platform(Arguments, Store);
  }

  // Where the RPMB driver keeps its mirror, the FVB's base address: the
  // buffer of the one load of the store.
  uint32_t MirrorAddress(const std::filesystem::path &Store) {
    const ProgramResult Boot = Platform({"boot", "--rpmb-log"}, Store);
    unsigned Buffer = 0;
    std::istringstream Lines(Boot.Err);
    for (std::string Line; std::getline(Lines, Line);) {
      if (std::sscanf(Line.c_str(), "rpmb: read offset=0x0000 length=49152 buffer=0x%x", &Buffer) ==
          1) {
        return Buffer;
      }
    }
    ADD_FAILURE() << "no load in: " << Boot.Err;
    return 0;
  }

  // A write request (code 3) for Data at (Lba, Offset) of the RPMB FVB.
  static Bytes WriteMessage(uint32_t Mirror, EFI_LBA Lba, uint32_t Offset, const Bytes &Data) {
    Bytes Message(40 + Data.size(), 0);
    Put<UINT32>(Message, 0, 3);
    Put<UINT64>(Message, 8, Lba);
    Put<UINT32>(Message, 16, Offset);
    Put<UINT64>(Message, 24, Mirror);
    Put<UINT32>(Message, 32, 0x00000E36);
    Put<UINT32>(Message, 36, static_cast<UINT32>(Data.size()));
    std::copy(Data.begin(), Data.end(), Message.begin() + 40);
    return Message;
  }

  ScratchDirectory Directory{"ftw-platform"};
};

TEST_F(FtwThroughThePlatform, TheMmiAnswersASendOfTheNormalWorld) {
  const std::filesystem::path Store = Directory / "store.bin";
  Bytes Query(12, 0xA5);
  Put<UINT32>(Query, 0, 1);
  const ProgramResult Sent = Send(Query, Store);
  ASSERT_EQ(Sent.Exit, 0) << Sent.Out << Sent.Err;
  const Bytes Reply = ReplyOf(Sent);
  ASSERT_EQ(Reply.size(), 12u);
  EXPECT_EQ(Word(Reply, 4), EFI_SUCCESS);
  EXPECT_EQ(Word(Reply, 8), 0x4000u);
}

// Every write of a one-block write onto block 0 (its own set's header and
// flag, then the write) and every frame of those that span several: cut
// there, then boot and write again. Block 0 is old or new in full, never
// formatted; the journal is valid and takes the next write.
TEST_F(FtwThroughThePlatform, AWriteOntoBlockZeroSurvivesAResetAtEveryPoint) {
  Bytes Before = StoreWithJournal();
  const Bytes Old = NvRegion(1);
  std::copy(Old.begin(), Old.end(), Before.begin());
  const std::filesystem::path Prepared = Directory / "prepared.bin";
  WriteFileBytes(Prepared, Before);
  const uint32_t Mirror = MirrorAddress(Prepared);
  ASSERT_NE(Mirror, 0u);
  ASSERT_EQ(ReadFileBytes(Prepared), Before) << "a boot on the prepared store writes nothing";

  const Bytes New = NvRegion(2);
  const Bytes Write =
      WriteMessage(Mirror, 0, 0x200, Bytes(New.begin() + 0x200, New.begin() + 0x300));
  const Bytes Check(New.begin() + 0x2000, New.begin() + 0x2040);
  const Bytes CheckWrite = WriteMessage(Mirror, 2, 0, Check);

  // The write in full: its device writes, and block 0 after it.
  const std::filesystem::path Full = Directory / "full.bin";
  WriteFileBytes(Full, Before);
  const ProgramResult Done = Send(Write, Full, {"--rpmb-log"});
  ASSERT_EQ(Done.Exit, 0) << Done.Err;
  ASSERT_EQ(Word(ReplyOf(Done), 4), EFI_SUCCESS);
  const std::vector<uint32_t> Lengths = LoggedWriteLengths(Done.Err);
  ASSERT_EQ(Lengths.size(), 15u);
  const Bytes OldBlock(Before.begin(), Before.begin() + 0x1000);
  const Bytes NewBlock = Slice(ReadFileBytes(Full), 0, 0x1000);
  ASSERT_NE(OldBlock, NewBlock);

  // The points are independent runs of the platform: several at a time.
  const std::vector<PowerCutPoint> Points = EveryPowerCutPoint(Lengths);
  RunInParallel(Points.size(), 6, [&](size_t Taken) {
    const PowerCutPoint &Cut = Points[Taken];
    SCOPED_TRACE(testing::Message()
                 << "cut at write " << Cut.Write + 1 << " after " << Cut.Frames << " frames");
    const std::filesystem::path Store = Directory / ("store-" + std::to_string(Taken) + ".bin");
    WriteFileBytes(Store, Before);
    std::vector<std::string> Options = {"--cut-after-writes", std::to_string(Cut.Write)};
    if (Cut.Frames != 0) {
      Options.insert(Options.end(), {"--torn-frames", std::to_string(Cut.Frames)});
    }
    const ProgramResult Interrupted = Send(Write, Store, Options);
    EXPECT_EQ(Interrupted.Exit, EXIT_POWER_CUT) << Interrupted.Out << Interrupted.Err;

    // The next boot recovers before it serves the next write.
    const ProgramResult Again = Send(CheckWrite, Store);
    EXPECT_EQ(Again.Exit, 0) << Again.Out << Again.Err;
    EXPECT_EQ(Word(ReplyOf(Again), 4), EFI_SUCCESS);
    const Bytes After = ReadFileBytes(Store);
    const Bytes Block = Slice(After, 0, 0x1000);
    EXPECT_TRUE(Block == OldBlock || Block == NewBlock) << "block 0 holds a mix";
    EXPECT_EQ(Slice(After, 0, 100), FormattedHeaders()) << "the store was formatted";
    EXPECT_EQ(Slice(After, NV_FTW_WORKING_REGION_OFFSET, 32), WorkAreaTemplate());
    EXPECT_EQ(Slice(After, 0x2000, Check.size()), Check);
    std::filesystem::remove(Store);
  });
}

TEST_F(FtwThroughThePlatform, AHaltedStartIsReportedAsAHungPartitionNamingTheDriver) {
  Platform::PlatformOptions Options;
  Options.PartitionProgram = HALT_PARTITION_PROGRAM;
  // The program's misconfigured FVB stands in for Pellin's: a bound image.
  Options.Volume = BOUND_PARTITION_VOLUME;
  // The bound covers the whole start-up, the drivers before Ferrow too: run
  // by an emulator with the sanitizers they take most of a second.
  Options.ReplyTimeout = Platform::EmulatedTime(std::chrono::milliseconds(3000));
  Platform::HostPlatform Host(Options);
  try {
    Host.Boot();
    FAIL() << "the partition finished starting";
  } catch (const Platform::PartitionFailure &Failure) {
    EXPECT_EQ(Failure.Why, Platform::PartitionFailure::Reason::TimedOut);
    EXPECT_NE(std::string(Failure.what())
                  .find("stopped answering (not done within " +
                        std::to_string(Options.ReplyTimeout.count()) +
                        " ms) while starting Ferrow"),
              std::string::npos)
        << Failure.what();
  }
  EXPECT_FALSE(Host.Running());
}

} // namespace
