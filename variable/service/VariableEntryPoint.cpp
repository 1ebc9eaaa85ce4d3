// The image entry: stage one of the start-up, the MM interfaces and the
// notifications that bring stage two and the end of DXE.
#include "variable/service/VariableEntryPoint.h"
#include "FtwProtocol.h"
#include "MmConfiguration.h"
#include "MmVariableProtocol.h"
#include "VarCheckProtocol.h"
#include "base/BaseMemory.h"
#include "base/DriverStartup.h"
#include "variable/OstrelImage.h"
#include "variable/check/UefiDefinedVariables.h"
#include "variable/check/VariableCheck.h"
#include "variable/check/VariableProperty.h"
#include "variable/crypto/CryptoServices.h"
#include "variable/service/BootPhases.h"
#include "variable/service/StartupStores.h"
#include "variable/service/VariableMmiHandler.h"
#include "variable/service/WriteService.h"
#include "variable/store/SetVariable.h"
#include "variable/store/SpaceQuery.h"
#include "variable/store/VariableLookup.h"

namespace Ostrel {

namespace {

EFI_GUID *Guid(const EFI_GUID &Name) {
  return const_cast<EFI_GUID *>(&Name);
}

// The MM variable protocol's members: without the service state they refuse,
// with the reason, what they cannot serve.
EFI_STATUS MmGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                         UINTN *DataSize, VOID *Data) {
  if (gVariableState == nullptr) {
    return gUnavailableStatus;
  }
  return GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS MmGetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName,
                                 EFI_GUID *VendorGuid) {
  if (gVariableState == nullptr) {
    return gUnavailableStatus;
  }
  return GetNextVariableName(VariableNameSize, VariableName, VendorGuid);
}

EFI_STATUS MmSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                         UINTN DataSize, VOID *Data) {
  if (gVariableState == nullptr) {
    return gUnavailableStatus;
  }
  return TrustedSetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS MmQueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                               UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) {
  if (gVariableState == nullptr) {
    return gUnavailableStatus;
  }
  return QueryVariableInfo(Attributes, MaximumVariableStorageSize, RemainingVariableStorageSize,
                           MaximumVariableSize);
}

constinit EFI_MM_VARIABLE_PROTOCOL gMmVariableProtocol = {MmGetVariable, MmGetNextVariableName,
                                                          MmSetVariable, MmQueryVariableInfo};

constinit VAR_CHECK_PROTOCOL gVarCheckProtocol = {RegisterSetVariableCheckHandler,
                                                  VariablePropertySet, VariablePropertyGet};

// The RPMB FVB's interface and its mirror, the NV region. The address is read
// only through an interface that was found.
[[nodiscard]] EFI_STATUS LocateNvRegion(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL **Fvb) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gMmst->MmLocateProtocol(Guid(MM_FVB_PROTOCOL_GUID), nullptr, &Interface)) ||
      Interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  CopyMem(&gNvBase, static_cast<const UINT8 *>(Interface) + FVB_MEM_BASE_ADDRESS_OFFSET,
          sizeof(gNvBase));
  *Fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *>(Interface);
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS CreateState() {
  VOID *State = nullptr;
  if (EFI_ERROR(
          gMmst->MmAllocatePool(EfiRuntimeServicesData, sizeof(VARIABLE_SERVICE_STATE), &State))) {
    return EFI_OUT_OF_RESOURCES;
  }
  ZeroMem(State, sizeof(VARIABLE_SERVICE_STATE));
  gVariableState = static_cast<VARIABLE_SERVICE_STATE *>(State);
  return EFI_SUCCESS;
}

// The stores in their order; the first failure releases everything.
void SetUpStores(EFI_STATUS Ready) {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = nullptr;
  EFI_STATUS Status = Ready;
  if (!EFI_ERROR(Status)) {
    Status = LocateNvRegion(&Fvb);
  }
  if (!EFI_ERROR(Status)) {
    Status = CreateState();
  }
  if (!EFI_ERROR(Status)) {
    Status = SetUpNvStore(Fvb);
  }
  if (!EFI_ERROR(Status)) {
    Status = SetUpHobStore();
  }
  if (!EFI_ERROR(Status)) {
    Status = SetUpVolatileStore();
  }
  if (EFI_ERROR(Status)) {
    ReleaseService(Status);
  } else {
    gUnavailableStatus = EFI_SUCCESS;
  }
}

} // namespace

EFI_STATUS VariableEntryPoint(EFI_HANDLE, EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  RETURN_IF_ERROR(DriverPrologue(MmSystemTable, gMmst, gHobList));
  // OpenSSL takes its memory from MM pool before anything can call it. When
  // it cannot, no store is set up: the service stays closed rather than run
  // without its crypto.
  const EFI_STATUS Crypto = CryptoInitialize();

  // Without pool for them the variables go unchecked; start-up goes on.
  (void)RegisterUefiDefinedChecks();
  SetUpStores(Crypto);

  // Installed, and the handler registered, whether or not the stores are
  // there: a request then learns why it cannot be served. A failure leaves
  // the other interfaces working.
  EFI_HANDLE Handle = nullptr;
  if (!EFI_ERROR(gMmst->MmInstallProtocolInterface(&Handle, Guid(MM_VARIABLE_PROTOCOL_GUID),
                                                   EFI_NATIVE_INTERFACE, &gMmVariableProtocol))) {
    (void)gMmst->MmInstallProtocolInterface(&Handle, Guid(VAR_CHECK_PROTOCOL_GUID),
                                            EFI_NATIVE_INTERFACE, &gVarCheckProtocol);
  }
  // Without its buffer the handler refuses every request.
  (void)RegisterVariableMmiHandler();

  VOID *Registration = nullptr;
  (void)gMmst->MmRegisterProtocolNotify(&EFI_MM_END_OF_DXE_PROTOCOL_GUID, EndOfDxeNotify,
                                        &Registration);
  (void)gMmst->MmRegisterProtocolNotify(&MM_FTW_PROTOCOL_GUID, FtwReadyNotify, &Registration);
  // Stage two now if the write service is up already; else when it comes.
  (void)FtwReadyNotify(nullptr, nullptr, nullptr);
  return EFI_SUCCESS;
}

} // namespace Ostrel
