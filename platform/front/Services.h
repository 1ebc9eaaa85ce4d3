// The services the front puts behind the partition manager's endpoints for a
// run, from its options. Physical presence is the platform's own (from
// --user-present); the secure OS's RPMB storage service joins here.
#pragma once

#include "platform/HostPlatform.h"
#include "platform/front/FrontOptions.h"

namespace PlatformFront {

void RegisterServices(Platform::HostPlatform &Host, const FrontOptions &Options);

} // namespace PlatformFront
