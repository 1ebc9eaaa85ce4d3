/*
 * Carries a request and its reply through the same bytes of the shared buffer. Send checks the
 * size, writes header and payload at Offset, hands over to the transport and copies the answer out
 * before returning; Call adds an exception for a non-zero report code. No lock is taken here, so
 * sends at the same place must not overlap.
 */
#include "client/MmCommunicateClient.h"

#include <algorithm>
#include <cstring>

#include "MmCommunicate.h"

namespace MmClient {

std::string DescribeReportCode(int32_t ReportCode) {
  const char *Meaning;
  switch (ReportCode) {
  case 0:
    Meaning = "served";
    break;
  case -1:
    Meaning = "unsupported: the partition cannot serve requests";
    break;
  case -2:
    Meaning = "invalid parameter: the request is malformed or its header does not fit the "
              "normal-world buffer";
    break;
  case -3:
    Meaning = "access denied: the request does not lie inside the normal-world buffer";
    break;
  case -5:
    Meaning = "out of resources in the partition";
    break;
  case -7:
    Meaning = "not found";
    break;
  default:
    Meaning = "unknown report code";
    break;
  }
  return std::to_string(ReportCode) + " (" + Meaning + ")";
}

MmCommunicateClient::MmCommunicateClient(CommunicateTransport &Through, uint32_t At)
    : Transport(Through), Offset(At) {}

// The sum is taken in 64 bits so that a large Offset cannot wrap. With Needed at 100, a 164-byte
// buffer leaves 64 bytes, while buffers of 100 and 99 bytes both give 0.
uint32_t MmCommunicateClient::MaxPayloadFor(uint64_t BufferSize, uint32_t Offset) {
  const uint64_t Needed = uint64_t{Offset} + MM_COMMUNICATE_MINIMUM_SIZE + 1;
  return BufferSize < Needed ? 0 : static_cast<uint32_t>(BufferSize - Needed);
}

uint32_t MmCommunicateClient::MaxPayload() const {
  return MaxPayloadFor(Transport.Buffer().size(), Offset);
}

CommunicateReply MmCommunicateClient::Send(const EFI_GUID &HandlerGuid,
                                           std::span<const uint8_t> Payload) {
  std::span<uint8_t> Buffer = Transport.Buffer();
  const uint64_t Size = Buffer.size();
  // A maximum of 0 can also mean that not even the header fits, so the first test catches an empty
  // payload in that case. Both tests precede the first write.
  if (uint64_t{Offset} + MM_COMMUNICATE_MINIMUM_SIZE + 1 > Size || Payload.size() > MaxPayload())
    throw CommunicateError(CommunicateError::Kind::PayloadTooLarge, 0,
                           "a payload of " + std::to_string(Payload.size()) +
                               " bytes does not fit in the normal-world buffer (at most " +
                               std::to_string(MaxPayload()) + " bytes at offset " +
                               std::to_string(Offset) + " of " + std::to_string(Size) + ")");
  uint8_t *Request = Buffer.data() + Offset;
  const auto Length = static_cast<uint32_t>(Payload.size());
  std::memcpy(Request, &HandlerGuid, sizeof(HandlerGuid));
  std::memcpy(Request + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength), &Length,
              sizeof(Length));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!Payload.empty())
    std::memcpy(Request + MM_COMMUNICATE_HEADER_SIZE, Payload.data(), Payload.size());

  CommunicateReply Reply;
  Reply.ReportCode = Transport.Communicate(Offset);
  uint32_t Replied = 0;
  std::memcpy(&Replied, Request + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength),
              sizeof(Replied));
  // The length is now the partition's, so it is capped by what was sent: after a 16-byte request,
  // 4096 yields 16 bytes and 8 yields 8.
  const uint32_t Kept = std::min(Replied, Length);
  const uint8_t *Data = Request + MM_COMMUNICATE_HEADER_SIZE;
  Reply.Payload.assign(Data, Data + Kept);
  return Reply;
}

std::vector<uint8_t> MmCommunicateClient::Call(const EFI_GUID &HandlerGuid,
                                               std::span<const uint8_t> Payload) {
  CommunicateReply Reply = Send(HandlerGuid, Payload);
  if (Reply.ReportCode != 0)
    throw CommunicateError(CommunicateError::Kind::Refused, Reply.ReportCode,
                           "the partition refused the request: report code " +
                               DescribeReportCode(Reply.ReportCode));
  return std::move(Reply.Payload);
}

} // namespace MmClient
