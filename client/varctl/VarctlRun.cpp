/*
 * Takes varctl from its command line to an exit status. SplitRunOptions separates boot options
 * from the command's words, RunBooted runs the parsed command on a started partition, and
 * RunSession repeats that for lines of input within the same boot. RunSign needs no partition at
 * all. Usage errors and failed statuses give different exit codes.
 */
#include "client/varctl/VarctlRun.h"

#include <istream>
#include <ostream>

#include "client/MmCommunicateClient.h"
#include "platform/InProcessTransport.h"
#include "platform/front/FrontRun.h"

namespace Varctl {

namespace {

using PlatformFront::EXIT_DONE;
using PlatformFront::EXIT_STATUS;
using PlatformFront::EXIT_USAGE;
using PlatformFront::UsageError;

// The commands of In, one a line, on the booted partition. The first failure
// ends the session unless KeepGoing; the exit status is the first failure's.
int RunSession(CommandRunner &Runner, std::istream &In, std::ostream &Err, bool KeepGoing) {
  int Status = EXIT_DONE;
  size_t Number = 0;
  for (std::string Line; std::getline(In, Line);) {
    const std::string Prefix = "line " + std::to_string(++Number) + ": ";
    Command C;
    try {
      const std::vector<std::string> Split = SplitLine(Line);
      if (Split.empty() || Split[0].starts_with("#"))
        continue;
      // The views borrow from Split, which ends with this try block, so the Command must own its
      // text.
      C = ParseCommand(std::vector<std::string_view>(Split.begin(), Split.end()));
      if (C.Kind == CommandKind::Session)
        throw UsageError{"a session cannot run inside a session"};
      if (NeedsNoPartition(C))
        throw UsageError{
            "sign asks nothing of the partition: it runs on its own, not in a session"};
    } catch (const UsageError &Error) {
      Err << "varctl: " << Prefix << Error.Message << "\n";
      Status = Status == EXIT_DONE ? EXIT_USAGE : Status;
      if (!KeepGoing)
        return Status;
      continue;
    }
    if (Runner.Run(C, Prefix) != EFI_SUCCESS) {
      Status = Status == EXIT_DONE ? EXIT_STATUS : Status;
      if (!KeepGoing)
        return Status;
    }
  }
  return Status;
}

} // namespace

std::string Usage() {
  return "usage: varctl [options] COMMAND ...\n"
         "       varctl serve --socket PATH [options]   keep one boot and serve clients\n"
         "       varctl --socket PATH COMMAND ...       run COMMAND on that daemon's boot\n" +
         CommandUsage() + "options:\n" + PlatformFront::RunOptionsUsage();
}

Invocation SplitRunOptions(const std::vector<std::string_view> &Words) {
  Invocation Split;
  for (size_t I = 0; I < Words.size();) {
    const std::string_view Word = Words[I];
    if (PlatformFront::TakeRunOption(Words, &I, Split.Run))
      Split.RunOptionsGiven.emplace_back(Word);
    else
      Split.CommandWords.push_back(Words[I++]);
  }
  PlatformFront::CheckRunOptions(Split.Run);
  return Split;
}

void RefuseRunOptionsWithSocket(const Invocation &Split) {
  if (!Split.RunOptionsGiven.empty())
    throw UsageError{Split.RunOptionsGiven[0] +
                     " says how to boot; with --socket the daemon's boot is used: give it to "
                     "`varctl serve`"};
}

int RunBooted(Platform::HostPlatform &Host, const Platform::BootResult &Boot, const Command &C,
              std::istream &In, std::ostream &Out, std::ostream &Err) {
  // Checked before the client is built, so a partition that failed to start receives no request.
  if (Boot.ReportCode != 0) {
    Err << "varctl: the partition's start-up reported " << Boot.ReportCode
        << "; nothing was asked of it\n";
    return EXIT_STATUS;
  }
  // Each object is built on the one before, so this order also destroys them safely in reverse.
  Platform::InProcessTransport Transport(Host);
  MmClient::MmCommunicateClient Client(Transport);
  CommandRunner Runner(Client, Out, Err);
  if (C.Kind == CommandKind::Session)
    return RunSession(Runner, In, Err, C.KeepGoing);
  return Runner.Run(C) == EFI_SUCCESS ? EXIT_DONE : EXIT_STATUS;
}

// Bad keys, certificates and unwritable output all arrive as UsageError and so exit with
// EXIT_USAGE.
int RunSign(const Command &C, std::ostream &Err) {
  try {
    SignToFile(C);
    return EXIT_DONE;
  } catch (const UsageError &Error) {
    Err << "varctl: " << Error.Message << "\n";
    return EXIT_USAGE;
  }
}

} // namespace Varctl
