// The supervisor call instruction itself: the one host-specific piece of the
// partition's conduit to the partition manager.
//
// On the Arm target this is `SVC #0` with w0..w7 in r0..r7. On this host the
// program that links the partition supplies it: the partition program sends the
// words to the platform process and blocks for the reply; tests supply
// recording and scripted versions. It writes the reply's first four words.
#pragma once

#include "BaseTypes.h"

extern "C" void SupervisorCallTrap(const UINT32 Request[8], UINT32 Reply[4]);
