// A fuzz input read as the normal world's side of a boot: a sequence of
// requests to one service, boot events between them, and the tricks a
// hostile normal world plays with its buffer. Each step (FuzzInput's
// framing) is one of:
//   Message      the body as the message, its MessageLength its own size
//   LyingLength  a MessageLength of the body's first 4 bytes, then the rest
//   Relocated    the body as the message, but each aligned 32-bit word
//                whose upper half is a marker made an address the
//                partition gave out at this boot: 0xB0FF'xxxx the
//                normal-world buffer's plus xxxx (the runtime-cache
//                registration's pointers), 0xB1FF'xxxx the RPMB FVB's
//                base plus xxxx (the address a fault-tolerant write names)
//   AtOffset     the rest of the body sent from the offset its first 4
//                bytes give, wherever that leaves it in the buffer
//   BootEvent    one of the core's boot events (first byte: which)
//   Raw          a communicate header of any GUID: the first 16 bytes
// Kinds are taken modulo their count, so every byte is some step.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "EfiGuid.h"
#include "fuzz/support/FuzzInput.h"
#include "fuzz/support/PartitionSession.h"

enum class RequestStep : uint8_t {
  Message,
  LyingLength,
  Relocated,
  AtOffset,
  BootEvent,
  Raw,
  Count
};

// Every step at most; enough for any state a boot reaches.
inline constexpr size_t MaxRequestSteps = 64;

// Sends every step of Input to Service (or wherever the step says).
void ReplayRequests(PartitionSession &Session, const EFI_GUID &Service, FuzzInput &Input);

// Builders for the seeds: a step of Kind and the index of a boot event.
void AppendRequest(std::vector<uint8_t> &Input, RequestStep Kind, std::span<const uint8_t> Body);
inline constexpr uint32_t NormalWorldMarker = 0xB0FF'0000;
inline constexpr uint32_t FvbMarker = 0xB1FF'0000;
enum class BootEventIndex : uint8_t { ReadyToLock, EndOfDxe, ExitBootServices, ReadyToBoot };
