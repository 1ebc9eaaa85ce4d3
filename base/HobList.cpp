#include "base/HobList.h"

#include "base/Guid.h"

VOID *LookupHobList(const EFI_MM_SYSTEM_TABLE *Mmst) {
  for (UINTN Index = 0; Index < Mmst->NumberOfTableEntries; Index++) {
    const EFI_CONFIGURATION_TABLE &Entry = Mmst->MmConfigurationTable[Index];
    if (CompareGuid(&Entry.VendorGuid, &EFI_HOB_LIST_GUID)) {
      return Entry.VendorTable;
    }
  }
  return nullptr;
}

EFI_HOB_GUID_TYPE *FindGuidHob(const EFI_GUID *Name, const VOID *Start) {
  auto *Hob = static_cast<const UINT8 *>(Start);
  while (true) {
    auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
        Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return nullptr;
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      auto *GuidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob);
      if (CompareGuid(&GuidHob->Name, Name)) {
        return const_cast<EFI_HOB_GUID_TYPE *>(GuidHob);
      }
    }
    Hob += Header->HobLength;
  }
}

EFI_STATUS GetGuidHobData(const VOID *HobList, const EFI_GUID *Name, VOID **Data) {
  if (HobList == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HOB_GUID_TYPE *Hob = FindGuidHob(Name, HobList);
  if (Hob == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Data = reinterpret_cast<UINT8 *>(Hob) + sizeof(EFI_HOB_GUID_TYPE);
  return EFI_SUCCESS;
}
