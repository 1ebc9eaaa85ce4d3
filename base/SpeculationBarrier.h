// A barrier that keeps the processor from running ahead of a bounds check
// with the unchecked value: the data and instruction synchronisation barriers
// on Arm, their counterpart on the x86 host build. Every image that serves the
// normal world's requests puts it between its size checks and the reads they
// guard.
#pragma once

inline void SpeculationBarrier() {
#if defined(__arm__) || defined(__aarch64__)
  __asm__ volatile("dsb sy\n\tisb" ::: "memory");
#elif defined(__i386__) || defined(__x86_64__)
  __asm__ volatile("lfence" ::: "memory");
#else
#error "no speculation barrier for this processor"
#endif
}
