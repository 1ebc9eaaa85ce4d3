#include "base/SupervisorCall.h"

#include "SupervisorCallTrap.h"

namespace {

// The reply words must not be taken before the call has completed in full:
// on the target, a non-shareable data barrier, then an instruction barrier.
inline void BarriersAfterCall() {
#if defined(__arm__)
  __asm__ volatile("dsb nsh" ::: "memory");
  __asm__ volatile("isb" ::: "memory");
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

} // namespace

void SupervisorCall(SUPERVISOR_CALL_ARGS *Args) {
  const UINT32 Request[8] = {Args->W0, Args->W1, Args->W2, Args->W3,
                             Args->W4, Args->W5, Args->W6, Args->W7};
  UINT32 Reply[4] = {};
  SupervisorCallTrap(Request, Reply);
  BarriersAfterCall();
  Args->W0 = Reply[0];
  Args->W1 = Reply[1];
  Args->W2 = Reply[2];
  Args->W3 = Reply[3];
}
