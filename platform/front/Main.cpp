// platform: runs the partition on this host.
//
//   platform boot [options]                       boot it, list the images it started and
//                                                 what was found wrong with the store
//   platform send --guid GUID --hex PAYLOAD [...] boot it and send one communicate request
//   platform send --guid GUID --file FILE [...]   the same, the payload from a file
//
// Exit status: 0 when the report code is 0, 1 when it is not, 2 for a command
// line that cannot be run, 3 when the platform or the partition failed, 4 when
// the RPMB service cut the power as the run asked (it prints "power cut" on
// stderr).
#include <iostream>

#include "EfiStatus.h"
#include "HexText.h"
#include "PrintableText.h"
#include "StatusText.h"
#include "client/MmCommunicateClient.h"
#include "client/StoreHealthReport.h"
#include "front/RunPlatform.h"
#include "platform/InProcessTransport.h"
#include "platform/front/FrontOptions.h"

namespace {

using namespace Front;
using PlatformFront::FrontOptions;

// "its descriptor check failed (EFI_LOAD_ERROR: ...)" when the core's own
// descriptor did not hold its run-time address after relocation; empty when
// it did or was never checked. Start-up goes on either way.
std::string CoreCheckFailure(const Platform::BootResult &Boot) {
  if (!Boot.Core || Boot.Core->Status == EFI_SUCCESS)
    return {};
  return "its descriptor check failed (" + HostText::StatusName(Boot.Core->Status) + ": " +
         HostText::Printable(Boot.Core->Detail) + ")";
}

// Names and details come from the firmware volume: printed escaped.
void PrintImages(const Platform::BootResult &Boot) {
  using HostText::Printable;
  using HostText::StatusName;
  if (const std::string Failure = CoreCheckFailure(Boot); !Failure.empty())
    std::cout << "core: " << Failure << "\n";
  for (const Platform::ImageRecord &Image : Boot.Images) {
    if (Image.Started) {
      std::cout << "started: " << Printable(Image.Name);
      if (!Image.Returned)
        std::cout << " (its entry did not return)";
      else if (Image.Status != EFI_SUCCESS)
        std::cout << " (entry returned " << StatusName(Image.Status) << ")";
      std::cout << "\n";
    } else {
      std::cout << "refused: " << (Image.Name.empty() ? "an image" : Printable(Image.Name)) << " ("
                << StatusName(Image.Status) << ": " << Printable(Image.Detail) << ")\n";
    }
  }
}

// What the variable service found wrong with the store at this boot, when
// it found anything.
void PrintStoreHealth(Platform::HostPlatform &Host) {
  Platform::InProcessTransport Transport(Host);
  MmClient::MmCommunicateClient Client(Transport);
  MmClient::VariableClient Variables(Client);
  if (const std::string Warning =
          MmClient::StoreHealthWarning(MmClient::ReadStoreHealth(Variables));
      !Warning.empty())
    std::cout << "store: " << Warning << "\n";
}

int Run(const FrontOptions &Options, Platform::HostPlatform &Host,
        const Platform::BootResult &Boot) {
  if (Options.Command == "boot") {
    std::cout << "boot: report=" << Boot.ReportCode << "\n";
    PrintImages(Boot);
    if (Boot.ReportCode == 0)
      PrintStoreHealth(Host);
    return Boot.ReportCode == 0 ? EXIT_DONE : EXIT_STATUS;
  }

  if (Boot.ReportCode != 0) {
    std::cerr << "platform: the partition's start-up reported " << Boot.ReportCode
              << "; the request was not sent\n";
    return EXIT_STATUS;
  }
  if (const std::string Failure = CoreCheckFailure(Boot); !Failure.empty())
    std::cerr << "platform: the core started, but " << Failure << "\n";
  Platform::InProcessTransport Transport(Host);
  MmClient::MmCommunicateClient Client(Transport);
  const MmClient::CommunicateReply Reply = Client.Send(*Options.Guid, *Options.Payload);
  std::cout << "report=" << Reply.ReportCode << "\n";
  std::cout << "reply=" << HostText::HexBytes(Reply.Payload) << "\n";
  return Reply.ReportCode == 0 ? EXIT_DONE : EXIT_STATUS;
}

} // namespace

int main(int argc, char **argv) {
  FrontOptions Options;
  try {
    Options = PlatformFront::ParseOptions(argc, argv);
  } catch (const Host::UsageError &Error) {
    std::cerr << "platform: " << Error.what() << "\n" << PlatformFront::Usage();
    return EXIT_USAGE;
  }
  return RunPlatform("platform", Options.Run,
                     [&](Platform::HostPlatform &Host, const Platform::BootResult &Boot) {
                       return Run(Options, Host, Boot);
                     });
}
