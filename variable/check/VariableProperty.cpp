// The property table of the variable checks: registered entries in
// registration order, then the six name patterns.
#include "variable/check/VariableProperty.h"
#include "VariableVendorGuids.h"
#include "base/BaseMemory.h"
#include "base/Guid.h"
#include "base/PoolBuffer.h"
#include "variable/check/VariableName.h"
#include "variable/store/VariableLookup.h"

namespace Ostrel {

constinit VAR_CHECK_STATE gVarCheck = {};

namespace {

struct WILDCARD_PATTERN {
  const CHAR16 *Pattern;
  const EFI_GUID *VendorGuid;
};

// In the order they are searched; gVarCheck.Wildcards holds their properties.
constexpr WILDCARD_PATTERN WILDCARD_PATTERNS[] = {
    {u"Boot####", &EFI_GLOBAL_VARIABLE},
    {u"Driver####", &EFI_GLOBAL_VARIABLE},
    {u"SysPrep####", &EFI_GLOBAL_VARIABLE},
    {u"Key####", &EFI_GLOBAL_VARIABLE},
    {u"PlatformRecovery####", &EFI_GLOBAL_VARIABLE},
    {u"HwErrRec####", &EFI_HARDWARE_ERROR_VARIABLE},
};
static_assert(sizeof(WILDCARD_PATTERNS) / sizeof(WILDCARD_PATTERNS[0]) ==
              VARIABLE_PROPERTY_WILDCARD_COUNT);

const CHAR16 *EntryName(const VARIABLE_PROPERTY_ENTRY *Entry) {
  return reinterpret_cast<const CHAR16 *>(Entry + 1);
}

bool IsNamed(const CHAR16 *VariableName) {
  return VariableName != nullptr && VariableName[0] != 0;
}

} // namespace

VARIABLE_PROPERTY *PropertyLookup(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                  BOOLEAN WildcardMatch) {
  const GROWABLE_ARRAY<VARIABLE_PROPERTY_ENTRY *> &Entries = gVarCheck.Properties;
  for (UINTN Index = 0; Index < Entries.Count; Index++) {
    VARIABLE_PROPERTY_ENTRY *Entry = Entries.Items[Index];
    if (CompareGuid(&Entry->VendorGuid, VendorGuid) &&
        SameVariableName(EntryName(Entry), VariableName)) {
      return &Entry->Property;
    }
  }
  for (UINTN Slot = 0; Slot < VARIABLE_PROPERTY_WILDCARD_COUNT; Slot++) {
    const WILDCARD_PATTERN &Wildcard = WILDCARD_PATTERNS[Slot];
    if (CompareGuid(Wildcard.VendorGuid, VendorGuid) &&
        ((WildcardMatch && MatchesNamePattern(VariableName, Wildcard.Pattern)) ||
         SameVariableName(VariableName, Wildcard.Pattern))) {
      return &gVarCheck.Wildcards[Slot];
    }
  }
  return nullptr;
}

EFI_STATUS VariablePropertySet(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                               const VARIABLE_PROPERTY *Property) {
  if (!IsNamed(VariableName) || VendorGuid == nullptr || Property == nullptr ||
      Property->Revision != VARIABLE_PROPERTY_REVISION) {
    return EFI_INVALID_PARAMETER;
  }
  if (gVarCheck.Locked) {
    return EFI_ACCESS_DENIED;
  }
  VARIABLE_PROPERTY *Existing = PropertyLookup(VariableName, VendorGuid, FALSE);
  if (Existing != nullptr) {
    *Existing = *Property;
    return EFI_SUCCESS;
  }

  const UINTN NameSize = VariableNameSize(VariableName);
  const UINTN EntrySize = sizeof(VARIABLE_PROPERTY_ENTRY) + NameSize;
  PoolBuffer Pool;
  if (EFI_ERROR(PoolBuffer::Allocate(gMmst, EntrySize, &Pool))) {
    return EFI_OUT_OF_RESOURCES;
  }
  ZeroMem(Pool.Get(), EntrySize);
  auto *Entry = Pool.Get<VARIABLE_PROPERTY_ENTRY>();
  CopyGuid(&Entry->VendorGuid, VendorGuid);
  Entry->Property = *Property;
  CopyMem(Entry + 1, VariableName, NameSize);
  RETURN_IF_ERROR(AppendItem(&gVarCheck.Properties, Entry));
  Pool.Release(); // the table owns the entry from now on
  return EFI_SUCCESS;
}

EFI_STATUS VariablePropertyGet(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                               VARIABLE_PROPERTY *Property) {
  if (!IsNamed(VariableName) || VendorGuid == nullptr || Property == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const VARIABLE_PROPERTY *Found = PropertyLookup(VariableName, VendorGuid, TRUE);
  if (Found == nullptr || Found->Revision != VARIABLE_PROPERTY_REVISION) {
    return EFI_NOT_FOUND;
  }
  *Property = *Found;
  return EFI_SUCCESS;
}

} // namespace Ostrel
