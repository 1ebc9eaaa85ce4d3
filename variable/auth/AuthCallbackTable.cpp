#include "variable/auth/AuthCallbackTable.h"

namespace Ostrel {

// Set by the authentication layer's initialisation from the table the core
// hands it at start-up.
constinit const AUTH_SERVICES *gAuthServices = nullptr;

} // namespace Ostrel
