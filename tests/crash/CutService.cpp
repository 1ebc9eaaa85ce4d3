#include "tests/crash/CutService.h"

#include "RpmbStore.h"
#include "tests/support/FileBytes.h"

namespace Crash {

CutService::CutService(std::filesystem::path Store) : StorePath(std::move(Store)) {
  Open({});
}

void CutService::Open(Platform::RpmbFaultPlan Faults) {
  // The store file is locked by the service that holds it: the old one goes first.
  Device.reset();
  Device = std::make_unique<Platform::RpmbEndpoint>(
      Platform::RpmbService::Settings{StorePath, std::move(Faults), &Requests});
}

void CutService::Load(const std::vector<uint8_t> &Image) {
  Device.reset();
  WriteFileBytes(StorePath, Image);
  Open({});
}

std::vector<uint8_t> CutService::Contents() const {
  return ReadFileBytes(StorePath);
}

void CutService::Arm(Decision Where) {
  Cut = std::move(Where);
  Lengths.clear();
  // A fresh device after a cut, answering again.
  Open({});
}

Platform::ReplyWords CutService::Serve(const Platform::RequestWords &Request,
                                       Platform::ServiceContext &Context) {
  if (Request[3] == RPMB_SERVICE_WRITE) {
    const uint32_t Length = Request[5];
    if (const std::optional<uint32_t> Frames = Cut ? Cut(Lengths.size(), Length) : std::nullopt) {
      // The same service, told to cut at its very next write.
      Requests << "crash: the power goes at write " << Lengths.size() + 1 << " of the segment ("
               << *Frames << " frames land)\n";
      Open({.CutAfterWrites = 0, .TornFrames = *Frames});
      Made = {Lengths.size(), *Frames};
      Cut = nullptr;
    }
    Lengths.push_back(Length);
  }
  return Device->Serve(Request, Context);
}

std::string CutService::Describe(const Platform::RequestWords &Request) const {
  return Device->Describe(Request);
}

} // namespace Crash
