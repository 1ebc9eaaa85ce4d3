// The real partition program booted by the host platform on a file-backed
// store that the benchmark fills first, with the normal world's clients in
// front of it; and the null request every figure is compared with: a
// communicate request for a GUID no handler is registered for, which costs
// the whole round trip and none of a service's work.
//
// A benchmark that writes keeps the room of the store between runs, untimed
// (Room), and when it runs short boots a fresh partition on a copy of the
// store as it was once filled: the store never grows past its space and no
// timed request hides a reclaim. One per process at a time, as the platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "EfiGuid.h"
#include "EfiStatus.h"
#include "bench/support/Interleaved.h"
#include "client/MmCommunicateClient.h"
#include "client/VariableClient.h"
#include "tests/support/BootedPlatform.h"
#include "tests/support/ScratchDirectory.h"

namespace Bench {

inline constexpr EFI_GUID VENDOR = {
    0x2D8E61C4, 0x95B7, 0x4F0A, {0xB3, 0x4C, 0x61, 0x0E, 0x7A, 0xD2, 0x58, 0x93}};

// Throws std::runtime_error "cannot What" unless Status is EFI_SUCCESS.
void Expect(EFI_STATUS Status, const std::string &What);

class RequestPlatform {
public:
  enum class Phase { Boot, Runtime };
  using Filling = std::function<void(MmClient::VariableClient &)>;

  // Boots on a blank store (formatted by this boot), runs Fill at boot time
  // and keeps the store as it is then for every later Restore.
  explicit RequestPlatform(const Filling &Fill, const std::string &Volume = PARTITION_VOLUME);

  MmClient::MmCommunicateClient &Communicate() { return Requests; }
  MmClient::VariableClient &Client() { return Variables; }
  const Platform::RpmbStatistics &Counts() const { return Booted.RpmbCounts(); }
  RpmbReader Reader() {
    return [this] { return Counts(); };
  }
  Platform::HostPlatform &Host() { return *Booted.Host; }
  const std::filesystem::path &FilledStore() const { return Filled; }

  // The null request as an operation.
  Operation Null();

  // A fresh partition in phase In on the store as it was once filled.
  void Restore(Phase In);
  // A fresh partition at boot time on the store as the last one left it.
  void Reboot();
  void Restore() { Restore(Now); }
  void Enter(Phase In);

private:
  void EnterRuntime();

  ScratchDirectory Scratch{"bench-requests"};
  std::filesystem::path Filled = Scratch / "filled";
  BootedPlatform Booted;
  MmClient::MmCommunicateClient Requests{*Booted.Transport};
  MmClient::VariableClient Variables{Requests};
  Phase Now = Phase::Boot;
  unsigned Generation = 0;
};

// The room left in the store of records of Attributes, kept before each run.
//
// At run time every record takes room in what QueryVariableInfo reports,
// deleted ones too, until the next boot: the store is restored when less
// than twice the most a run has taken is left.
//
// Before run time a deleted record still fills the store but no longer counts
// in that report, so there the room is kept by count instead: Step bytes a
// run, restored once they would pass half of the room reported after the
// last restore.
class Room {
public:
  static Room AtRuntime(RequestPlatform &On, uint32_t Of) {
    return Room(On, Of, RequestPlatform::Phase::Runtime, 0);
  }
  static Room AtBootTime(RequestPlatform &On, uint32_t Of, uint64_t Step) {
    return Room(On, Of, RequestPlatform::Phase::Boot, Step);
  }
  void Keep();

private:
  Room(RequestPlatform &On, uint32_t Of, RequestPlatform::Phase Phase, uint64_t StepBytes);
  uint64_t Remaining() const;

  RequestPlatform *Platform;
  uint32_t Attributes;
  RequestPlatform::Phase In;
  uint64_t Step;
  uint64_t Budget = 0, Used = 0;
  std::optional<uint64_t> Last;
  uint64_t LargestStep = 0;
};

} // namespace Bench
