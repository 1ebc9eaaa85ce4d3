#include "platform/front/Services.h"

namespace PlatformFront {

void RegisterServices(Platform::HostPlatform &, const FrontOptions &) {
  // No RPMB storage service yet: endpoint 4 is refused with an FF-A error,
  // and --store is accepted for the service that will keep the store there.
}

} // namespace PlatformFront
