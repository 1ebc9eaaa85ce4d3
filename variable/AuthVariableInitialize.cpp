// The authentication layer's initialisation, until the layer itself is built.
#include "variable/AuthServices.h"

namespace Ostrel {

// The authentication layer is not built yet: it reports itself switched off,
// so authenticated writes stay refused and start-up goes on without it.
EFI_STATUS AuthVariableInitialize(const AUTH_SERVICES *, AUTH_INITIALIZE_RESULT *Result) {
  *Result = {};
  return EFI_UNSUPPORTED;
}

} // namespace Ostrel
