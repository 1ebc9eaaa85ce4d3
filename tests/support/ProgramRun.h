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

// Argv[0] is the program's path. Its output goes through files in Directory,
// which are removed again. A program that cannot be started is a test
// failure (Exit stays -1).
ProgramResult RunProgram(const std::vector<std::string> &Argv,
                         const std::filesystem::path &Directory);

// Runs Command with /bin/sh in Directory.
ProgramResult RunCommand(const std::string &Command, const std::filesystem::path &Directory);

// Word as one shell word: in single quotes, any quote in it escaped.
std::string ShellQuoted(const std::string &Word);
