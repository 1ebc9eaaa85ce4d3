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
  RETURN_IF_ERROR(DriverPrologue(MmSystemTable, ImageMmst));
  ImageHobList = LookupHobList(ImageMmst);
  return EFI_SUCCESS;
}

EFI_STATUS GetGuidHobBytes(const VOID *HobList, const EFI_GUID *Name, ByteView *Data) {
  VOID *Bytes = nullptr;
  RETURN_IF_ERROR(GetGuidHobData(HobList, Name, &Bytes));
  auto *Hob = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(static_cast<const UINT8 *>(Bytes) -
                                                          sizeof(EFI_HOB_GUID_TYPE));
  *Data = ByteView(Bytes, GuidHobDataSize(Hob));
  return EFI_SUCCESS;
}
