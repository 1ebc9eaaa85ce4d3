// Runs a program of the build (the platform front, mostly) or a shell command
// to its end, the way a person or a script would, and hands back what it said
// and how it ended. Safe to call from several threads at once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct ProgramResult {
  int Exit = -1; // the exit status, or 128 + the signal that ended it
  std::string Out;
  std::string Err;
};

// Argv[0] is the program's path; it is started as Platform::SpawnProgram
// starts programs (through PROGRAM_EMULATOR when it is an Arm program). Its
// output goes through files in Directory, which are removed again. A program
// that cannot be started is a test failure (Exit stays -1).
ProgramResult RunProgram(const std::vector<std::string> &Argv,
                         const std::filesystem::path &Directory);

// Runs Command with /bin/sh in Directory. A program of the build named in
// Command goes in as ProgramInShell(Path).
ProgramResult RunCommand(const std::string &Command, const std::filesystem::path &Directory);

// The shell words that start Program as SpawnProgram would, quoted.
std::string ProgramInShell(const std::string &Program);

// Word as one shell word: in single quotes, any quote in it escaped.
std::string ShellQuoted(const std::string &Word);
