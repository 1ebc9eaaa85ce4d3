// A normal-world client of the partition: builds an EFI_MM_COMMUNICATE_HEADER
// request (the handler's GUID, the payload's length, the payload) at an offset
// in the normal-world buffer, sends it through the transport, and reads the
// reply the partition wrote back in place.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "EfiGuid.h"
#include "client/CommunicateError.h"
#include "client/CommunicateTransport.h"

namespace MmClient {

struct CommunicateReply {
  int32_t ReportCode = 0;
  // The reply payload: MessageLength bytes as the partition left it, never
  // more than the request's own payload (nothing beyond it is copied back).
  std::vector<uint8_t> Payload;
};

class MmCommunicateClient {
public:
  // Requests go at Offset in the transport's buffer.
  explicit MmCommunicateClient(CommunicateTransport &Transport, uint32_t Offset = 0);

  // The largest payload a request at this offset may carry: the header and
  // payload must end at least one byte before the buffer ends.
  uint32_t MaxPayload() const;
  // The same for a buffer of BufferSize bytes, before any request is made.
  static uint32_t MaxPayloadFor(uint64_t BufferSize, uint32_t Offset);

  // Sends one request. Returns the report code (0 for every well-formed
  // request; the handler's own result is in the payload) and the reply.
  // Throws CommunicateError PayloadTooLarge (nothing is sent),
  // PartitionUnavailable or PowerCut.
  CommunicateReply Send(const EFI_GUID &HandlerGuid, std::span<const uint8_t> Payload);

  // As Send, but a report code other than 0 throws CommunicateError Refused.
  std::vector<uint8_t> Call(const EFI_GUID &HandlerGuid, std::span<const uint8_t> Payload);

private:
  CommunicateTransport &Transport;
  uint32_t Offset;
};

} // namespace MmClient
