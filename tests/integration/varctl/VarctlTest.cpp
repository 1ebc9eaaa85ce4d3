// varctl through the real platform: variables that last across boots (new
// partition processes) and those that do not, the forms of data and the
// listing, sessions in one boot, failures by their UEFI names and the exit
// statuses, and the platform front's options.

#include <algorithm>
#include <iterator>

#include "tests/integration/varctl/VarctlFixture.h"

namespace {

// How list shows the global variables' GUID.
const std::string Global = "global";

// Nothing but the variables of secure boot, which the service keeps itself.
TEST_F(VarctlTest, AFreshStoreBootsToAVariableServiceInSetupMode) {
  EXPECT_EQ(Ok({"list"}), FirstStartListing);
  EXPECT_EQ(std::filesystem::file_size(Store), 0xC000u) << "made blank, then formatted";
  EXPECT_EQ(Ok({"query", "--attrs", "NV,BS,RT"}), "maximum storage: 16284\nremaining storage: " +
                                                      std::to_string(16284 - FIRST_START_NV_BYTES) +
                                                      "\nmaximum variable size: 8132\n");
  // The volatile store has its own room.
  EXPECT_EQ(Ok({"query", "--attrs", "BS"}), "maximum storage: 16356\nremaining storage: " +
                                                std::to_string(16356 - FIRST_START_VOLATILE_BYTES) +
                                                "\nmaximum variable size: 8132\n");
}

TEST_F(VarctlTest, NonVolatileVariablesLastAcrossBootsAndVolatileOnesDoNot) {
  Ok({"set", "Kept", "--attrs", "NV,BS,RT", "--hex", "c0ffee"});
  Ok({"set", "Gone", "--attrs", "BS,RT", "--hex", "0bad"});
  EXPECT_EQ(Ok({"get", "Kept"}), "c0ffee\n");
  const ProgramResult Gone = Varctl({"get", "Gone"});
  EXPECT_EQ(Gone.Exit, EXIT_STATUS);
  EXPECT_EQ(Gone.Err, "varctl: get Gone: EFI_NOT_FOUND\n");
  EXPECT_EQ(Gone.Out, "");

  // Deleted in one boot, written again in the next: each boot sees the last.
  Ok({"delete", "Kept"});
  EXPECT_EQ(Varctl({"get", "Kept"}).Exit, EXIT_STATUS);
  EXPECT_EQ(Varctl({"delete", "Kept"}).Err, "varctl: delete Kept: EFI_NOT_FOUND\n");
  Ok({"set", "Kept", "--attrs", "NV,BS,RT", "--hex", "01"});
  Ok({"set", "Kept", "--attrs", "NV,BS,RT", "--hex", "0202"});
  EXPECT_EQ(Ok({"get", "Kept"}), "0202\n");
  EXPECT_EQ(Ok({"list"}), FirstStartListing + Global + " NV,BS,RT 2 Kept\n");
}

TEST_F(VarctlTest, DataComesInEveryFormAndTheListingShowsWhatIsStored) {
  WriteFileBytes(Directory / "data.bin", {0x00, 0xFF, 0x0A});
  Ok({"set", "Bytes", "--attrs", "0x7", "--file", (Directory / "data.bin").string()});
  Ok({"set", "Text", "--attrs", "NV,BS,RT", "--string", "two words"});
  Ok({"set", "Wide", "--attrs", "NV,BS", "--utf16", "en"});
  Ok({"set", "Caf\xC3\xA9", "--attrs", "NV,BS,RT", "--guid", "security", "--hex", "01"});
  Ok({"set", "Owned", "--guid", "6c1b7c4e-1d52-4b53-9a41-220e7d33815c", "--attrs", "NV,BS,RT",
      "--hex", "02"});

  EXPECT_EQ(Ok({"get", "Bytes"}), "00ff0a\n");
  EXPECT_EQ(Ok({"get", "Text"}), "74776f20776f726473\n");
  EXPECT_EQ(Ok({"get", "Wide"}), "65006e000000\n");
  EXPECT_EQ(Ok({"get", "Bytes", "--raw"}), std::string("\x00\xFF\x0A", 3));
  EXPECT_EQ(Ok({"get", "Caf\\u00E9", "--guid", "D719B2CB-3D3A-4596-A3BC-DAD00E67656F"}), "01\n");
  EXPECT_EQ(Ok({"list"}), FirstStartListing + Global + " NV,BS,RT 3 Bytes\n" + Global +
                              " NV,BS,RT 9 Text\n" + Global +
                              " NV,BS 6 Wide\n"
                              "image-security NV,BS,RT 1 Caf\\u00E9\n"
                              "6C1B7C4E-1D52-4B53-9A41-220E7D33815C NV,BS,RT 1 Owned\n");
}

// All lines in one boot: volatile variables and the boot phases last from
// one line to the next. The first failure ends the session unless
// --keep-going; the exit status is the first failure's.
TEST_F(VarctlTest, ASessionRunsItsLinesInOneBoot) {
  const ProgramResult Ran = Session("# a comment, then a blank line\n"
                                    "\n"
                                    "set Temp --attrs BS,RT --string 'hello world'\n"
                                    "get Temp\n"
                                    "set Boot --attrs NV,BS --hex 01\n"
                                    "event end-of-dxe\n"
                                    "event ready-to-boot\n"
                                    "event exit-boot-services\n"
                                    "get Boot\n"
                                    "get Temp\n");
  EXPECT_EQ(Ran.Exit, EXIT_STATUS) << Ran.Err;
  EXPECT_EQ(Ran.Out, "68656c6c6f20776f726c64\n");
  EXPECT_EQ(Ran.Err, "varctl: line 9: get Boot: EFI_NOT_FOUND\n")
      << "after exit-boot-services a boot-services variable is hidden; the session ends there";

  const ProgramResult Going = Session("get Missing\n"
                                      "set --attrs 7\n"
                                      "set Later --attrs NV,BS,RT --hex 0a\n"
                                      "event ready-to-boot\n"
                                      "event exit-boot-services\n"
                                      "event ready-to-boot\n"
                                      "session\n"
                                      "get Later\n",
                                      {"--keep-going"});
  EXPECT_EQ(Going.Exit, EXIT_STATUS);
  EXPECT_EQ(Going.Out, "0a\n");
  EXPECT_EQ(Going.Err, "varctl: line 1: get Missing: EFI_NOT_FOUND\n"
                       "varctl: line 2: set needs NAME (see 'varctl help set')\n"
                       "varctl: line 6: event ready-to-boot: EFI_UNSUPPORTED\n"
                       "varctl: line 7: a session cannot run inside a session "
                       "(see 'varctl help session')\n");

  const ProgramResult Unusable = Session("get 'open\nlist\n");
  EXPECT_EQ(Unusable.Exit, EXIT_USAGE);
  EXPECT_EQ(Unusable.Err, "varctl: line 1: a ' quote is not closed (see 'varctl help')\n");
}

TEST_F(VarctlTest, EveryFailureSaysItsStatusAndEndsWithItsExitStatus) {
  struct Case {
    std::vector<std::string> Words;
    int Exit;
    std::string Says;
  };
  const Case Cases[] = {
      {{"set", "X", "--attrs", "NV", "--hex", "01"},
       EXIT_STATUS,
       "varctl: set X: EFI_INVALID_PARAMETER"},
      {{"set", "X", "--attrs", "RT,AW", "--hex", "01"},
       EXIT_STATUS,
       "varctl: set X: EFI_UNSUPPORTED"},
      // A time-based authenticated write without its descriptor.
      {{"set", "X", "--attrs", "NV,BS,AT", "--hex", "01"},
       EXIT_STATUS,
       "varctl: set X: EFI_SECURITY_VIOLATION"},
      {{"query", "--attrs", "0"}, EXIT_STATUS, "varctl: query: EFI_INVALID_PARAMETER"},
      // Larger than the service takes: it gives no answer at all.
      {{"set", "X", "--attrs", "BS", "--hex", std::string(2 * 12000, 'a')},
       EXIT_STATUS,
       "varctl: set X: EFI_NO_RESPONSE (the variable service gave no answer)"},
      {{"get"}, EXIT_USAGE, "varctl: get needs NAME"},
      {{"frobnicate"}, EXIT_USAGE, "varctl: unknown command 'frobnicate'"},
      {{"list", "--timeout", "0"}, EXIT_USAGE, "--timeout needs a number of milliseconds"},
      {{"list", "--torn-frames", "2"}, EXIT_USAGE, "--torn-frames"},
      {{"list", "--volume", "/nonexistent/partition.fv"},
       EXIT_FAILED,
       "varctl: cannot open the firmware volume /nonexistent/partition.fv"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::PrintToString(C.Words).substr(0, 80));
    const ProgramResult Result = VarctlOnVolume(C.Words);
    EXPECT_EQ(Result.Exit, C.Exit) << Result.Err;
    EXPECT_NE(Result.Err.find(C.Says), std::string::npos) << Result.Err;
    EXPECT_EQ(Result.Out, "");
  }

  // A power cut the run asks for: at the first RPMB write of the new record.
  Ok({"list"});
  const ProgramResult Cut =
      Varctl({"set", "X", "--attrs", "NV,BS,RT", "--hex", "01", "--cut-after-writes", "0"});
  EXPECT_EQ(Cut.Exit, EXIT_POWER_CUT) << Cut.Err;
  // Like every other failure, on stderr.
  EXPECT_EQ(Cut.Err, "power cut\n");
  EXPECT_EQ(Cut.Out, "");
  EXPECT_EQ(Varctl({"get", "X"}).Exit, EXIT_STATUS) << "the write never landed";
}

// One table of options serves both programs: every option of a run is
// varctl's with the platform front's words.
TEST_F(VarctlTest, VarctlTakesThePlatformFrontsOptions) {
  const ProgramResult Help = RunProgram({VARCTL_PROGRAM, "--help"}, Directory.Path());
  EXPECT_EQ(Help.Exit, 0);
  const ProgramResult Front = RunProgram({PLATFORM_PROGRAM}, Directory.Path());
  EXPECT_EQ(Front.Exit, EXIT_USAGE);
  const std::string Options = Help.Out.substr(Help.Out.find("options:\n") + 9);
  std::istringstream Lines(Options);
  for (std::string Line; std::getline(Lines, Line);) {
    EXPECT_NE(Front.Err.find(Line + "\n"), std::string::npos) << Line;
  }
  for (const char *Option : {"--store FILE", "--volume FILE", "--rpmb-stats", "--rpmb-log",
                             "--cut-after-writes N", "--torn-frames K", "--refuse-write N=STATUS",
                             "--user-present", "--trace", "--trace-file FILE", "--timeout MS"}) {
    EXPECT_NE(Options.find(std::string("  ") + Option + " "), std::string::npos) << Option;
  }

  // The same store default: ./partition-store.bin in the directory it runs in.
  const ProgramResult Default =
      RunCommand(ProgramInShell(VARCTL_PROGRAM) + " list --volume " + ShellQuoted(PARTITION_VOLUME),
                 Directory.Path());
  EXPECT_EQ(Default.Exit, 0) << Default.Err;
  EXPECT_TRUE(std::filesystem::exists(Directory / "partition-store.bin"));
}

TEST_F(VarctlTest, ABootOnAnInitialisedCleanStoreWritesNothing) {
  Ok({"set", "One", "--attrs", "NV,BS,RT", "--hex", "01"});
  Ok({"set", "Two", "--attrs", "NV,BS", "--string", "second"});
  Ok({"delete", "One"});
  const ProgramResult Listed = Varctl({"list", "--rpmb-stats"});
  EXPECT_EQ(Listed.Exit, 0) << Listed.Err;
  EXPECT_EQ(RpmbWrites(Listed), 0);
  const ProgramResult Read = Varctl({"get", "Two", "--rpmb-stats"});
  EXPECT_EQ(RpmbWrites(Read), 0);
}

} // namespace
