#include "variable/auth/PlatformUserPresent.h"

#include "PhysicalPresence.h"
#include "base/BaseMemory.h"
#include "base/SupervisorCall.h"

namespace Ostrel {

namespace {

// The partition (endpoint 0) asks; the answer comes back with the two swapped.
constexpr UINT32 QUERY_ENDPOINTS = (0u << 16) | PHYSICAL_PRESENCE_ENDPOINT_ID;
constexpr UINT32 ANSWER_ENDPOINTS = (PHYSICAL_PRESENCE_ENDPOINT_ID << 16) | 0u;

} // namespace

BOOLEAN PlatformUserPresent() {
  SUPERVISOR_CALL_ARGS Args;
  ZeroMem(&Args, sizeof(Args));
  Args.W0 = FFA_MSG_SEND_DIRECT_REQ;
  Args.W1 = QUERY_ENDPOINTS;
  Args.W3 = PHYSICAL_PRESENCE_QUERY_ID;
  SupervisorCall(&Args);
  return Args.W0 == FFA_MSG_SEND_DIRECT_RESP && Args.W1 == ANSWER_ENDPOINTS &&
         Args.W3 == PHYSICAL_PRESENCE_PRESENT;
}

} // namespace Ostrel
