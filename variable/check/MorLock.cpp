// The memory overwrite request lock.
#include "variable/check/MorLock.h"

#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "base/BaseMemory.h"
#include "base/Guid.h"
#include "variable/check/VariableLock.h"
#include "variable/check/VariableName.h"
#include "variable/store/SetVariable.h"
#include "variable/store/VariableLookup.h"

namespace Ostrel {

constinit MOR_LOCK_STATE gMorLock = MOR_LOCK_AT_START;

namespace {

constexpr UINT32 MOR_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

bool IsVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, const CHAR16 *Name,
                const EFI_GUID *Guid) {
  return CompareGuid(VendorGuid, Guid) && SameVariableName(VariableName, Name);
}

// TRUE when the Length bytes are equal; the time taken does not depend on
// where they differ.
bool ConstantTimeEqual(const UINT8 *First, const UINT8 *Second, UINTN Length) {
  volatile UINT8 Difference = 0;
  for (UINTN Index = 0; Index < Length; Index++) {
    Difference = static_cast<UINT8>(Difference | (First[Index] ^ Second[Index]));
  }
  return Difference == 0;
}

void ForgetKey() {
  // Through a volatile pointer, so the clearing is never left out.
  volatile UINT8 *Key = gMorLock.Key;
  for (UINTN Index = 0; Index < MOR_LOCK_KEY_SIZE; Index++) {
    Key[Index] = 0;
  }
  gMorLock.KeyEmpty = TRUE;
}

[[nodiscard]] EFI_STATUS SetLockVariable(UINT8 Value) {
  gMorLock.LockPassThru = TRUE;
  const EFI_STATUS Status = SetVariable(MOR_LOCK_VARIABLE_NAME, &MOR_LOCK_VARIABLE_GUID,
                                        MOR_ATTRIBUTES, sizeof(Value), &Value);
  gMorLock.LockPassThru = FALSE;
  return Status;
}

[[nodiscard]] EFI_STATUS LockRequest(UINT32 Attributes, UINTN PayloadSize, const UINT8 *Payload,
                                     BOOLEAN *Handled) {
  if (Payload == nullptr) {
    return gMorLock.LockPassThru ? EFI_SUCCESS : EFI_WRITE_PROTECTED;
  }
  if (Attributes != MOR_ATTRIBUTES || (PayloadSize != 1 && PayloadSize != MOR_LOCK_KEY_SIZE)) {
    return EFI_INVALID_PARAMETER;
  }
  if (gMorLock.LockPassThru) {
    return EFI_SUCCESS; // the service's own write
  }
  if (!gMorLock.Locked && PayloadSize == 1) {
    if (Payload[0] == MOR_LOCK_DATA_UNLOCKED) {
      RETURN_IF_ERROR(SetLockVariable(MOR_LOCK_DATA_UNLOCKED));
    } else if (Payload[0] == MOR_LOCK_DATA_LOCKED_WITHOUT_KEY) {
      RETURN_IF_ERROR(SetLockVariable(MOR_LOCK_DATA_LOCKED_WITHOUT_KEY));
      gMorLock.Locked = TRUE;
    } else {
      return EFI_INVALID_PARAMETER;
    }
    *Handled = TRUE;
    return EFI_SUCCESS;
  }
  if (!gMorLock.Locked) {
    // The store learns only that a key is held, never the key.
    RETURN_IF_ERROR(SetLockVariable(MOR_LOCK_DATA_LOCKED_WITH_KEY));
    CopyMem(gMorLock.Key, Payload, MOR_LOCK_KEY_SIZE);
    gMorLock.KeyEmpty = FALSE;
    gMorLock.Locked = TRUE;
    *Handled = TRUE;
    return EFI_SUCCESS;
  }
  if (gMorLock.KeyEmpty || PayloadSize != MOR_LOCK_KEY_SIZE) {
    return EFI_ACCESS_DENIED;
  }
  if (!ConstantTimeEqual(Payload, gMorLock.Key, MOR_LOCK_KEY_SIZE)) {
    // One guess per boot: the lock stays until the next start.
    ForgetKey();
    return EFI_ACCESS_DENIED;
  }
  RETURN_IF_ERROR(SetLockVariable(MOR_LOCK_DATA_UNLOCKED));
  gMorLock.Locked = FALSE;
  ForgetKey();
  *Handled = TRUE;
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS MorCheck(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                    UINTN PayloadSize, const VOID *Payload, BOOLEAN *Handled) {
  *Handled = FALSE;
  const bool Lock =
      IsVariable(VariableName, VendorGuid, MOR_LOCK_VARIABLE_NAME, &MOR_LOCK_VARIABLE_GUID);
  if (!Lock &&
      !IsVariable(VariableName, VendorGuid, MOR_VARIABLE_NAME, &MEMORY_ONLY_RESET_CONTROL_GUID)) {
    return EFI_SUCCESS;
  }
  if (Attributes == 0 || PayloadSize == 0) {
    // While locked the request stands: only the service's own removal of it
    // passes. Every other deletion goes on to the ordinary rules.
    if (!Lock && gMorLock.Locked && !gMorLock.MorPassThru) {
      return EFI_ACCESS_DENIED;
    }
    return EFI_SUCCESS;
  }
  const auto *Bytes = static_cast<const UINT8 *>(Payload);
  if (Lock) {
    return LockRequest(Attributes, PayloadSize, Bytes, Handled);
  }
  if (Attributes != MOR_ATTRIBUTES || PayloadSize != 1 || Payload == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return gMorLock.Locked ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}

void MarkMorInitRequired() {
  gMorLock.InitRequired = TRUE;
}

void MorEndOfDxe() {
  if (!gMorLock.InitRequired) {
    return;
  }
  UINTN DataSize = 0;
  if (GetVariable(MOR_VARIABLE_NAME, &MEMORY_ONLY_RESET_CONTROL_GUID, nullptr, &DataSize,
                  nullptr) == EFI_BUFFER_TOO_SMALL) {
    gMorLock.MorPassThru = TRUE;
    (void)SetVariable(MOR_VARIABLE_NAME, &MEMORY_ONLY_RESET_CONTROL_GUID, 0, 0, nullptr);
    gMorLock.MorPassThru = FALSE;
  }
  // No policy engine holds a lock: the requests are built and dropped.
  (void)RequestVariableLock(MOR_VARIABLE_NAME, &MEMORY_ONLY_RESET_CONTROL_GUID);
  gMorLock.LockPassThru = TRUE;
  (void)SetVariable(MOR_LOCK_VARIABLE_NAME, &MOR_LOCK_VARIABLE_GUID, 0, 0, nullptr);
  gMorLock.LockPassThru = FALSE;
  (void)RequestVariableLock(MOR_LOCK_VARIABLE_NAME, &MOR_LOCK_VARIABLE_GUID);
}

} // namespace Ostrel
