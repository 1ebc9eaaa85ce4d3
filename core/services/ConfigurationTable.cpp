// The configuration table of the MM system table: GUID-named pointers that
// the core and the drivers publish (the HOB list first of all). The array
// lives in pool and grows by whole steps, so an append rarely allocates.
#include "base/BaseMemory.h"
#include "base/Guid.h"
#include "core/services/Allocator.h"
#include "core/services/CoreServices.h"

namespace Halvard {

namespace {

inline constexpr UINTN CONFIGURATION_TABLE_GROWTH = 16;
static_assert(CONFIGURATION_TABLE_GROWTH * sizeof(EFI_CONFIGURATION_TABLE) == 320);

// Entries the current pool block holds.
constinit UINTN ConfigurationTableCapacity = 0;

[[nodiscard]] EFI_STATUS GrowConfigurationTable() {
  UINTN NewCapacity = ConfigurationTableCapacity + CONFIGURATION_TABLE_GROWTH;
  VOID *Block = AllocatePool(NewCapacity * sizeof(EFI_CONFIGURATION_TABLE));
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_CONFIGURATION_TABLE *Old = gMmCoreMmst.MmConfigurationTable;
  if (Old != nullptr) {
    CopyMem(Block, Old, gMmCoreMmst.NumberOfTableEntries * sizeof(EFI_CONFIGURATION_TABLE));
    FreePool(Old);
  }
  gMmCoreMmst.MmConfigurationTable = static_cast<EFI_CONFIGURATION_TABLE *>(Block);
  ConfigurationTableCapacity = NewCapacity;
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS MmInstallConfigurationTable(const EFI_MM_SYSTEM_TABLE *, const EFI_GUID *Guid,
                                       VOID *Table, UINTN) {
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_CONFIGURATION_TABLE *Entries = gMmCoreMmst.MmConfigurationTable;
  UINTN Count = gMmCoreMmst.NumberOfTableEntries;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (!CompareGuid(&Entries[Index].VendorGuid, Guid)) {
      continue;
    }
    if (Table != nullptr) {
      Entries[Index].VendorTable = Table;
    } else {
      CopyMem(&Entries[Index], &Entries[Index + 1],
              (Count - Index - 1) * sizeof(EFI_CONFIGURATION_TABLE));
      gMmCoreMmst.NumberOfTableEntries = Count - 1;
    }
    return EFI_SUCCESS;
  }

  if (Table == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (Count == ConfigurationTableCapacity) {
    RETURN_IF_ERROR(GrowConfigurationTable());
  }
  EFI_CONFIGURATION_TABLE &Entry = gMmCoreMmst.MmConfigurationTable[Count];
  CopyGuid(&Entry.VendorGuid, Guid);
  Entry.VendorTable = Table;
  gMmCoreMmst.NumberOfTableEntries = Count + 1;
  return EFI_SUCCESS;
}

void InitializeConfigurationTables() {
  gMmCoreMmst.NumberOfTableEntries = 0;
  gMmCoreMmst.MmConfigurationTable = nullptr;
  ConfigurationTableCapacity = 0;
}

} // namespace Halvard
