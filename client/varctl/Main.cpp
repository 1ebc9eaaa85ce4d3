// varctl: the UEFI variables of the partition, as a firmware engineer reads
// and writes them. Each run is one boot of the partition on a store file,
// through the host platform, with the platform front's options:
//
//   varctl [options] set NAME [--guid G] --attrs A (--hex HEX | --string S | --utf16 S | --file F)
//   varctl [options] get NAME [--guid G] [--raw | --long | --out FILE]
//   varctl [options] delete NAME [--guid G]
//   varctl [options] query --attrs A
//   varctl [options] list [--long]
//   varctl [options] event end-of-dxe|ready-to-boot|exit-boot-services
//   varctl [options] session [--keep-going]    commands from standard input, in one boot
//   varctl [options] secure-boot                the secure-boot state and the keys enrolled
//   varctl sign NAME ... --out FILE             a signed authenticated write, made offline
//   varctl help [COMMAND], varctl COMMAND --help
//
// Every command takes --json: its outcome as one JSON document on stdout.
//
// Exit status: 0 success, 1 a UEFI status other than success (its name is
// printed on stderr), 2 a command line that cannot be run, 3 the platform or
// the partition failed, 4 a power cut asked for by the run.
#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "client/MmCommunicateClient.h"
#include "client/varctl/VarctlCommand.h"
#include "platform/InProcessTransport.h"
#include "platform/front/FrontOptions.h"
#include "platform/front/FrontRun.h"

namespace {

using namespace PlatformFront;

// The commands of standard input, one a line, on the booted partition. The
// first failure ends the session unless KeepGoing; the exit status is the
// first failure's.
int RunSession(Varctl::CommandRunner &Runner, bool KeepGoing, bool Json) {
  int Status = EXIT_DONE;
  size_t Number = 0;
  for (std::string Line; std::getline(std::cin, Line);) {
    const std::string Prefix = "line " + std::to_string(++Number) + ": ";
    Varctl::Command C;
    std::vector<std::string> Split;
    try {
      Split = Varctl::SplitLine(Line);
      if (Split.empty() || Split[0].starts_with("#"))
        continue;
      C = Varctl::ParseCommand(std::vector<std::string_view>(Split.begin(), Split.end()));
      C.Json = C.Json || Json;
      if (C.Kind == Varctl::CommandKind::Session)
        throw UsageError{"a session cannot run inside a session"};
      if (Varctl::NeedsNoPartition(C))
        throw UsageError{
            "sign asks nothing of the partition: it runs on its own, not in a session"};
    } catch (const UsageError &Error) {
      (void)Varctl::ReportUsageError(std::vector<std::string_view>(Split.begin(), Split.end()),
                                     Error.Message, std::cout, std::cerr, Prefix, Json);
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

int main(int argc, char **argv) {
  const std::vector<std::string_view> Words(argv + 1, argv + argc);
  RunOptions Run;
  Varctl::Command C;
  bool RunOptionGiven = false;
  std::vector<std::string_view> CommandWords;
  try {
    for (size_t I = 0; I < Words.size();) {
      if (TakeRunOption(Words, &I, Run))
        RunOptionGiven = true;
      else
        CommandWords.push_back(Words[I++]);
    }
    CheckRunOptions(Run);
    C = Varctl::ParseCommand(CommandWords);
    if (Varctl::NeedsNoPartition(C) && RunOptionGiven)
      throw UsageError{C.Text + " boots nothing: the run options do not go with it"};
  } catch (const UsageError &Error) {
    return Varctl::ReportUsageError(CommandWords, Error.Message, std::cout, std::cerr, "",
                                    std::find(Words.begin(), Words.end(), "--json") != Words.end());
  }
  if (C.Help || Varctl::NeedsNoPartition(C))
    return Varctl::RunWithoutPartition(C, std::cout, std::cerr);
  const auto Failed = [&](int Exit, const std::string &Why) {
    std::cout << Varctl::FailureDocument(C, Exit, Why) << "\n";
  };
  return RunPlatform(
      "varctl", Run,
      [&](Platform::HostPlatform &Host, const Platform::BootResult &Boot) {
        if (Boot.ReportCode != 0) {
          const std::string Why = "the partition's start-up reported " +
                                  std::to_string(Boot.ReportCode) + "; nothing was asked of it";
          std::cerr << "varctl: " << Why << "\n";
          if (C.Json)
            Failed(EXIT_STATUS, Why);
          return EXIT_STATUS;
        }
        Platform::InProcessTransport Transport(Host);
        MmClient::MmCommunicateClient Client(Transport);
        Varctl::CommandRunner Runner(Client, std::cout, std::cerr);
        if (C.Kind == Varctl::CommandKind::Session)
          return RunSession(Runner, C.KeepGoing, C.Json);
        return Runner.Run(C) == EFI_SUCCESS ? EXIT_DONE : EXIT_STATUS;
      },
      C.Json ? Failed : std::function<void(int, const std::string &)>());
}
