// Whether a user is physically present, as only the platform can tell: the
// partition asks the platform's physical-presence endpoint on every call and
// keeps no answer. Nothing in the partition sets or assumes it.
#pragma once

#include "BaseTypes.h"

namespace Ostrel {

// TRUE only when the physical-presence endpoint answers the query with a
// direct response that says a user is present. Any other answer (an FF-A
// error, a response from another endpoint, any other value) is FALSE.
BOOLEAN PlatformUserPresent();

} // namespace Ostrel
