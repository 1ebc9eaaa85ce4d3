// A shell command run by a test, with what it printed and how it ended.
#pragma once

#include <filesystem>
#include <string>

struct CommandResult {
  int Status;      // its exit status, or -1 when a signal ended it
  std::string Out; // what it wrote to stdout
  std::string Err; // and to stderr
};

// Runs Command with /bin/sh in Directory, its output kept in files there
// (command.out, command.err) until the next command.
CommandResult RunCommand(const std::string &Command, const std::filesystem::path &Directory);

// Word as one shell word: in single quotes, any quote in it escaped.
std::string ShellQuoted(const std::string &Word);
