#include "front/Services.h"

#include <iostream>

#include "RpmbStore.h"

namespace Front {

std::shared_ptr<Platform::RpmbEndpoint> RegisterServices(Platform::HostPlatform &Host,
                                                         const RunOptions &Options) {
  auto Rpmb = std::make_shared<Platform::RpmbEndpoint>(
      Platform::RpmbService::Settings{Options.Rpmb.StorePath, Options.Rpmb.Faults,
                                      Options.Rpmb.LogRequests ? &std::cerr : nullptr});
  Host.Register(RPMB_SERVICE_ENDPOINT_ID, Rpmb);
  return Rpmb;
}

} // namespace Front
