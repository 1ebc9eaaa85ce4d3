// The mount's variables from a partition booted by this process: each call
// one request to the variable service through the platform in this process.
#pragma once

#include <optional>

#include "client/MmCommunicateClient.h"
#include "client/VariableClient.h"
#include "platform/HostPlatform.h"
#include "platform/InProcessTransport.h"
#include "varctl/mount/VariableSource.h"

namespace VarctlMount {

class BootSource : public VariableSource {
public:
  explicit BootSource(Platform::HostPlatform &Host);

  Read Get(const VariableKey &Key) override;
  EFI_STATUS Set(const VariableKey &Key, uint32_t Attributes,
                 std::span<const uint8_t> Data) override;
  Listing List() override;
  Space Query() override;
  std::optional<size_t> DataLimit(size_t NameSize) override;
  bool Alive() override;
  std::string Origin() const override { return "the partition"; }

private:
  Platform::HostPlatform &Host;
  Platform::InProcessTransport Transport;
  MmClient::MmCommunicateClient Communicate;
  MmClient::VariableClient Variables;
  std::optional<size_t> Payload; // the most the service takes, asked once
};

} // namespace VarctlMount
