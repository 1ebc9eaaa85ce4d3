// How the programs of this build start each other (the platform its
// partition program, the tests the platform and their helper partitions).
//
// A host without binfmt cannot run an Arm program by itself, not even one
// that an emulated Arm program starts. When PROGRAM_EMULATOR holds an
// emulator's command (its words separated by spaces, "/usr/bin/qemu-arm -L /";
// the build sets it for the tests of the armhf build), every Arm program is
// started through it; any other program (the shell, openssl, a program built
// for this host) is started as it is. Without the variable every program is
// started as it is.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace Platform {

inline constexpr const char *PROGRAM_EMULATOR_VARIABLE = "PROGRAM_EMULATOR";
inline constexpr const char *PARTITION_PROGRAM_VARIABLE = "PARTITION_PROGRAM";

// The partition program a platform starts: PARTITION_PROGRAM when it is set,
// else Default. With PROGRAM_EMULATOR it lets a platform built for this host
// boot the partition program built for Arm (a mixed boot).
std::string PartitionProgramOr(const std::string &Default);

// A time bound of this program as it holds here: Native, or Native times the
// build's factor for an emulator (EMULATED_TIME_FACTOR, cmake/CodeRules.cmake)
// when PROGRAM_EMULATOR names one, since an emulated program runs that much
// slower. CTest's TIMEOUT grows by the same factor.
std::chrono::milliseconds EmulatedTime(std::chrono::milliseconds Native);

// The words that start Argv (Argv[0] is the program's path): Argv itself, or
// the emulator's command and then Argv.
std::vector<std::string> ProgramCommand(const std::vector<std::string> &Argv);

// posix_spawn of ProgramCommand(Argv) with Environment (an environ-style
// list ended by NULL; the caller's own when NULL): 0, or the error number when
// it cannot be started. A program that is missing or
// not executable is refused before anything is spawned, so that its error is
// the same whether an emulator runs it or not (an emulator's child reports a
// failed exec only by its exit status).
int SpawnProgram(pid_t *Child, const std::vector<std::string> &Argv,
                 const posix_spawn_file_actions_t *Actions, char *const *Environment = nullptr);

} // namespace Platform
