// The RPMB service at its endpoint: what the SPM substitute calls for every
// direct request to endpoint 4. Partition memory is reached only through the
// context the substitute gives; a power cut is handed on to it.
#pragma once

#include <memory>

#include "platform/EndpointService.h"
#include "platform/rpmb/RpmbService.h"

namespace Platform {

class RpmbEndpoint : public EndpointService {
public:
  explicit RpmbEndpoint(RpmbService::Settings Options) : Service(std::move(Options)) {}

  std::string Name() const override { return "RPMB storage"; }
  ReplyWords Serve(const RequestWords &Request, ServiceContext &Context) override;
  std::string Describe(const RequestWords &Request) const override;
  // Each boot finds the device powered, as after a real reset.
  void PartitionStarting() override { Service.PowerOn(); }

  const RpmbService &Rpmb() const { return Service; }

private:
  RpmbService Service;
};

} // namespace Platform
