// The transport for a client in the platform's own process: requests go
// straight to the host platform.
#pragma once

#include "client/CommunicateError.h"
#include "client/CommunicateTransport.h"
#include "platform/HostPlatform.h"

namespace MmClient {

class InProcessTransport : public CommunicateTransport {
public:
  explicit InProcessTransport(Platform::HostPlatform &Platform) : Host(Platform) {}
  std::span<uint8_t> Buffer() override { return Host.NsBuffer(); }
  // Turns the platform's failures into CommunicateError (ErrorFor).
  int32_t Communicate(uint32_t Offset) override;

private:
  Platform::HostPlatform &Host;
};

// PowerCut for a power cut the run asked for, PartitionUnavailable for
// anything else the platform could not serve.
CommunicateError ErrorFor(const Platform::PlatformError &Error);

} // namespace MmClient
