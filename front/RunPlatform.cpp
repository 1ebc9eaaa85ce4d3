#include "front/RunPlatform.h"

#include "platform/ProgramStart.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "client/CommunicateError.h"
#include "front/Services.h"
#include "platform/PartitionFailure.h"

namespace Front {

namespace {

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
    throw Host::Error("cannot find where the program lies: " + Error.message());
  return Self.parent_path();
}

int Boot(const RunOptions &Options,
         const std::function<int(Platform::HostPlatform &, const Platform::BootResult &)> &Work) {
  const std::filesystem::path Directory = ProgramDirectory();
  std::unique_ptr<std::ofstream> TraceFile;
  Platform::PlatformOptions Settings;
  Settings.PartitionProgram = Platform::PartitionProgramOr((Directory / "partition").string());
  Settings.Volume = Options.Volume ? *Options.Volume : (Directory / ".." / "partition.fv").string();
  Settings.ReplyTimeout = Options.Timeout.value_or(Settings.ReplyTimeout);
  Settings.UserPresent = Options.UserPresent;
  if (Options.TraceFile) {
    TraceFile = std::make_unique<std::ofstream>(*Options.TraceFile, std::ios::trunc);
    if (!*TraceFile)
      throw Host::Error("cannot write the trace file " + *Options.TraceFile);
    Settings.Trace = TraceFile.get();
  } else if (Options.Trace) {
    Settings.Trace = &std::cerr;
  }

  Platform::HostPlatform Host(std::move(Settings));
  const RpmbStatisticsAtExit Statistics{RegisterServices(Host, Options),
                                        Options.Rpmb.PrintStatistics};
  const Platform::BootResult Booted = Host.Boot();
  return Work(Host, Booted);
}

} // namespace

int RunGuarded(const std::string &Program, std::ostream &Err, const std::function<int()> &Body,
               const std::function<void(int Exit, const std::string &Why)> &Failed) {
  const auto End = [&](int Exit, const std::string &Why) {
    // Every end's line goes to Err, the power cut's too: Out is the
    // command's own output (and, with Failed, its account of the end).
    if (Exit == EXIT_POWER_CUT)
      Err << "power cut\n";
    else
      Err << Program << ": " << Why << "\n";
    if (Failed)
      Failed(Exit, Why);
    return Exit;
  };
  try {
    return Body();
  } catch (const Platform::PartitionFailure &Failure) {
    if (Failure.Why == Platform::PartitionFailure::Reason::PowerCut)
      return End(EXIT_POWER_CUT, "power cut");
    return End(EXIT_FAILED, Failure.what());
  } catch (const MmClient::CommunicateError &Error) {
    // A cut during a request reaches us through the client.
    if (Error.What == MmClient::CommunicateError::Kind::PowerCut)
      return End(EXIT_POWER_CUT, "power cut");
    // A request the partition refused was answered, with a failure.
    return End(Error.What == MmClient::CommunicateError::Kind::Refused ? EXIT_STATUS : EXIT_FAILED,
               Error.what());
  } catch (const std::exception &Error) {
    return End(EXIT_FAILED, Error.what());
  }
}

int RunPlatform(
    const std::string &Program, const RunOptions &Options,
    const std::function<int(Platform::HostPlatform &, const Platform::BootResult &)> &Work,
    const std::function<void(int Exit, const std::string &Why)> &Failed) {
  return RunGuarded(
      Program, std::cerr, [&] { return Boot(Options, Work); }, Failed);
}

} // namespace Front
