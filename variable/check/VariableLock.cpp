// Lock requests.
#include "variable/check/VariableLock.h"

#include "base/BaseMemory.h"
#include "base/Guid.h"
#include "base/PoolBuffer.h"
#include "variable/OstrelImage.h"

namespace Ostrel {

namespace {

constexpr UINTN LONGEST_NAME_READ = 0xFFFF;

// A lock of a variable as a policy engine takes it: the record's size, where
// the name starts, the vendor GUID, and the policy (a plain lock: all zero),
// then the name with its terminator.
struct VARIABLE_LOCK_POLICY {
  UINT16 Size;
  UINT16 NameOffset;
  EFI_GUID Namespace;
  UINT8 Policy[24];
};
static_assert(sizeof(VARIABLE_LOCK_POLICY) == VARIABLE_LOCK_POLICY_HEADER_SIZE);
static_assert(offsetof(VARIABLE_LOCK_POLICY, Namespace) == 4);

} // namespace

EFI_STATUS RequestVariableLock(const CHAR16 *VariableName, const EFI_GUID *VendorGuid) {
  UINTN Length = 0;
  while (Length < LONGEST_NAME_READ && VariableName[Length] != 0) {
    Length++;
  }
  const UINTN NameBytes = (Length + 1) * sizeof(CHAR16);
  const UINTN Size = VARIABLE_LOCK_POLICY_HEADER_SIZE + NameBytes;
  if (Size > VARIABLE_LOCK_POLICY_MAXIMUM_SIZE) {
    return EFI_BUFFER_TOO_SMALL;
  }
  PoolBuffer Record;
  if (EFI_ERROR(PoolBuffer::Allocate(gMmst, Size, &Record))) {
    return EFI_OUT_OF_RESOURCES;
  }
  VARIABLE_LOCK_POLICY Header = {};
  Header.Size = static_cast<UINT16>(Size);
  Header.NameOffset = static_cast<UINT16>(VARIABLE_LOCK_POLICY_HEADER_SIZE);
  CopyGuid(&Header.Namespace, VendorGuid);
  CopyMem(Record.Get(), &Header, sizeof(Header));
  UINT8 *Name = Record.Get<UINT8>() + VARIABLE_LOCK_POLICY_HEADER_SIZE;
  CopyMem(Name, VariableName, Length * sizeof(CHAR16));
  ZeroMem(Name + Length * sizeof(CHAR16), sizeof(CHAR16));
  // No engine takes the record; the owner frees it.
  return EFI_NOT_READY;
}

} // namespace Ostrel
