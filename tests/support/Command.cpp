/*
 * Runs a shell command for a test and waits for it to end, then reads its two output files back
 * into the result.
 */
#include "tests/support/Command.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

std::string Slurp(const std::filesystem::path &Path) {
  std::ifstream Stream(Path);
  return std::string(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
}

} // namespace

std::string ShellQuoted(const std::string &Word) {
  std::string Quoted = "'";
  for (char Character : Word) {
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: a'b becomes 'a'\''b'.
    Quoted += Character == '\'' ? std::string("'\\''") : std::string(1, Character);
  }
  return Quoted + "'";
}

CommandResult RunCommand(const std::string &Command, const std::filesystem::path &Directory) {
  const std::filesystem::path Out = Directory / "command.out";
  const std::filesystem::path Err = Directory / "command.err";
  // The braces send the output of a whole command list to the files, and the newline lets Command
  // end in a comment.
  const int Raw =
      std::system(("cd " + ShellQuoted(Directory.string()) + " && { " + Command + "\n} >" +
                   ShellQuoted(Out.string()) + " 2>" + ShellQuoted(Err.string()))
                      .c_str());
  return {WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1, Slurp(Out), Slurp(Err)};
}
