/*
 * Copies each message out of the shared buffer, so that a captured one survives when the client
 * builds the next in the same memory.
 */
#include "fuzz/support/CapturedMessages.h"

#include <algorithm>
#include <cstring>

#include "MmCommunicate.h"

int32_t CapturingTransport::Communicate(uint32_t Offset) {
  CapturedMessage Message{};
  uint32_t Length = 0;
  const uint8_t *At = Memory.data() + Offset;
  std::memcpy(&Message.Guid, At, sizeof(Message.Guid));
  std::memcpy(&Length, At + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength), sizeof(Length));
  const size_t Room = Memory.size() - Offset - MM_COMMUNICATE_HEADER_SIZE;
  const uint8_t *Payload = At + MM_COMMUNICATE_HEADER_SIZE;
  // A header length that runs past Memory is cut to the bytes there.
  Message.Payload.assign(Payload, Payload + std::min<size_t>(Length, Room));
  Messages.push_back(std::move(Message));
  return 0;
}
