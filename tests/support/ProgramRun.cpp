/*
 * Starts a child process with its output sent to files, waits for it, then collects the text and
 * the exit status. RunCommand wraps a shell line and goes through RunProgram, while ProgramInShell
 * and ShellQuoted prepare words for such a line. With files instead of pipes, a child that prints
 * a lot cannot block on a full pipe while the parent waits.
 */
#include "tests/support/ProgramRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/ProgramStart.h"

namespace {

std::string TakeText(const std::filesystem::path &Path) {
  std::string Text;
  {
    std::ifstream File(Path);
    Text.assign(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
  }
  std::error_code Ignored;
  std::filesystem::remove(Path, Ignored);
  return Text;
}

} // namespace

ProgramResult RunProgram(const std::vector<std::string> &Argv,
                         const std::filesystem::path &Directory) {
  // Gives concurrent runs their own file names, but only within this process: two processes
  // sharing a Directory would both start at run-0.
  static std::atomic<unsigned> Runs{0};
  const std::string Name = "run-" + std::to_string(Runs++);
  const std::filesystem::path Out = Directory / (Name + ".out");
  const std::filesystem::path Err = Directory / (Name + ".err");

  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 1, Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&Actions, 2, Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t Child = -1;
  const int Spawned = Platform::SpawnProgram(&Child, Argv, &Actions);
  posix_spawn_file_actions_destroy(&Actions);
  ProgramResult Result;
  if (Spawned != 0) {
    ADD_FAILURE() << "cannot start " << Argv[0] << ": " << std::strerror(Spawned);
    return Result;
  }
  int Status = 0;
  // A signal handled in this process can interrupt the wait, which is then repeated.
  while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 137.
  Result.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  Result.Out = TakeText(Out);
  Result.Err = TakeText(Err);
  return Result;
}

ProgramResult RunCommand(const std::string &Command, const std::filesystem::path &Directory) {
  // The braces put all of Command behind the cd, so nothing runs when that fails. The newline ends
  // Command even when its last line is a comment.
  return RunProgram(
      {"/bin/sh", "-c", "cd " + ShellQuoted(Directory.string()) + " && { " + Command + "\n}"},
      Directory);
}

std::string ProgramInShell(const std::string &Program) {
  std::string Words;
  for (const std::string &Word : Platform::ProgramCommand({Program})) {
    Words += (Words.empty() ? "" : " ") + ShellQuoted(Word);
  }
  return Words;
}

std::string ShellQuoted(const std::string &Word) {
  std::string Quoted = "'";
  for (char Character : Word) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting reopened: a'b becomes 'a'\''b'.
    Quoted += Character == '\'' ? std::string("'\\''") : std::string(1, Character);
  }
  return Quoted + "'";
}
