// The checks, the memory overwrite request lock and the error flag through
// varctl and the real platform: the lock state machine within one boot, a
// new boot that starts unlocked, the end of DXE removing what an earlier
// boot left, and the out-of-space flag across a reboot.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/varctl/VarctlFixture.h"

namespace {

// Feeds scripted sessions to varctl and compares the output, the failing session lines with their
// statuses, and sometimes the store itself. One Session call is one boot, so a test that needs a
// reboot simply calls it again on the same Store. Within a script the order of lines is the test:
// state such as the lock and the boot phase carries from line to line, and expected failures are
// named by their position, so inserting a line renumbers those after it. Scripts with expected
// failures before their last line pass --keep-going, since the session would otherwise end at the
// first one.
const std::string MorGuid = "mor";
const std::string LockGuid = "mor-lock";
const std::string FlagGuid = "error-flag";
// Owner for variables that must fall outside the special handling, even when they share a name
// with a guarded one.
const std::string VendorGuid = "6C1B7C4E-1D52-4B53-9A41-220E7D33815C";

// Session lines, without their data.
const std::string SetMor = "set MemoryOverwriteRequestControl --guid " + MorGuid + " ";
const std::string SetLock = "set MemoryOverwriteRequestControlLock --guid " + LockGuid + " ";
// The get strings are whole lines with their newline, while the set strings end in a space and the
// caller must add attributes, data and "\n".
const std::string GetMor = "get MemoryOverwriteRequestControl --guid " + MorGuid + "\n";
const std::string GetLock = "get MemoryOverwriteRequestControlLock --guid " + LockGuid + "\n";
const std::string GetFlag = "get VarErrorFlag --guid " + FlagGuid + "\n";

// Adds two readers of results to the fixture: one turns stderr into short strings that can be
// compared as a list, the other looks for raw bytes in the store file.
class VariableChecksTest : public VarctlTest {
protected:
  // "LINE STATUS" for each failure a session reported, in order (other
  // lines, such as the RPMB statistics, are not failures).
  static std::vector<std::string> Failures(const ProgramResult &Ran) {
    std::vector<std::string> Found;
    std::istringstream Lines(Ran.Err);
    for (std::string Line; std::getline(Lines, Line);) {
      if (Line.rfind("varctl: ", 0) != 0) {
        continue;
      }
      const size_t At = Line.find("line ");
      const size_t Status = Line.rfind("EFI_");
      if (At == std::string::npos || Status == std::string::npos) {
        ADD_FAILURE() << "not a failure: " << Line;
        continue;
      }
      // The number runs from after "line " to the next colon. The status ends at a space, which
      // cuts off a trailing explanation in brackets; with no space the length is huge and substr
      // stops at the end of the line.
      Found.push_back(Line.substr(At + 5, Line.find(':', At) - At - 5) + " " +
                      Line.substr(Status, Line.find_first_of(" ", Status) - Status));
    }
    return Found;
  }

  // Finds Secret only as one unbroken run of bytes in file order. An empty Secret would match in
  // any store that is not empty.
  bool StoreHolds(const std::vector<uint8_t> &Secret) const {
    const std::vector<uint8_t> File = ReadFileBytes(Store);
    return std::search(File.begin(), File.end(), Secret.begin(), Secret.end()) != File.end();
  }
};

TEST_F(VariableChecksTest, TheLockWithoutAKeyHoldsForTheBoot) {
  const ProgramResult Ran =
      Session(SetMor + "--attrs NV,BS,RT --hex 00\n" +      // 1
                  SetLock + "--attrs NV,BS,RT --hex 01\n" + // 2
                  GetLock +                                 // 3
                  SetMor + "--attrs NV,BS,RT --hex 01\n" +  // 4
                  SetLock + "--attrs NV,BS,RT --hex 00\n" + // 5
                  SetLock + "--attrs NV,BS,RT --hex 0102030405060708\n" +
                  "delete MemoryOverwriteRequestControl --guid " + MorGuid + "\n" + // 7
                  GetMor +                                                          // 8
                  "set MemoryOverwriteRequestControl --guid " + VendorGuid +
                  " --attrs NV,BS --hex 0102\n" +                                        // 9
                  "delete MemoryOverwriteRequestControlLock --guid " + LockGuid + "\n" + // 10
                  SetMor + "--attrs NV,BS,RT --hex 01\n",                                // 11
              {"--keep-going"});
  EXPECT_EQ(Ran.Exit, EXIT_STATUS);
  EXPECT_EQ(Ran.Out, "01\n00\n");
  EXPECT_EQ(Failures(Ran), std::vector<std::string>({"4 EFI_ACCESS_DENIED", "5 EFI_ACCESS_DENIED",
                                                     "6 EFI_ACCESS_DENIED", "7 EFI_ACCESS_DENIED",
                                                     "11 EFI_ACCESS_DENIED"}))
      << Ran.Err << "the request stands while locked; the lock outlives its variable";
}

TEST_F(VariableChecksTest, AKeyUnlocksOnceAndAWrongOneLocksForTheBoot) {
  const std::vector<uint8_t> Key = {0x8D, 0x41, 0x77, 0x02, 0xE9, 0x5C, 0x13, 0xB6};
  const std::string KeyHex = "8d417702e95c13b6";
  const ProgramResult Ran =
      Session(SetLock + "--attrs NV,BS,RT --hex " + KeyHex + "\n" +               // 1
                  GetLock +                                                       // 2
                  SetMor + "--attrs NV,BS,RT --hex 01\n" +                        // 3
                  SetLock + "--attrs NV,BS,RT --hex 00\n" +                       // 4
                  SetLock + "--attrs NV,BS,RT --hex " + KeyHex + "\n" + GetLock + // 6
                  SetMor + "--attrs NV,BS,RT --hex 01\n" +                        // 7
                  SetLock + "--attrs NV,BS,RT --hex " + KeyHex + "\n" + SetLock +
                  "--attrs NV,BS,RT --hex 8d417702e95c13b7\n" + SetLock +
                  "--attrs NV,BS,RT --hex " + KeyHex + "\n" + GetLock + // 11
                  SetMor + "--attrs NV,BS,RT --hex 00\n",               // 12
              {"--keep-going"});
  EXPECT_EQ(Ran.Exit, EXIT_STATUS);
  EXPECT_EQ(Ran.Out, "02\n00\n02\n");
  EXPECT_EQ(Failures(Ran), std::vector<std::string>({"3 EFI_ACCESS_DENIED", "4 EFI_ACCESS_DENIED",
                                                     "9 EFI_ACCESS_DENIED", "10 EFI_ACCESS_DENIED",
                                                     "12 EFI_ACCESS_DENIED"}))
      << Ran.Err;
  EXPECT_FALSE(StoreHolds(Key)) << "the key never reaches the store";

  // The lock is never stored: the next boot starts unlocked, with no key.
  const ProgramResult Next = Session(SetMor + "--attrs NV,BS,RT --hex 01\n" + GetMor + GetLock);
  EXPECT_EQ(Next.Exit, 0) << Next.Err;
  // The lock variable still reads 02 from the earlier boot although the write before it was
  // accepted: the stored value alone does not lock anything.
  EXPECT_EQ(Next.Out, "01\n02\n");
}

TEST_F(VariableChecksTest, LockRequestsOfTheWrongShapeAreRefused) {
  // The lock is tried with lengths 2, 3 and 9, then without RT, then with the one-byte value 05;
  // the request is tried with two bytes and without RT. The final get finds nothing, so no refused
  // write left a variable behind.
  const ProgramResult Ran = Session(
      SetLock + "--attrs NV,BS,RT --hex 0102\n" + SetLock + "--attrs NV,BS,RT --hex 010203\n" +
          SetLock + "--attrs NV,BS,RT --hex 010203040506070809\n" + SetLock +
          "--attrs NV,BS --hex 01\n" + SetLock + "--attrs NV,BS,RT --hex 05\n" + SetMor +
          "--attrs NV,BS,RT --hex 0100\n" + SetMor + "--attrs NV,BS --hex 01\n" + GetLock,
      {"--keep-going"});
  EXPECT_EQ(Failures(Ran),
            std::vector<std::string>({"1 EFI_INVALID_PARAMETER", "2 EFI_INVALID_PARAMETER",
                                      "3 EFI_INVALID_PARAMETER", "4 EFI_INVALID_PARAMETER",
                                      "5 EFI_INVALID_PARAMETER", "6 EFI_INVALID_PARAMETER",
                                      "7 EFI_INVALID_PARAMETER", "8 EFI_NOT_FOUND"}))
      << Ran.Err;
}

TEST_F(VariableChecksTest, TheEndOfDxeRemovesWhatAnEarlierBootLeft) {
  const ProgramResult First =
      Session(SetMor + "--attrs NV,BS,RT --hex 01\n" + SetLock + "--attrs NV,BS,RT --hex 01\n");
  ASSERT_EQ(First.Exit, 0) << First.Err;
  // Both are still there in the next boot until its end of DXE.
  const ProgramResult Next =
      Session(GetMor + GetLock + "event end-of-dxe\n" + GetMor + GetLock, {"--keep-going"});
  EXPECT_EQ(Next.Out, "01\n01\n");
  EXPECT_EQ(Failures(Next), std::vector<std::string>({"4 EFI_NOT_FOUND", "5 EFI_NOT_FOUND"}))
      << Next.Err;
  // This boot signals no end of DXE, so the variables can be missing only because the earlier
  // removal reached the store.
  const ProgramResult After = Session(GetMor + GetLock, {"--keep-going"});
  EXPECT_EQ(Failures(After), std::vector<std::string>({"1 EFI_NOT_FOUND", "2 EFI_NOT_FOUND"}))
      << After.Err;
}

TEST_F(VariableChecksTest, TheEndOfDxeAskedForAgainLeavesThisBootsRequest) {
  // Only the first end of DXE in a boot removes anything. The two repeats, one of them after
  // exit-boot-services, must succeed too: without --keep-going a failing event would end the
  // session before the gets.
  const ProgramResult Ran = Session("event end-of-dxe\n" + SetMor + "--attrs NV,BS,RT --hex 01\n" +
                                    SetLock + "--attrs NV,BS,RT --hex 01\n" +
                                    "event end-of-dxe\nevent exit-boot-services\n"
                                    "event end-of-dxe\n" +
                                    GetMor + GetLock);
  EXPECT_EQ(Ran.Exit, 0) << Ran.Err;
  EXPECT_EQ(Ran.Out, "01\n01\n");
}

TEST_F(VariableChecksTest, OutOfSpaceAtRunTimeIsFlaggedUntilTheNextEndOfDxe) {
  // The end of DXE creates the flag; what is left then is filled by two vendor
  // variables up to 40 bytes below the end.
  const ProgramResult Started =
      Session("event end-of-dxe\n" + GetFlag + "query --attrs NV,BS,RT\n");
  ASSERT_EQ(Started.Exit, 0) << Started.Err;
  const std::string Label = "remaining storage: ";
  const size_t At = Started.Out.find(Label);
  ASSERT_NE(At, std::string::npos) << Started.Out;
  EXPECT_EQ(Started.Out.substr(0, 3), "ff\n");
  // stoul stops at the newline after the number, so the rest of the query's output does no harm.
  const size_t Remaining = std::stoul(Started.Out.substr(At + Label.size()));
  const size_t Record = 60 + 2 * 4; // header and "One" or "Two" with its terminator
  const size_t First = 8000;
  // Both records together take Remaining - 40 bytes. With 16000 remaining, Second is 16000 - 40 -
  // 8068 - 68 = 7824, and 8068 + 7892 = 15960. The arithmetic is unsigned, so Remaining must be at
  // least 8176.
  const size_t Second = Remaining - 40 - (Record + First) - Record;
  WriteFileBytes(Directory / "first.bin", std::vector<uint8_t>(First, 0x5A));
  WriteFileBytes(Directory / "second.bin", std::vector<uint8_t>(Second, 0x5B));
  // Big cannot fit: its header alone is 60 bytes and only 40 are left.
  WriteFileBytes(Directory / "big.bin", std::vector<uint8_t>(100, 0xA5));
  const ProgramResult Filled =
      Session("set One --guid " + VendorGuid + " --attrs NV,BS,RT --file " +
              (Directory / "first.bin").string() + "\nset Two --guid " + VendorGuid +
              " --attrs NV,BS,RT --file " + (Directory / "second.bin").string() + "\n");
  ASSERT_EQ(Filled.Exit, 0) << Filled.Err;

  // At run time the write that does not fit clears the flag's bits in place:
  // one RPMB write of one byte.
  const ProgramResult Full =
      Session("event end-of-dxe\nevent exit-boot-services\nset Big --guid " + VendorGuid +
                  " --attrs NV,BS,RT --file " + (Directory / "big.bin").string() + "\n",
              {"--rpmb-stats"});
  EXPECT_EQ(Failures(Full), std::vector<std::string>({"3 EFI_OUT_OF_RESOURCES"})) << Full.Err;
  // The count covers the whole run, so booting and the end of DXE must write nothing here.
  // Clearing bits in place also matters for room, as a new record would not fit in the 40 bytes.
  EXPECT_EQ(RpmbWrites(Full), 1);

  // The flag lasts across the reboot until the next end of DXE resets it.
  EXPECT_EQ(Ok({"get", "VarErrorFlag", "--guid", FlagGuid}), "ef\n");
  const ProgramResult Reset = Session(GetFlag + "event end-of-dxe\n" + GetFlag);
  EXPECT_EQ(Reset.Exit, 0) << Reset.Err;
  EXPECT_EQ(Reset.Out, "ef\nff\n");
  // A separate boot reads the flag again to show that the reset was stored.
  EXPECT_EQ(Ok({"get", "VarErrorFlag", "--guid", FlagGuid}), "ff\n");
}

TEST_F(VariableChecksTest, LockedChecksAndLanguagesThroughVarctl) {
  const ProgramResult Ran = Session("set PlatformLangCodes --attrs BS,RT --string 'en-US;fr-FR'\n"
                                    "set LangCodes --attrs BS,RT --string engfra\n"
                                    "set PlatformLang --attrs NV,BS,RT --hex 667200\n" // "fr"
                                    "get Lang\n"
                                    "event end-of-dxe\n"
                                    "set Boot0001 --attrs NV,BS,RT --hex 0102030405\n"
                                    "set Boot001g --attrs NV,BS,RT --hex 0102030405060708\n"
                                    "set Timeout --attrs NV,BS --hex 0500\n"
                                    "set Timeout --attrs NV,BS,RT --hex 0500\n"
                                    "set VarErrorFlag --guid " +
                                        FlagGuid +
                                        " --attrs NV,BS,RT --hex 00\n"
                                        "event exit-boot-services\n"
                                        "set PlatformLangCodes --attrs BS,RT --hex 64652d444500\n",
                                    {"--keep-going"});
  EXPECT_EQ(Ran.Out, "66726100\n"); // "fra"
  EXPECT_EQ(Failures(Ran),
            std::vector<std::string>({"6 EFI_INVALID_PARAMETER", "7 EFI_INVALID_PARAMETER",
                                      "8 EFI_INVALID_PARAMETER", "10 EFI_WRITE_PROTECTED",
                                      "12 EFI_WRITE_PROTECTED"}))
      << Ran.Err;
}

} // namespace
