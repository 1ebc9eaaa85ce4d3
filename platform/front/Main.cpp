// platform: runs the partition on this host.
//
//   platform boot [options]                       boot it and list the images it started
//   platform send --guid GUID --hex PAYLOAD [...] boot it and send one communicate request
//   platform send --guid GUID --file FILE [...]   the same, the payload from a file
//
// Exit status: 0 when the report code is 0, 1 when it is not, 2 for a command
// line that cannot be run, 3 when the platform or the partition failed, 4 when
// the RPMB service cut the power as the run asked (it prints "power cut").
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "EfiStatus.h"
#include "HexText.h"
#include "PrintableText.h"
#include "StatusText.h"
#include "client/MmCommunicateClient.h"
#include "platform/HostPlatform.h"
#include "platform/InProcessTransport.h"
#include "platform/PlatformError.h"
#include "platform/ProgramStart.h"
#include "platform/front/FrontOptions.h"
#include "platform/front/Services.h"

namespace {

using PlatformFront::FrontOptions;

constexpr int EXIT_REPORT = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILED = 3;
constexpr int EXIT_POWER_CUT = 4;

// The RPMB counts of the whole run, however it ends.
struct RpmbStatisticsAtExit {
  std::shared_ptr<Platform::RpmbEndpoint> Rpmb;
  bool Print;
  ~RpmbStatisticsAtExit() {
    if (Print && Rpmb)
      std::cerr << Rpmb->Rpmb().StatisticsLine() << "\n";
  }
};

std::filesystem::path ProgramDirectory() {
  std::error_code Error;
  std::filesystem::path Self = std::filesystem::read_symlink("/proc/self/exe", Error);
  if (Error)
    throw Platform::PlatformError("cannot find where the platform program lies: " +
                                  Error.message());
  return Self.parent_path();
}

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

int Run(const FrontOptions &Options) {
  const std::filesystem::path Directory = ProgramDirectory();
  std::unique_ptr<std::ofstream> TraceFile;
  Platform::PlatformOptions Settings;
  Settings.PartitionProgram = Platform::PartitionProgramOr((Directory / "partition").string());
  Settings.Volume = Options.Volume ? *Options.Volume : (Directory / ".." / "partition.fv").string();
  Settings.ReplyTimeout = Options.Timeout;
  Settings.UserPresent = Options.UserPresent;
  if (Options.TraceFile) {
    TraceFile = std::make_unique<std::ofstream>(*Options.TraceFile, std::ios::trunc);
    if (!*TraceFile)
      throw Platform::PlatformError("cannot write the trace file " + *Options.TraceFile);
    Settings.Trace = TraceFile.get();
  } else if (Options.Trace) {
    Settings.Trace = &std::cerr;
  }

  Platform::HostPlatform Host(std::move(Settings));
  const RpmbStatisticsAtExit Statistics{PlatformFront::RegisterServices(Host, Options),
                                        Options.Rpmb.PrintStatistics};
  const Platform::BootResult Boot = Host.Boot();

  if (Options.Command == "boot") {
    std::cout << "boot: report=" << Boot.ReportCode << "\n";
    PrintImages(Boot);
    return Boot.ReportCode == 0 ? 0 : EXIT_REPORT;
  }

  if (Boot.ReportCode != 0) {
    std::cerr << "platform: the partition's start-up reported " << Boot.ReportCode
              << "; the request was not sent\n";
    return EXIT_REPORT;
  }
  if (const std::string Failure = CoreCheckFailure(Boot); !Failure.empty())
    std::cerr << "platform: the core started, but " << Failure << "\n";
  Platform::InProcessTransport Transport(Host);
  MmClient::MmCommunicateClient Client(Transport);
  const MmClient::CommunicateReply Reply = Client.Send(*Options.Guid, *Options.Payload);
  std::cout << "report=" << Reply.ReportCode << "\n";
  std::cout << "reply=" << HostText::HexBytes(Reply.Payload) << "\n";
  return Reply.ReportCode == 0 ? 0 : EXIT_REPORT;
}

} // namespace

int main(int argc, char **argv) {
  FrontOptions Options;
  try {
    Options = PlatformFront::ParseOptions(argc, argv);
  } catch (const PlatformFront::UsageError &Error) {
    std::cerr << "platform: " << Error.Message << "\n" << PlatformFront::Usage();
    return EXIT_USAGE;
  }
  try {
    return Run(Options);
  } catch (const Platform::PartitionFailure &Failure) {
    if (Failure.Why == Platform::PartitionFailure::Reason::PowerCut) {
      std::cout << "power cut\n";
      return EXIT_POWER_CUT;
    }
    std::cerr << "platform: " << Failure.what() << "\n";
    return EXIT_FAILED;
  } catch (const MmClient::CommunicateError &Error) {
    // A cut during the request itself reaches us through the client.
    if (Error.What == MmClient::CommunicateError::Kind::PowerCut) {
      std::cout << "power cut\n";
      return EXIT_POWER_CUT;
    }
    std::cerr << "platform: " << Error.what() << "\n";
    return EXIT_FAILED;
  } catch (const std::exception &Error) {
    std::cerr << "platform: " << Error.what() << "\n";
    return EXIT_FAILED;
  }
}
