// The driver's own conduit to the partition manager: one supervisor call per
// RPMB request. The image carries its own copy, as it may use no code of the
// core.
#pragma once

#include "Ffa.h"

namespace Pellin {

// Makes the call with w0..w7 and blocks until the partition manager resumes the
// partition; then w0..w3 hold the reply and w4..w7 are unchanged.
void SupervisorCall(SUPERVISOR_CALL_ARGS *Args);

} // namespace Pellin
