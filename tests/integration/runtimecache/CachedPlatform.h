// The real partition program booted by a host platform on a fresh RPMB store
// in a scratch directory, with a registered RuntimeCacheTransport in front of
// it and variable calls both ways: Cached (reads answered from the copies)
// and Service (every request sent to the partition). For the tests and the
// benchmarks of the runtime cache.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "EfiStatus.h"
#include "client/MmCommunicateClient.h"
#include "client/RuntimeCacheTransport.h"
#include "client/VariableClient.h"
#include "tests/support/BootedPlatform.h"
#include "tests/support/ScratchDirectory.h"

struct CachedPlatform {
  // Throws what the platform throws, and std::runtime_error when the boot
  // or the registration fails.
  CachedPlatform(const std::string &PartitionProgram, const std::string &Volume)
      : Booted(PartitionProgram, Volume, Scratch / "store") {
    Cache.emplace(*Booted.Transport, Booted.Host->Layout().NsBuffer.Base);
    CachedRequests.emplace(*Cache);
    ServiceRequests.emplace(Cache->ServicePath());
    Cached.emplace(*CachedRequests);
    Service.emplace(*ServiceRequests);
    if (Cache->Register() != EFI_SUCCESS)
      throw std::runtime_error("the runtime cache was not registered");
  }

  ScratchDirectory Scratch{"runtime-cache"};
  BootedPlatform Booted;
  std::optional<MmClient::RuntimeCacheTransport> Cache;
  std::optional<MmClient::MmCommunicateClient> CachedRequests, ServiceRequests;
  std::optional<MmClient::VariableClient> Cached, Service;
};
