// varctl run as a person runs it, on a store file of the test's own: one
// command a run (one boot), or a session read from standard input.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/FileBytes.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ScratchDirectory.h"

// What `list` prints first on every store from its first boot on: the
// variables the authentication layer keeps (the volatile store's, then the
// NV store's, in the order it writes them), in setup mode, each GUID by its
// well-known name.
inline const std::string FirstStartListing = "global BS,RT 1 SetupMode\n"
                                             "global BS,RT 64 SignatureSupport\n"
                                             "global BS,RT 1 SecureBoot\n"
                                             "certdb BS,RT,AT 4 certdbv\n"
                                             "global BS,RT 1 VendorKeys\n"
                                             "custom-mode NV,BS 1 CustomMode\n"
                                             "certdb NV,BS,RT,AT 4 certdb\n"
                                             "vendor-keys-nv NV,BS,AT 1 VendorKeysNv\n";
// The room those take: 252 bytes of the NV store, 492 of the volatile one.
inline constexpr size_t FIRST_START_NV_BYTES = 252;
inline constexpr size_t FIRST_START_VOLATILE_BYTES = 492;

inline constexpr int EXIT_STATUS = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_FAILED = 3;
inline constexpr int EXIT_POWER_CUT = 4;

// The lines of Text, without their newlines.
inline std::vector<std::string> LinesOf(const std::string &Text) {
  std::vector<std::string> Lines;
  std::istringstream Stream(Text);
  for (std::string Line; std::getline(Stream, Line);) {
    Lines.push_back(Line);
  }
  return Lines;
}

class VarctlTest : public ::testing::Test {
protected:
  ScratchDirectory Directory{"varctl"};
  std::filesystem::path Store = Directory / "store.bin";

  // `varctl WORDS... --store STORE --volume VOLUME`.
  ProgramResult Varctl(std::vector<std::string> Words, const std::filesystem::path &On = {}) const {
    std::vector<std::string> Argv = {VARCTL_PROGRAM};
    Argv.insert(Argv.end(), Words.begin(), Words.end());
    Argv.insert(Argv.end(),
                {"--store", (On.empty() ? Store : On).string(), "--volume", PARTITION_VOLUME});
    return RunProgram(Argv, Directory.Path());
  }

  // `varctl WORDS... [--volume VOLUME] --store STORE`: the test's volume
  // unless Words name one.
  ProgramResult VarctlOnVolume(const std::vector<std::string> &Words) const {
    std::vector<std::string> Argv = {VARCTL_PROGRAM};
    Argv.insert(Argv.end(), Words.begin(), Words.end());
    if (std::find(Words.begin(), Words.end(), "--volume") == Words.end()) {
      Argv.insert(Argv.end(), {"--volume", PARTITION_VOLUME});
    }
    Argv.insert(Argv.end(), {"--store", Store.string()});
    return RunProgram(Argv, Directory.Path());
  }

  // `varctl session OPTIONS...` with Lines on its standard input.
  ProgramResult Session(const std::string &Lines, std::vector<std::string> Options = {},
                        const std::filesystem::path &On = {}) const {
    static std::atomic<int> Sessions{0};
    const std::filesystem::path Input =
        Directory / ("session-" + std::to_string(Sessions++) + ".txt");
    WriteFileBytes(Input, std::vector<uint8_t>(Lines.begin(), Lines.end()));
    std::string Command = ProgramInShell(VARCTL_PROGRAM) + " session";
    for (const std::string &Option : Options) {
      Command += " " + ShellQuoted(Option);
    }
    Command += " --store " + ShellQuoted((On.empty() ? Store : On).string()) + " --volume " +
               ShellQuoted(PARTITION_VOLUME) + " < " + ShellQuoted(Input.string());
    return RunCommand(Command, Directory.Path());
  }

  // Runs Words and expects success; returns what it printed.
  std::string Ok(std::vector<std::string> Words) const {
    const ProgramResult Result = Varctl(Words);
    EXPECT_EQ(Result.Exit, 0) << testing::PrintToString(Words) << ": " << Result.Err;
    return Result.Out;
  }

  // The RPMB write requests a run made, from its --rpmb-stats line.
  static long RpmbWrites(const ProgramResult &Run) {
    std::istringstream Lines(Run.Err);
    for (std::string Line; std::getline(Lines, Line);) {
      const size_t At = Line.find(" writes=");
      if (Line.rfind("rpmb: reads=", 0) == 0 && At != std::string::npos) {
        return std::stol(Line.substr(At + 8));
      }
    }
    ADD_FAILURE() << "no statistics in: " << Run.Err;
    return -1;
  }
};
