// The real partition program booted by a host platform on a fresh RPMB store
// in a scratch directory, with a registered RuntimeCacheTransport in front of
// it and variable calls both ways: Cached (reads answered from the copies)
// and Service (every request sent to the partition). For the tests and the
// benchmarks of the runtime cache.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>

#include "EfiStatus.h"
#include "RpmbStore.h"
#include "client/MmCommunicateClient.h"
#include "client/RuntimeCacheTransport.h"
#include "client/VariableClient.h"
#include "platform/HostPlatform.h"
#include "platform/InProcessTransport.h"
#include "platform/ProgramStart.h"
#include "platform/rpmb/RpmbEndpoint.h"
#include "tests/support/ScratchDirectory.h"

struct CachedPlatform {
  // Throws what the platform throws, and std::runtime_error when the boot
  // or the registration fails.
  CachedPlatform(const std::string &PartitionProgram, const std::string &Volume) {
    Platform::PlatformOptions Options;
    Options.PartitionProgram = Platform::PartitionProgramOr(PartitionProgram);
    Options.Volume = Volume;
    Host.emplace(Options);
    Host->Register(RPMB_SERVICE_ENDPOINT_ID,
                   std::make_shared<Platform::RpmbEndpoint>(
                       Platform::RpmbService::Settings{Scratch / "store", {}, nullptr}));
    if (Host->Boot().ReportCode != 0)
      throw std::runtime_error("the partition did not start");
    Below.emplace(*Host);
    Cache.emplace(*Below, Host->Layout().NsBuffer.Base);
    CachedRequests.emplace(*Cache);
    ServiceRequests.emplace(Cache->ServicePath());
    Cached.emplace(*CachedRequests);
    Service.emplace(*ServiceRequests);
    if (Cache->Register() != EFI_SUCCESS)
      throw std::runtime_error("the runtime cache was not registered");
  }

  ScratchDirectory Scratch{"runtime-cache"};
  std::optional<Platform::HostPlatform> Host;
  std::optional<Platform::InProcessTransport> Below;
  std::optional<MmClient::RuntimeCacheTransport> Cache;
  std::optional<MmClient::MmCommunicateClient> CachedRequests, ServiceRequests;
  std::optional<MmClient::VariableClient> Cached, Service;
};
