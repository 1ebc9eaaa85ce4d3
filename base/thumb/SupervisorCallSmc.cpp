// The supervisor-call trap of an image with its own code: the eight words go
// to the partition manager in r0..r7 through an SMC, and r0..r3 come back,
// as on the target. Naked, so that r7 (Thumb's frame pointer) and the
// registers around the call are exactly what the conduit needs whatever the
// optimisation.
#include "SupervisorCallTrap.h"

extern "C" __attribute__((naked)) void SupervisorCallTrap(const UINT32 Request[8],
                                                          UINT32 Reply[4]) {
  __asm__ volatile(".arch_extension sec\n\t"
                   "push {r4-r7, lr}\n\t"
                   "push {r1}\n\t"
                   "mov r12, r0\n\t"
                   "ldm r12, {r0-r7}\n\t"
                   "smc #0\n\t"
                   "pop {r12}\n\t"
                   "stm r12, {r0-r3}\n\t"
                   "pop {r4-r7, pc}\n\t");
}
