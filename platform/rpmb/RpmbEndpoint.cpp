/*
 * Carries a direct request's eight words to RpmbService and brings four words back, or passes a
 * power cut on to the context in place of a reply.
 */
#include "platform/rpmb/RpmbEndpoint.h"

#include <cstdio>

#include "HexText.h"
#include "RpmbStore.h"

namespace Platform {

ReplyWords RpmbEndpoint::Serve(const RequestWords &Request, ServiceContext &Context) {
  const SUPERVISOR_CALL_ARGS Words = {Request[0], Request[1], Request[2], Request[3],
                                      Request[4], Request[5], Request[6], Request[7]};
  const RpmbReply Reply =
      Service.HandleDirectRequest(Words, [&Context](uint32_t Address, uint32_t Length) {
        // An empty span cannot match a non-zero length, so the service refuses a buffer outside
        // partition memory.
        return Context.PartitionBytes(Address, Length).value_or(std::span<uint8_t>());
      });
  if (Reply.PowerCut) {
    Context.CutPower();
    return {};
  }
  return {Reply.Reply.W0, Reply.Reply.W1, Reply.Reply.W2, Reply.Reply.W3};
}

std::string RpmbEndpoint::Describe(const RequestWords &Request) const {
  using HostText::Hex;
  using HostText::Hex32;
  if (Request[3] == RPMB_SERVICE_READ) {
    return "read " + Hex(Request[5]) + " bytes at " + Hex(Request[6]) + " into " +
           Hex32(Request[4]);
  }
  if (Request[3] == RPMB_SERVICE_WRITE) {
    // The counter moves on only when the service handles the write, so this is the number of a
    // write still to be served.
    return "write #" + std::to_string(Service.Statistics().Writes + 1) + ": " + Hex(Request[5]) +
           " bytes at " + Hex(Request[6]) + " from " + Hex32(Request[4]);
  }
  return "unknown service " + Hex32(Request[3]);
}

} // namespace Platform
