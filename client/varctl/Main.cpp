// varctl: the UEFI variables of the partition, as a firmware engineer reads
// and writes them. Each run is one boot of the partition on a store file,
// through the host platform, with the platform front's options:
//
//   varctl [options] set NAME [--guid G] --attrs A (--hex HEX | --string S | --utf16 S | --file F)
//   varctl [options] get NAME [--guid G] [--raw]
//   varctl [options] delete NAME [--guid G]
//   varctl [options] query --attrs A
//   varctl [options] list
//   varctl [options] event end-of-dxe|ready-to-boot|exit-boot-services
//   varctl [options] session [--keep-going]    commands from standard input, in one boot
//   varctl [options] secure-boot                the secure-boot state and the keys enrolled
//   varctl sign NAME ... --out FILE             a signed authenticated write, made offline
//
// Exit status: 0 success, 1 a UEFI status other than success (its name is
// printed on stderr), 2 a command line that cannot be run, 3 the platform or
// the partition failed, 4 a power cut asked for by the run.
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

std::string VarctlUsage() {
  return "usage: varctl [options] COMMAND ...\n" + Varctl::CommandUsage() + "options:\n" +
         RunOptionsUsage();
}

// The commands of standard input, one a line, on the booted partition. The
// first failure ends the session unless KeepGoing; the exit status is the
// first failure's.
int RunSession(Varctl::CommandRunner &Runner, bool KeepGoing) {
  int Status = EXIT_DONE;
  size_t Number = 0;
  for (std::string Line; std::getline(std::cin, Line);) {
    const std::string Prefix = "line " + std::to_string(++Number) + ": ";
    Varctl::Command C;
    try {
      const std::vector<std::string> Split = Varctl::SplitLine(Line);
      if (Split.empty() || Split[0].starts_with("#"))
        continue;
      C = Varctl::ParseCommand(std::vector<std::string_view>(Split.begin(), Split.end()));
      if (C.Kind == Varctl::CommandKind::Session)
        throw UsageError{"a session cannot run inside a session"};
      if (Varctl::NeedsNoPartition(C))
        throw UsageError{
            "sign asks nothing of the partition: it runs on its own, not in a session"};
    } catch (const UsageError &Error) {
      std::cerr << "varctl: " << Prefix << Error.Message << "\n";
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
  if (Words.size() == 1 && (Words[0] == "--help" || Words[0] == "help")) {
    std::cout << VarctlUsage();
    return EXIT_DONE;
  }
  RunOptions Run;
  Varctl::Command C;
  bool RunOptionGiven = false;
  try {
    std::vector<std::string_view> CommandWords;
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
    std::cerr << "varctl: " << Error.Message << "\n" << VarctlUsage();
    return EXIT_USAGE;
  }
  if (Varctl::NeedsNoPartition(C)) {
    try {
      Varctl::SignToFile(C);
      return EXIT_DONE;
    } catch (const UsageError &Error) {
      std::cerr << "varctl: " << Error.Message << "\n";
      return EXIT_USAGE;
    }
  }
  return RunPlatform("varctl", Run,
                     [&](Platform::HostPlatform &Host, const Platform::BootResult &Boot) {
                       if (Boot.ReportCode != 0) {
                         std::cerr << "varctl: the partition's start-up reported "
                                   << Boot.ReportCode << "; nothing was asked of it\n";
                         return EXIT_STATUS;
                       }
                       Platform::InProcessTransport Transport(Host);
                       MmClient::MmCommunicateClient Client(Transport);
                       Varctl::CommandRunner Runner(Client, std::cout, std::cerr);
                       if (C.Kind == Varctl::CommandKind::Session)
                         return RunSession(Runner, C.KeepGoing);
                       return Runner.Run(C) == EFI_SUCCESS ? EXIT_DONE : EXIT_STATUS;
                     });
}
