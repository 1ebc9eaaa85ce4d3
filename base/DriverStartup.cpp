/*
 * Gets a driver image its table and HOB list pointers, then reads GUID HOBs from that list within
 * their bounds.
 */
#include "base/DriverStartup.h"

#include "base/HobList.h"

EFI_STATUS DriverPrologue(EFI_MM_SYSTEM_TABLE *MmSystemTable, EFI_MM_SYSTEM_TABLE *&ImageMmst) {
  // An older core lays its table out differently: touch nothing of ours.
  if (MmSystemTable->Hdr.Revision < MM_REQUIRED_REVISION) {
    return EFI_INCOMPATIBLE_VERSION;
  }
  ImageMmst = MmSystemTable;
  return EFI_SUCCESS;
}

EFI_STATUS DriverPrologue(EFI_MM_SYSTEM_TABLE *MmSystemTable, EFI_MM_SYSTEM_TABLE *&ImageMmst,
                          VOID *&ImageHobList) {
  // Must come first: the lookup reads the table's fields, which only an accepted revision lays out
  // as expected.
  RETURN_IF_ERROR(DriverPrologue(MmSystemTable, ImageMmst));
  ImageHobList = LookupHobList(ImageMmst);
  return EFI_SUCCESS;
}

EFI_STATUS GetGuidHobBytes(const VOID *HobList, const EFI_GUID *Name, ByteView *Data) {
  if (HobList == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A corrupt list also ends up as EFI_NOT_FOUND here.
  if (EFI_ERROR(FindGuidHobData(HobListFrom(HobList), Name, Data))) {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}
