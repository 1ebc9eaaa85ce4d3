// The conduit to the partition manager that every image carries: one
// supervisor call per message, w0..w7 out and w0..w3 back. The core uses it
// for its version check, page permissions and request loop; the RPMB driver
// for its messages to the secure OS.
#pragma once

#include "Ffa.h"

// Makes the call with w0..w7 and blocks until the partition manager resumes
// the partition; then w0..w3 hold the reply and w4..w7 are unchanged.
void SupervisorCall(SUPERVISOR_CALL_ARGS *Args);
