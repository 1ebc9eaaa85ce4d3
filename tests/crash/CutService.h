// The RPMB storage service at endpoint 4 with the power cut wherever the
// harness decides, write by write: the real RpmbEndpoint over the store file,
// reopened with a cut at its first write when the decision falls on the write
// at hand, so that the cut (nothing of the write, or its first frames) is
// made by the service itself. Every request is logged, and the lengths of a
// segment's writes (from one Arm to the next) are kept for the cut points of
// the next run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/EndpointService.h"
#include "platform/rpmb/RpmbEndpoint.h"
#include "tests/support/PowerCuts.h"

namespace Crash {

class CutService : public Platform::EndpointService {
public:
  // Given the number of this segment's writes already answered and the
  // length of the one at hand, the frames of it that land when the power
  // goes there; none to let it through.
  using Decision = std::function<std::optional<uint32_t>(uint64_t Answered, uint32_t Length)>;

  explicit CutService(std::filesystem::path Store);

  // The store holds Image from now on (the device otherwise untouched).
  void Load(const std::vector<uint8_t> &Image);
  std::vector<uint8_t> Contents() const;
  // A new segment: its writes counted from 0, cut where Cut says.
  void Arm(Decision Cut);

  const std::vector<uint32_t> &SegmentWrites() const { return Lengths; }
  // The last cut made: the segment's writes answered before it, its frames that landed.
  PowerCutPoint LastCut() const { return Made; }
  std::string Log() const { return Requests.str(); }
  void ClearLog() { Requests.str({}); }

  std::string Name() const override { return "RPMB storage (cut by the crash harness)"; }
  Platform::ReplyWords Serve(const Platform::RequestWords &Request,
                             Platform::ServiceContext &Context) override;
  std::string Describe(const Platform::RequestWords &Request) const override;
  void PartitionStarting() override { Device->PartitionStarting(); }

private:
  void Open(Platform::RpmbFaultPlan Faults);

  std::filesystem::path StorePath;
  std::ostringstream Requests;
  std::unique_ptr<Platform::RpmbEndpoint> Device;
  Decision Cut;
  std::vector<uint32_t> Lengths;
  PowerCutPoint Made{0, 0};
};

} // namespace Crash
