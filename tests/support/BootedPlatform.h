// The real partition program booted by a host platform, with the secure OS's
// RPMB service keeping its store in a file (one that exists, or a blank one
// that the first boot formats), and the transport of a normal-world client in
// the platform's own process. The RPMB endpoint stays at hand, for its
// statistics and for a switch to another store file before a reboot; its log,
// one line a request, goes to RpmbLog when one is given. For the integration
// tests and the benchmarks that need the whole partition.
//
// One per process, as the host platform.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "RpmbStore.h"
#include "platform/HostPlatform.h"
#include "platform/InProcessTransport.h"
#include "platform/ProgramStart.h"
#include "platform/rpmb/RpmbEndpoint.h"

struct BootedPlatform {
  // Throws what the platform throws, and std::runtime_error when the
  // partition does not start.
  BootedPlatform(const std::string &PartitionProgram, const std::string &Volume,
                 const std::filesystem::path &Store, std::ostream *RpmbLog = nullptr)
      : Log(RpmbLog) {
    Platform::PlatformOptions Options;
    Options.PartitionProgram = Platform::PartitionProgramOr(PartitionProgram);
    Options.Volume = Volume;
    Host.emplace(Options);
    ServeStore(Store);
    Started(Host->Boot());
    Transport.emplace(*Host);
  }

  // The RPMB service on Store from the next request on, with counts from 0.
  // Store must not be the file served now: that one stays locked until the
  // service that holds it is gone.
  void ServeStore(const std::filesystem::path &Store) {
    Rpmb =
        std::make_shared<Platform::RpmbEndpoint>(Platform::RpmbService::Settings{Store, {}, Log});
    Host->Register(RPMB_SERVICE_ENDPOINT_ID, Rpmb);
  }

  // A fresh partition on the store served now.
  void Reboot() { Started(Host->Reboot()); }

  const Platform::RpmbStatistics &RpmbCounts() const { return Rpmb->Rpmb().Statistics(); }

  std::optional<Platform::HostPlatform> Host;
  std::shared_ptr<Platform::RpmbEndpoint> Rpmb;
  std::optional<Platform::InProcessTransport> Transport;

private:
  std::ostream *Log;

  static void Started(const Platform::BootResult &Booted) {
    if (Booted.ReportCode != 0)
      throw std::runtime_error("the partition did not start");
  }
};
