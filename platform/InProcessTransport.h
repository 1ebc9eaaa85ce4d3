// The transport for a normal-world client in the platform's own process:
// requests go straight to the host platform, and its failures become the
// client's errors.
#pragma once

#include "client/CommunicateError.h"
#include "client/CommunicateTransport.h"
#include "platform/HostPlatform.h"

namespace Platform {

class InProcessTransport : public MmClient::CommunicateTransport {
public:
  explicit InProcessTransport(HostPlatform &Platform) : Host(Platform) {}
  std::span<uint8_t> Buffer() override { return Host.NsBuffer(); }
  // Turns the platform's failures into CommunicateError (ErrorFor).
  int32_t Communicate(uint32_t Offset) override;

private:
  HostPlatform &Host;
};

// PowerCut for a power cut the run asked for, PartitionUnavailable for
// anything else the platform could not serve.
MmClient::CommunicateError ErrorFor(const Host::Error &Error);

} // namespace Platform
