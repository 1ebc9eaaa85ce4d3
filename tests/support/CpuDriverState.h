// Puts the CPU driver's globals back in their start state, as a freshly
// loaded image has them, so that one test's start-up does not leak into the
// next. Header only: suites that do not link Quillon never see it.
#pragma once

#include "cpu/CpuDriver.h"

inline void ResetCpuDriverState() {
  Quillon::gMmst = nullptr;
  Quillon::gHobList = nullptr;
  Quillon::NsBufferDescriptor = {};
  Quillon::ProcessorInfoCopy = nullptr;
  Quillon::PerCpuRequestCopy = nullptr;
  Quillon::PerCpuRequestCopyCount = 0;
  Quillon::CoreEntry = nullptr;
}
