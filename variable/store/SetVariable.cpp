// SetVariable: the argument and size rules in their order, then the checks
// of the other layers, then the update.
#include "variable/store/SetVariable.h"
#include "VariableAttributes.h"
#include "VariableAuthentication.h"
#include "base/ScopeGuard.h"
#include "base/SpeculationBarrier.h"
#include "variable/check/LanguageSync.h"
#include "variable/check/MorLock.h"
#include "variable/check/VariableCheck.h"
#include "variable/service/AuthCallbacks.h"
#include "variable/service/StoreDamage.h"
#include "variable/store/UpdateVariable.h"
#include "variable/store/VariableLookup.h"

namespace Ostrel {

namespace {

// A time-based authenticated write starts with the time stamp of the write,
// then a certificate whose header begins with its length.
constexpr UINTN TIME_BASED_CERTIFICATE_OFFSET = offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo);
constexpr UINTN TIME_BASED_CERTIFICATE_LENGTH_OFFSET =
    offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo.Hdr.dwLength);
constexpr UINTN TIME_BASED_CERTIFICATE_HEADER_SIZE = sizeof(WIN_CERTIFICATE_UEFI_GUID);

// The size of the payload: the part of Data after any authentication descriptor.
[[nodiscard]] EFI_STATUS PayloadSizeOf(UINT32 Attributes, const VOID *Data, UINTN DataSize,
                                       UINTN *PayloadSize) {
  if (Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) {
    if (DataSize != COUNTER_BASED_DESCRIPTOR_SIZE) {
      return EFI_UNSUPPORTED;
    }
    *PayloadSize = 0;
    return EFI_SUCCESS;
  }
  if (Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) {
    UINT32 CertificateLength = 0;
    if (DataSize < sizeof(EFI_VARIABLE_AUTHENTICATION_2) ||
        EFI_ERROR(ByteView(Data, DataSize)
                      .Read32(TIME_BASED_CERTIFICATE_LENGTH_OFFSET, &CertificateLength)) ||
        CertificateLength > DataSize - TIME_BASED_CERTIFICATE_OFFSET ||
        CertificateLength < TIME_BASED_CERTIFICATE_HEADER_SIZE) {
      return EFI_SECURITY_VIOLATION;
    }
    SpeculationBarrier();
    *PayloadSize = DataSize - TIME_BASED_CERTIFICATE_OFFSET - CertificateLength;
    return EFI_SUCCESS;
  }
  *PayloadSize = DataSize;
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS SetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                       UINTN DataSize, VOID *Data) {
  // Whatever the write does, an enumeration searches afresh after it.
  ForgetEnumerationCursor();
  VARIABLE_SERVICE_STATE *State = gVariableState;
  if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataSize != 0 && Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Attributes & ~VARIABLE_ATTRIBUTES_VALID) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) &&
      (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return (Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) ? EFI_UNSUPPORTED
                                                                  : EFI_INVALID_PARAMETER;
  }
  if ((Attributes & VARIABLE_ATTRIBUTES_WITHOUT_AUTHENTICATED_WRITE) == EFI_VARIABLE_NON_VOLATILE) {
    return EFI_INVALID_PARAMETER;
  }
  if (Attributes & VARIABLE_ATTRIBUTES_AUTHENTICATION) {
    if (!State->AuthSupport) {
      return EFI_INVALID_PARAMETER;
    }
    if ((Attributes & VARIABLE_ATTRIBUTES_AUTHENTICATION) == VARIABLE_ATTRIBUTES_AUTHENTICATION) {
      return EFI_UNSUPPORTED;
    }
  } else if (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
    // No NV space is reserved for hardware error records.
    return EFI_INVALID_PARAMETER;
  }

  UINTN PayloadSize = 0;
  RETURN_IF_ERROR(PayloadSizeOf(Attributes, Data, DataSize, &PayloadSize));
  const UINTN NameSize = VariableNameSize(VariableName);
  UINTN NameAndPayload = 0;
  if (!CheckedAdd(PayloadSize, NameSize, &NameAndPayload)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 Limit = VariableSizeLimit(Attributes);
  const UINT32 HeaderSize = RecordHeaderSize();
  if (Limit < HeaderSize || NameAndPayload > Limit - HeaderSize) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 *Payload =
      Data == nullptr ? nullptr : static_cast<const UINT8 *>(Data) + (DataSize - PayloadSize);

  if (gRequestSource != VARIABLE_REQUEST_SOURCE_TRUSTED &&
      IsStoreHealthRecord(VariableName, VendorGuid)) {
    return EFI_WRITE_PROTECTED;
  }
  BOOLEAN Handled = FALSE;
  RETURN_IF_ERROR(MorCheck(VariableName, VendorGuid, Attributes, PayloadSize, Payload, &Handled));
  if (Handled) {
    return EFI_SUCCESS;
  }
  RETURN_IF_ERROR(
      SetVariableCheck(VariableName, VendorGuid, Attributes, PayloadSize, Payload, gRequestSource));

  // Another SetVariable in progress may have appended to the NV store.
  if (__atomic_add_fetch(&State->ReentrantCount, 1, __ATOMIC_SEQ_CST) > 1) {
    State->NvLastOffset =
        LastRecordOffset(PointerAt(State->NvStoreBase), NvStoreCapacity(), State->AuthFormat);
  }
  auto Leave =
      ScopeExit([State] { __atomic_sub_fetch(&State->ReentrantCount, 1, __ATOMIC_SEQ_CST); });

  VARIABLE_POSITION Position = {};
  if (!EFI_ERROR(FindVariable(VariableName, VendorGuid, &Position, RUNTIME_CHECK::IGNORED))) {
    VARIABLE_RECORD Stored;
    if (!CurrentRecord(Position, &Stored)) {
      return EFI_NOT_FOUND;
    }
    if ((Stored.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0 && gAtRuntime) {
      return EFI_WRITE_PROTECTED;
    }
    if (Attributes != 0 && (Attributes & ~EFI_VARIABLE_APPEND_WRITE) != Stored.Attributes) {
      return EFI_INVALID_PARAMETER;
    }
  }

  if (DataSize != 0) {
    BOOLEAN LanguageWritten = FALSE;
    RETURN_IF_ERROR(SyncLanguageVariables(VariableName, Data, DataSize, &LanguageWritten));
    if (LanguageWritten) {
      // That write may have reclaimed the store and moved this variable's record.
      Position = {};
      (void)FindVariable(VariableName, VendorGuid, &Position, RUNTIME_CHECK::IGNORED);
    }
  }

  if (State->AuthSupport) {
    return AuthProcessVariable(VariableName, VendorGuid, Data, DataSize, Attributes);
  }
  return UpdateVariable({.VariableName = VariableName,
                         .VendorGuid = VendorGuid,
                         .Data = Data,
                         .DataSize = DataSize,
                         .Attributes = Attributes},
                        &Position);
}

EFI_STATUS TrustedSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                              UINT32 Attributes, UINTN DataSize, VOID *Data) {
  gRequestSource = VARIABLE_REQUEST_SOURCE_TRUSTED;
  const EFI_STATUS Status = SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  gRequestSource = VARIABLE_REQUEST_SOURCE_UNTRUSTED;
  return Status;
}

} // namespace Ostrel
