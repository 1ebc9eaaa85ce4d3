// How the programs of the build start each other: an Arm program through the
// emulator that PROGRAM_EMULATOR names, anything else as it is, and a program
// that cannot be started refused before anything is spawned.
#include "platform/ProgramStart.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/HostPlatform.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using Platform::ProgramCommand;
using Platform::SpawnProgram;

// Sets PROGRAM_EMULATOR (or clears it) for the test and puts back what the
// run had: the tests of the armhf build run with it set.
class EmulatorSetting {
public:
  explicit EmulatorSetting(const char *Value) {
    if (const char *Old = getenv(Platform::PROGRAM_EMULATOR_VARIABLE))
      Previous = Old;
    if (Value != nullptr)
      setenv(Platform::PROGRAM_EMULATOR_VARIABLE, Value, 1);
    else
      unsetenv(Platform::PROGRAM_EMULATOR_VARIABLE);
  }
  ~EmulatorSetting() {
    if (Previous)
      setenv(Platform::PROGRAM_EMULATOR_VARIABLE, Previous->c_str(), 1);
    else
      unsetenv(Platform::PROGRAM_EMULATOR_VARIABLE);
  }
  EmulatorSetting(const EmulatorSetting &) = delete;
  EmulatorSetting &operator=(const EmulatorSetting &) = delete;

private:
  std::optional<std::string> Previous;
};

// An executable file that starts with the ELF header of a program for
// Machine, 32-bit little-endian; nothing after the header.
std::string ElfHeaderFile(const std::filesystem::path &Path, uint16_t Machine) {
  Elf32_Ehdr Header{};
  std::memcpy(Header.e_ident, ELFMAG, SELFMAG);
  Header.e_ident[EI_CLASS] = ELFCLASS32;
  Header.e_ident[EI_DATA] = ELFDATA2LSB;
  Header.e_ident[EI_VERSION] = EV_CURRENT;
  Header.e_type = ET_DYN;
  Header.e_machine = Machine;
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char *>(&Header), sizeof(Header));
  std::filesystem::permissions(Path, std::filesystem::perms::owner_all);
  return Path.string();
}

TEST(ProgramStart, OnlyArmProgramsGoThroughTheEmulator) {
  const ScratchDirectory Directory("program-start");
  const std::string Arm = ElfHeaderFile(Directory / "arm", EM_ARM);
  const std::string Intel = ElfHeaderFile(Directory / "i386", EM_386);
  std::ofstream(Directory / "script") << "#!/bin/sh\n";
  const std::string Script = (Directory / "script").string();

  const EmulatorSetting Emulator("/usr/bin/qemu-arm  -L /");
  EXPECT_EQ(ProgramCommand({Arm, "--flag"}),
            (std::vector<std::string>{"/usr/bin/qemu-arm", "-L", "/", Arm, "--flag"}));
  for (const std::string &Other :
       {Intel, Script, std::string("/bin/sh"), (Directory / "missing").string()}) {
    EXPECT_EQ(ProgramCommand({Other, "--flag"}), (std::vector<std::string>{Other, "--flag"}))
        << Other;
  }

  {
    const EmulatorSetting Unset(nullptr);
    EXPECT_EQ(ProgramCommand({Arm}), std::vector<std::string>{Arm});
  }
  {
    const EmulatorSetting Empty(" ");
    EXPECT_EQ(ProgramCommand({Arm}), std::vector<std::string>{Arm});
  }
}

// Every time bound grows by the build's one factor when an emulator runs the
// programs, as CTest's TIMEOUT does, and only then.
TEST(ProgramStart, TimeBoundsGrowByTheFactorOnlyUnderAnEmulator) {
  struct Case {
    const char *Emulator;
    int Factor;
  };
  const Case Cases[] = {{nullptr, 1}, {" ", 1}, {"/usr/bin/qemu-arm -L /", EMULATED_TIME_FACTOR}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Emulator == nullptr ? "unset" : C.Emulator);
    const EmulatorSetting Emulator(C.Emulator);
    EXPECT_EQ(Platform::EmulatedTime(std::chrono::milliseconds(1500)),
              std::chrono::milliseconds(1500) * C.Factor);
    EXPECT_EQ(Platform::PlatformOptions{}.ReplyTimeout, std::chrono::seconds(10) * C.Factor);
  }
  EXPECT_GT(EMULATED_TIME_FACTOR, 1);
}

// The emulator gets the program's path and its arguments: /bin/echo stands
// in for it and says what it got.
TEST(ProgramStart, AnArmProgramIsStartedByTheEmulatorWithItsArguments) {
  const ScratchDirectory Directory("program-start");
  const std::string Arm = ElfHeaderFile(Directory / "arm", EM_ARM);
  const EmulatorSetting Emulator("/bin/echo emulated");
  const ProgramResult Ran = RunProgram({Arm, "one", "two words"}, Directory.Path());
  EXPECT_EQ(Ran.Exit, 0) << Ran.Err;
  EXPECT_EQ(Ran.Out, "emulated " + Arm + " one two words\n");
}

// Refused before a child exists, so the error is the same where a child
// could only report a failed exec by its exit status (under an emulator).
TEST(ProgramStart, AProgramThatCannotBeStartedIsRefusedWithItsError) {
  const ScratchDirectory Directory("program-start");
  std::ofstream(Directory / "plain") << "not a program\n";
  std::filesystem::permissions(Directory / "plain", std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
  struct Case {
    std::string Program;
    int Error;
  };
  const Case Cases[] = {
      {(Directory / "missing").string(), ENOENT},
      {(Directory / "plain").string(), EACCES},
      {"", ENOENT},
  };
  for (const Case &C : Cases) {
    pid_t Child = -1;
    EXPECT_EQ(SpawnProgram(&Child, {C.Program}, nullptr), C.Error) << C.Program;
    EXPECT_EQ(Child, -1) << C.Program;
  }
  pid_t Child = -1;
  EXPECT_EQ(SpawnProgram(&Child, {}, nullptr), EINVAL);
}

} // namespace
