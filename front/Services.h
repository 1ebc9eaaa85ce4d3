// The services a run puts behind the partition manager's endpoints for a
// run, from its options. Physical presence is the platform's own (from
// --user-present); the secure OS's RPMB storage service joins here.
#pragma once

#include <memory>

#include "front/RunOptions.h"
#include "platform/HostPlatform.h"
#include "platform/rpmb/RpmbEndpoint.h"

namespace Front {

// Returns the RPMB service, for its statistics at exit. Throws
// Host::Error when the store file cannot be used.
std::shared_ptr<Platform::RpmbEndpoint> RegisterServices(Platform::HostPlatform &Host,
                                                         const RunOptions &Options);

} // namespace Front
