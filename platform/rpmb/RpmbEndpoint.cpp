#include "platform/rpmb/RpmbEndpoint.h"

#include <cstdio>

#include "RpmbStore.h"

namespace Platform {

ReplyWords RpmbEndpoint::Serve(const RequestWords &Request, ServiceContext &Context) {
  const SUPERVISOR_CALL_ARGS Words = {Request[0], Request[1], Request[2], Request[3],
                                      Request[4], Request[5], Request[6], Request[7]};
  const RpmbReply Reply =
      Service.HandleDirectRequest(Words, [&Context](uint32_t Address, uint32_t Length) {
        return Context.PartitionBytes(Address, Length).value_or(std::span<uint8_t>());
      });
  if (Reply.PowerCut) {
    Context.CutPower();
    return {};
  }
  return {Reply.Reply.W0, Reply.Reply.W1, Reply.Reply.W2, Reply.Reply.W3};
}

std::string RpmbEndpoint::Describe(const RequestWords &Request) const {
  char Text[128];
  if (Request[3] == RPMB_SERVICE_READ) {
    std::snprintf(Text, sizeof(Text), "read 0x%X bytes at 0x%X into 0x%08X", Request[5], Request[6],
                  Request[4]);
  } else if (Request[3] == RPMB_SERVICE_WRITE) {
    std::snprintf(Text, sizeof(Text), "write #%llu: 0x%X bytes at 0x%X from 0x%08X",
                  static_cast<unsigned long long>(Service.Statistics().Writes + 1), Request[5],
                  Request[6], Request[4]);
  } else {
    std::snprintf(Text, sizeof(Text), "unknown service 0x%08X", Request[3]);
  }
  return Text;
}

} // namespace Platform
