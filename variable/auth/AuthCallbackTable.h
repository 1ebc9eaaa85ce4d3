// The core's callback table as the authentication layer keeps it: every read
// and write of a store goes through it (variable/service/AuthCallbacks.h).
#pragma once

#include "variable/service/AuthCallbacks.h"

namespace Ostrel {

// The core's table, kept by the layer's initialisation; NULL until then.
extern const AUTH_SERVICES *gAuthServices;

} // namespace Ostrel
