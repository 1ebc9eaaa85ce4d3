#include "core/services/CoreRequestEntry.h"

#include "MmCommunicate.h"
#include "core/services/CoreServices.h"
#include "core/services/CoreState.h"

namespace Halvard {

namespace {

// A buffer handed over through the core state record. Its address and size are
// read once, checked, and only those copies are used: whoever handed it over
// may still change the record's fields.
void ServeHandedOverBuffer(MM_CORE_STATE *State) {
  UINT64 Buffer = State->CommunicationBuffer;
  UINT64 Size = State->CommunicationSize;
  UINT64 Max = MaxBufferAddress;

  // The buffer must end at or below Max + 1, and must hold at least the header
  // (HeaderGuid and MessageLength) so that the payload size cannot wrap.
  bool Refused = Size > Max || Buffer > Max || (Size != 0 && Buffer > Max - Size + 1) ||
                 Size < MM_COMMUNICATE_HEADER_SIZE;
  if (Refused) {
    State->CommunicationBuffer = 0;
    State->CommunicationStatus = EFI_INVALID_PARAMETER;
    return;
  }

  UINTN PayloadSize = static_cast<UINTN>(Size - MM_COMMUNICATE_HEADER_SIZE);
  State->CommunicationSize = PayloadSize;
  EFI_STATUS Status = MmiManage(PointerAt<EFI_GUID>(Buffer), nullptr,
                                PointerAt(Buffer + MM_COMMUNICATE_HEADER_SIZE), &PayloadSize);
  State->CommunicationSize = static_cast<UINT64>(PayloadSize) + MM_COMMUNICATE_HEADER_SIZE;
  State->CommunicationBuffer = 0;
  State->CommunicationStatus = Status == EFI_SUCCESS ? EFI_SUCCESS : EFI_NOT_FOUND;
}

} // namespace

VOID CoreRequestEntry(const EFI_MM_ENTRY_CONTEXT *Context) {
  MM_CORE_STATE *State = gMmCoreState;
  if (Context == nullptr || State == nullptr) {
    return;
  }
  gMmCoreMmst.MmStartupThisAp = Context->MmStartupThisAp;
  gMmCoreMmst.CurrentlyExecutingCpu = Context->CurrentlyExecutingCpu;
  gMmCoreMmst.NumberOfCpus = Context->NumberOfCpus;
  gMmCoreMmst.CpuSaveStateSize = Context->CpuSaveStateSize;
  gMmCoreMmst.CpuSaveState = Context->CpuSaveState;

  State->InRequest = 1;
  if (State->CommunicationBuffer != 0) {
    ServeHandedOverBuffer(State);
  }
  // The root handlers report through the buffers they serve, not here.
  (void)MmiManage(nullptr, nullptr, nullptr, nullptr);
  State->InRequest = 0;
}

EFI_STATUS OnMmConfiguration(const EFI_GUID *, VOID *Interface, EFI_HANDLE) {
  MM_CORE_STATE *State = gMmCoreState;
  auto *Configuration = static_cast<EFI_MM_CONFIGURATION_PROTOCOL *>(Interface);
  if (State == nullptr || Configuration == nullptr || Configuration->RegisterMmEntry == nullptr) {
    return EFI_SUCCESS;
  }
  // Its status is the CPU driver's to report; a notification answers nobody.
  (void)Configuration->RegisterMmEntry(
      Configuration, reinterpret_cast<EFI_MM_ENTRY_POINT>(static_cast<UINTN>(State->EntryPoint)));
  State->EntryRegistered = 1;
  return EFI_SUCCESS;
}

} // namespace Halvard
