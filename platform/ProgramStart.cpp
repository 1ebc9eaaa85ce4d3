/*
 * Starts programs through posix_spawn, putting an emulator's words in front when the program is a
 * 32-bit Arm ELF file. SpawnProgram checks the file, takes the final argument list from
 * ProgramCommand and returns 0 or an error number. The environment variables are read afresh on
 * each call, and EmulatedTime stretches a time whenever emulator words are set.
 */
#include "platform/ProgramStart.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char **environ;

namespace Platform {

namespace {

// An ELF file for 32-bit Arm, by its header; anything unreadable is not.
bool IsArmProgram(const std::string &Path) {
  const int File = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (File < 0)
    return false;
  unsigned char Header[sizeof(Elf32_Ehdr)];
  const ssize_t Got = read(File, Header, sizeof(Header));
  close(File);
  if (Got != static_cast<ssize_t>(sizeof(Header)) || std::memcmp(Header, ELFMAG, SELFMAG) != 0 ||
      Header[EI_CLASS] != ELFCLASS32 || Header[EI_DATA] != ELFDATA2LSB)
    return false;
  // Joining the bytes by hand works on a host of either byte order: 0x28 then 0x00 gives 40,
  // EM_ARM.
  const unsigned Machine =
      Header[offsetof(Elf32_Ehdr, e_machine)] | Header[offsetof(Elf32_Ehdr, e_machine) + 1] << 8;
  return Machine == EM_ARM;
}

// The words of PROGRAM_EMULATOR; none when it is unset or blank.
std::vector<std::string> EmulatorWords() {
  std::vector<std::string> Words;
  if (const char *Emulator = std::getenv(PROGRAM_EMULATOR_VARIABLE)) {
    std::istringstream Text(Emulator);
    for (std::string Word; Text >> Word;)
      Words.push_back(Word);
  }
  return Words;
}

} // namespace

std::string PartitionProgramOr(const std::string &Default) {
  const char *Chosen = std::getenv(PARTITION_PROGRAM_VARIABLE);
  // An empty variable counts as unset.
  return Chosen != nullptr && *Chosen != '\0' ? Chosen : Default;
}

std::chrono::milliseconds EmulatedTime(std::chrono::milliseconds Native) {
  return EmulatorWords().empty() ? Native : Native * EMULATED_TIME_FACTOR;
}

std::vector<std::string> ProgramCommand(const std::vector<std::string> &Argv) {
  std::vector<std::string> Command = EmulatorWords();
  if (Argv.empty() || Command.empty() || !IsArmProgram(Argv[0]))
    return Argv;
  Command.insert(Command.end(), Argv.begin(), Argv.end());
  return Command;
}

int SpawnProgram(pid_t *Child, const std::vector<std::string> &Argv,
                 const posix_spawn_file_actions_t *Actions, char *const *Environment) {
  if (Argv.empty())
    return EINVAL;
  // Checks the program itself, because under an emulator posix_spawn would only notice a missing
  // emulator.
  if (access(Argv[0].c_str(), X_OK) != 0)
    return errno;
  std::vector<std::string> Words = ProgramCommand(Argv);
  // These pointers refer into the strings of Words, which must stay unchanged until posix_spawn
  // returns.
  std::vector<char *> Pointers;
  for (std::string &Word : Words)
    Pointers.push_back(Word.data());
  Pointers.push_back(nullptr);
  // Unlike posix_spawnp, this does not search PATH, so the emulator's first word must be a path to
  // the file.
  return posix_spawn(Child, Pointers[0], Actions, nullptr, Pointers.data(),
                     Environment != nullptr ? Environment : environ);
}

} // namespace Platform
