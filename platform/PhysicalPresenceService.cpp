/*
 * Reads the query id in word 3 and answers it from the flag set at construction; another id gets a
 * not-supported error. The trace text branches on the same word and flag.
 */
#include "platform/PhysicalPresenceService.h"

#include "PhysicalPresence.h"

namespace Platform {

ReplyWords PhysicalPresenceService::Serve(const RequestWords &Request, ServiceContext &) {
  if (Request[3] != PHYSICAL_PRESENCE_QUERY_ID)
    return FfaError(FFA_RET_NOT_SUPPORTED);
  return DirectResponse(Request,
                        UserPresent ? PHYSICAL_PRESENCE_PRESENT : PHYSICAL_PRESENCE_ABSENT);
}

std::string PhysicalPresenceService::Describe(const RequestWords &Request) const {
  if (Request[3] != PHYSICAL_PRESENCE_QUERY_ID)
    return "unknown query";
  return std::string("is a user present? (this run: ") + (UserPresent ? "yes" : "no") + ")";
}

} // namespace Platform
