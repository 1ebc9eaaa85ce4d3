// The conduit itself: the words go out through the trap, only the first four
// come back, and the barriers keep every access of the reply after the call.
#include "core/entry/SupervisorCall.h"

#include <atomic>

#include "SupervisorCallTrap.h"

namespace Halvard {

void SupervisorCall(SUPERVISOR_CALL_ARGS *Args) {
  const UINT32 Request[8] = {Args->W0, Args->W1, Args->W2, Args->W3,
                             Args->W4, Args->W5, Args->W6, Args->W7};
  UINT32 Reply[4] = {0, 0, 0, 0};
  SupervisorCallTrap(Request, Reply);
  // Stands for the data and instruction synchronisation barriers that follow
  // the supervisor call on the target.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  Args->W0 = Reply[0];
  Args->W1 = Reply[1];
  Args->W2 = Reply[2];
  Args->W3 = Reply[3];
}

} // namespace Halvard
