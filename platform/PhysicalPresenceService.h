// Physical presence (endpoint 5): answers whether a user is present from a
// setting fixed for the run, off unless the person running the platform asked
// for it. The partition can ask but never change it.
#pragma once

#include "platform/EndpointService.h"

namespace Platform {

class PhysicalPresenceService : public EndpointService {
public:
  explicit PhysicalPresenceService(bool Present) : UserPresent(Present) {}
  std::string Name() const override { return "physical presence"; }
  ReplyWords Serve(const RequestWords &Request, ServiceContext &Context) override;
  std::string Describe(const RequestWords &Request) const override;

private:
  const bool UserPresent;
};

} // namespace Platform
