// The seam for the services that stand behind FF-A endpoints other than the
// partition manager's own: the secure OS's RPMB storage service at endpoint 4,
// physical presence, and whatever a test puts there. The SPM substitute hands
// each direct request whose receiver id names an endpoint to the service
// registered for it, and sends back the four words the service answers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Ffa.h"

namespace Platform {

using RequestWords = std::array<uint32_t, 8>;
using ReplyWords = std::array<uint32_t, 4>;

// The receiver id of a direct request (bits 15..0 of w1).
constexpr uint16_t ReceiverOf(const RequestWords &Request) {
  return static_cast<uint16_t>(Request[1] & 0xFFFF);
}

// A direct response carrying Value in w3, from the endpoint the request went to.
constexpr ReplyWords DirectResponse(const RequestWords &Request, uint32_t Value) {
  // Sender and receiver swap places in the response.
  const uint32_t Endpoints = ((Request[1] & 0xFFFF) << 16) | (Request[1] >> 16);
  return {FFA_MSG_SEND_DIRECT_RESP, Endpoints, 0, Value};
}

constexpr ReplyWords FfaError(int32_t Code) {
  return {FFA_ERROR, 0, static_cast<uint32_t>(Code), 0};
}

// What a service may do beyond answering.
class ServiceContext {
public:
  virtual ~ServiceContext() = default;
  // The bytes of partition memory at [Address, Address + Length) as the
  // platform maps them, or nullopt when any of it lies outside partition
  // memory. A service must never reach partition memory any other way.
  virtual std::optional<std::span<uint8_t>> PartitionBytes(uint32_t Address, uint32_t Length) = 0;
  // Ends the partition as a reset would, right after this request: it gets no
  // answer, the process is killed, and the platform reports a power cut.
  virtual void CutPower() = 0;
};

class EndpointService {
public:
  virtual ~EndpointService() = default;
  // For traces and messages, e.g. "RPMB storage".
  virtual std::string Name() const = 0;
  // Answers one direct request whose receiver is this service's endpoint.
  virtual ReplyWords Serve(const RequestWords &Request, ServiceContext &Context) = 0;
  // What the request means, for the trace ("read 0xC000 bytes at 0 into 0x10A3F000").
  virtual std::string Describe(const RequestWords &) const { return {}; }
  // A fresh partition process is about to start (first boot or reboot).
  virtual void PartitionStarting() {}
};

} // namespace Platform
