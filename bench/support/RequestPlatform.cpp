/*
 * Boots the partition on a store, fills it once and sets a copy aside, from which later boots can
 * start again. Restore is the way back to that copy, and Now tracks the phase the running
 * partition is in. Room sits on top: called before each run, it measures or counts the space used
 * and asks for a Restore before the store runs short.
 */
#include "bench/support/RequestPlatform.h"

#include <algorithm>
#include <stdexcept>

namespace Bench {

namespace {

// No handler is registered under this GUID.
constexpr EFI_GUID NO_HANDLER = {
    0x9C0E5B27, 0x41D3, 0x4E6A, {0x8B, 0x72, 0x3F, 0x15, 0xD6, 0x0A, 0xC9, 0x44}};

} // namespace

void Expect(EFI_STATUS Status, const std::string &What) {
  if (Status != EFI_SUCCESS)
    throw std::runtime_error("cannot " + What + " (status " + std::to_string(Status) + ")");
}

RequestPlatform::RequestPlatform(const Filling &Fill, const std::string &Volume)
    : Booted(PARTITION_PROGRAM, Volume, Scratch / "store-0") {
  Fill(Variables);
  std::filesystem::copy_file(Scratch / "store-0", Filled);
}

Operation RequestPlatform::Null() {
  return {.Run = [this] {
    static const uint8_t Payload[8] = {};
    // A request nobody handles is still well formed: report code 0.
    return Requests.Send(NO_HANDLER, Payload).ReportCode == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }};
}

// The file served now stays locked, so each boot takes the other of two
// copies.
void RequestPlatform::Restore(Phase In) {
  // The constructor serves store-0 with Generation at 0, so the first Restore takes store-1, the
  // second store-0.
  const std::filesystem::path Next = Scratch / ("store-" + std::to_string(++Generation % 2));
  std::filesystem::copy_file(Filled, Next, std::filesystem::copy_options::overwrite_existing);
  Booted.ServeStore(Next);
  Booted.Reboot();
  Now = Phase::Boot;
  if (In == Phase::Runtime)
    EnterRuntime();
}

void RequestPlatform::Reboot() {
  Booted.Reboot();
  Now = Phase::Boot;
}

// Does nothing in the right phase, keeping what was written since; a change of phase goes back to
// the filled store.
void RequestPlatform::Enter(Phase In) {
  if (Now != In)
    Restore(In);
}

// Now changes only after both signals succeed.
void RequestPlatform::EnterRuntime() {
  Expect(Variables.ReadyToBoot(), "signal ReadyToBoot");
  Expect(Variables.ExitBootServices(), "signal ExitBootServices");
  Now = Phase::Runtime;
}

Room::Room(RequestPlatform &On, uint32_t Of, RequestPlatform::Phase Phase, uint64_t StepBytes)
    : Platform(&On), Attributes(Of), In(Phase), Step(StepBytes) {
  // Has to come before Remaining, since entering the phase may replace the store being measured.
  Platform->Enter(In);
  Budget = Remaining() / 2;
}

uint64_t Room::Remaining() const {
  const MmClient::VariableClient::Space Space = Platform->Client().QueryVariableInfo(Attributes);
  Expect(Space.Status, "query the room left");
  return Space.RemainingVariableStorageSize;
}

void Room::Keep() {
  if (In == RequestPlatform::Phase::Boot) {
    // With a Budget of 1000 and a Step of 300, three runs use 900 and the fourth restores first.
    if (Used + Step > Budget) {
      Platform->Restore();
      Budget = Remaining() / 2;
      Used = 0;
    }
    Used += Step;
    return;
  }
  uint64_t Left = Remaining();
  // The drop since the previous call is what the run between took. The comparison keeps the
  // unsigned difference from wrapping when the room has grown.
  if (Last && *Last > Left)
    LargestStep = std::max(LargestStep, *Last - Left);
  // If the largest run took 100, the store is restored once less than 200 is left.
  if (Left < 2 * LargestStep) {
    Platform->Restore();
    Left = Remaining();
  }
  // Holds the room after any restore, so the next difference covers one run only.
  Last = Left;
}

} // namespace Bench
