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
//   varctl [options] mount DIR | --namespace -- COMMAND...
//                                               the variables as efivarfs, for the tools
//   varctl sign NAME ... --out FILE             a signed authenticated write, made offline
//   varctl help [COMMAND], varctl COMMAND --help
//
// or, with a daemon that keeps one boot for many commands:
//
//   varctl serve --socket PATH [options]        boots once and serves clients on PATH
//   varctl --socket PATH COMMAND ...            runs COMMAND on that boot
//
// Every command takes --json: its outcome as one JSON document on stdout.
//
// Exit status: 0 success, 1 a UEFI status other than success (its name is
// printed on stderr), 2 a command line that cannot be run, 3 the platform or
// the partition failed, 4 a power cut asked for by the run.
#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "front/OptionRow.h"
#include "front/RunPlatform.h"
#include "varctl/DaemonClient.h"
#include "varctl/DaemonServer.h"
#include "varctl/VarctlCommand.h"
#include "varctl/VarctlRun.h"
#include "varctl/mount/MountCommand.h"

int main(int argc, char **argv) {
  using namespace Front;
  using Host::UsageError;
  const std::vector<std::string_view> Given(argv + 1, argv + argc);
  // What follows "--" is mount's COMMAND, none of varctl's own words.
  const auto Dashes = std::find(Given.begin(), Given.end(), "--");
  const std::vector<std::string_view> All(Given.begin(), Dashes);
  const std::optional<std::vector<std::string_view>> Trailing =
      Dashes == Given.end() ? std::nullopt
                            : std::optional(std::vector<std::string_view>(Dashes + 1, Given.end()));
  std::optional<std::string> Socket;
  std::vector<std::string_view> Words; // without --socket PATH
  Varctl::Invocation Split;
  Varctl::Command C;
  try {
    for (size_t I = 0; I < All.size(); ++I) {
      if (All[I] != "--socket") {
        Words.push_back(All[I]);
        continue;
      }
      if (Socket)
        throw UsageError{"--socket is given twice"};
      Socket = std::string(OptionValue(All, &I, "PATH"));
    }
    Split = Varctl::SplitRunOptions(Words);
    C = Varctl::ParseCommand(Split.CommandWords, Trailing);
    if (C.Help) {
      // Help is shown wherever it is asked for.
    } else if (C.Kind == Varctl::CommandKind::Serve) {
      if (!Socket)
        throw UsageError{"serve needs --socket PATH: where its clients reach it"};
    } else {
      if (Varctl::NeedsNoPartition(C) && !Split.RunOptionsGiven.empty())
        throw UsageError{C.Text + " boots nothing: the run options do not go with it"};
      if (Socket)
        Varctl::RefuseRunOptionsWithSocket(Split);
    }
  } catch (const UsageError &Error) {
    return Varctl::ReportUsageError(Split.CommandWords.empty() ? Words : Split.CommandWords,
                                    Error.what(), std::cout, std::cerr, "",
                                    std::find(All.begin(), All.end(), "--json") != All.end());
  }
  if (C.Help || Varctl::NeedsNoPartition(C))
    return Varctl::RunWithoutPartition(C, std::cout, std::cerr);
  if (C.Kind == Varctl::CommandKind::Serve)
    return Varctl::Daemon::Serve(*Socket, Split.Run);
  if (C.Kind == Varctl::CommandKind::Mount)
    return VarctlMount::RunMount(C, Split.Run, Socket, std::cout);
  if (Socket)
    return Varctl::Daemon::RunRemote(*Socket, std::vector<std::string>(Words.begin(), Words.end()),
                                     C.Kind == Varctl::CommandKind::Session);
  return RunPlatform(
      "varctl", Split.Run,
      [&](Platform::HostPlatform &Host, const Platform::BootResult &Boot) {
        return Varctl::RunBooted(Host, Boot, C, std::cin, std::cout, std::cerr);
      },
      Varctl::FailureReporter(C, std::cout));
}
