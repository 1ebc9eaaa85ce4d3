// How a normal-world client reaches the partition: a buffer it shares with
// the partition, and one call that sends the communicate request at an
// offset in that buffer and returns the partition's report code. In this
// process the platform itself is the transport (platform/InProcessTransport); a daemon
// that serves clients over a Unix socket will hand them the buffer's memfd
// and carry the offsets and report codes.
#pragma once

#include <cstdint>
#include <span>

namespace MmClient {

class CommunicateTransport {
public:
  virtual ~CommunicateTransport() = default;
  // The normal-world buffer as mapped in this process.
  virtual std::span<uint8_t> Buffer() = 0;
  // Sends the request at Offset and waits for its report code. Throws
  // CommunicateError (PartitionUnavailable, or PowerCut when the run cut the
  // power) when the partition cannot serve it.
  virtual int32_t Communicate(uint32_t Offset) = 0;
};

} // namespace MmClient
