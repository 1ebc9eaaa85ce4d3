// The partition manager as the partition sees it: answers each supervisor
// call of the partition. FFA_VERSION gets version 1.1; direct requests to
// endpoint 3 reach the memory-permission service; direct requests to other
// endpoints reach the service registered there; a direct response completes
// the partition's start-up or its current request. Everything else, and a
// request to an endpoint nobody serves, is refused with an FF-A error.
//
// It knows nothing of processes: the host platform feeds it the calls and
// carries its answers. It reads and writes partition memory only through the
// span it is given, which maps the partition's addresses from Layout.Memory.Base.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "platform/EndpointService.h"
#include "platform/MemoryPermissions.h"
#include "platform/PartitionLayout.h"
#include "platform/PartitionProtocol.h"

namespace Platform {

inline constexpr uint32_t SPM_VERSION = 0x00010001; // FF-A 1.1
inline constexpr uint16_t PERMISSION_ENDPOINT = 3;

struct CallAnswer {
  enum class Kind {
    Reply,     // send Words (and Apply) back and go on serving
    Completed, // the partition is idle: ReportCode is its answer; no reply now
    PowerCut,  // a service cut the power: the partition gets no answer
  };
  Kind What = Kind::Reply;
  ReplyWords Words{};
  Protocol::Protection Apply{0, 0, Protocol::Access::Unchanged};
  int32_t ReportCode = 0;
};

class SpmSubstitute {
public:
  // PartitionMemory holds Layout.Memory.Size bytes: the platform's view of
  // partition memory.
  SpmSubstitute(const PartitionLayout &Layout, std::span<uint8_t> PartitionMemory);

  // Serves Endpoint from now on. Endpoint 3 is the manager's own and cannot be
  // taken. A later registration for the same endpoint replaces the earlier one.
  void Register(uint16_t Endpoint, std::shared_ptr<EndpointService> Service);
  EndpointService *ServiceAt(uint16_t Endpoint) const;

  CallAnswer Answer(const RequestWords &Call);

  // What the words mean, for the trace: the function, the endpoint and the
  // service's own reading of a request.
  std::string DescribeCall(const RequestWords &Call) const;

  const PermissionTable &Permissions() const { return Table; }

private:
  class Context;
  CallAnswer ServePermissions(const RequestWords &Call);

  PartitionLayout Layout;
  std::span<uint8_t> Memory;
  PermissionTable Table;
  std::map<uint16_t, std::shared_ptr<EndpointService>> Services;
};

// The names of the FF-A function ids and payload words this system uses.
std::string FfaFunctionName(uint32_t Id);

} // namespace Platform
