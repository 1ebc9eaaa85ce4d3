/*
 * Carries a varctl command line from its words to an exit status. SplitRunOptions first separates
 * the options that say how to boot from the command's own words; once a partition is booted,
 * RunBooted puts a transport, a client and a CommandRunner on it and runs one command, or a whole
 * session over that same runner. Bad command lines travel as UsageError, and a session catches
 * them line by line.
 */
#include "varctl/VarctlRun.h"

#include <istream>
#include <ostream>

#include "client/MmCommunicateClient.h"
#include "front/RunPlatform.h"
#include "platform/InProcessTransport.h"

namespace Varctl {

namespace {

using Front::EXIT_DONE;
using Front::EXIT_STATUS;
using Front::EXIT_USAGE;
using Host::UsageError;

// The commands of In, one a line, on the booted partition. The first failure
// ends the session unless KeepGoing; the exit status is the first failure's.
// With Json every line's outcome is a JSON document on Out.
int RunSession(CommandRunner &Runner, std::istream &In, std::ostream &Out, std::ostream &Err,
               bool KeepGoing, bool Json) {
  int Status = EXIT_DONE;
  size_t Number = 0;
  for (std::string Line; std::getline(In, Line);) {
    // Blank and comment lines are counted too, so the number matches the line in the input.
    const std::string Prefix = "line " + std::to_string(++Number) + ": ";
    Command C;
    // Declared outside the try, so that the handler can report the words already split; it is
    // empty if SplitLine itself threw.
    std::vector<std::string> Split;
    try {
      Split = SplitLine(Line);
      if (Split.empty() || Split[0].starts_with("#"))
        continue;
      C = ParseCommand(std::vector<std::string_view>(Split.begin(), Split.end()));
      // --json on the session covers its lines, and a single line may also ask for it alone.
      C.Json = C.Json || Json;
      if (C.Kind == CommandKind::Session || C.Kind == CommandKind::Serve ||
          C.Kind == CommandKind::Mount)
        throw UsageError{"a " + C.Text + " cannot run inside a session"};
      if (NeedsNoPartition(C))
        throw UsageError{
            "sign asks nothing of the partition: it runs on its own, not in a session"};
    } catch (const UsageError &Error) {
      (void)ReportUsageError(std::vector<std::string_view>(Split.begin(), Split.end()),
                             Error.what(), Out, Err, Prefix, Json);
      // Keeps the first failure: with KeepGoing, a malformed line followed by a command with a
      // failing status still ends in EXIT_USAGE.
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

Invocation SplitRunOptions(const std::vector<std::string_view> &Words) {
  Invocation Split;
  for (size_t I = 0; I < Words.size();) {
    const std::string_view Word = Words[I];
    if (Front::TakeRunOption(Words, &I, Split.Run))
      Split.RunOptionsGiven.emplace_back(Word);
    else
      Split.CommandWords.push_back(Words[I++]);
  }
  // Checked after the loop, when the options are all known, whatever their order.
  Front::CheckRunOptions(Split.Run);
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
  // A start-up that reported a code gets no command at all: the runner is not even built.
  if (Boot.ReportCode != 0) {
    const std::string Why = "the partition's start-up reported " + std::to_string(Boot.ReportCode) +
                            "; nothing was asked of it";
    Err << "varctl: " << Why << "\n";
    if (C.Json)
      Out << FailureDocument(C, EXIT_STATUS, Why) << "\n";
    return EXIT_STATUS;
  }
  Platform::InProcessTransport Transport(Host);
  MmClient::MmCommunicateClient Client(Transport);
  CommandRunner Runner(Client, Out, Err);
  if (C.Kind == CommandKind::Session)
    return RunSession(Runner, In, Out, Err, C.KeepGoing, C.Json);
  return Runner.Run(C) == EFI_SUCCESS ? EXIT_DONE : EXIT_STATUS;
}

std::function<void(int Exit, const std::string &Why)> FailureReporter(const Command &C,
                                                                      std::ostream &Out) {
  // The empty function means there is nothing to report; a caller must test for it, since calling
  // it would throw.
  if (!C.Json)
    return {};
  // C and Out are captured by reference and must outlive the returned function.
  return [&C, &Out](int Exit, const std::string &Why) {
    Out << FailureDocument(C, Exit, Why) << "\n";
  };
}

} // namespace Varctl
