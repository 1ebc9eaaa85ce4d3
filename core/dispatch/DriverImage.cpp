/*
 * Loads a driver's PE32 image from its file section into newly allocated pages and notes the entry
 * point and pages in the record, which changes only on success.
 */
#include "core/dispatch/DriverImage.h"

#include "core/loader/ImageLoadRecord.h"
#include "core/services/CoreServices.h"

namespace Halvard {

EFI_STATUS LoadDriverImage(MM_DRIVER_RECORD *Driver) {
  IMAGE_MEMORY_SOURCE Source = {Driver->Pe32Data, Driver->Pe32DataLength};
  IMAGE_LOAD_RECORD Image = {};
  Image.ReadImage = ReadFromMemory;
  Image.ReadHandle = &Source;
  RETURN_IF_ERROR(GetImageInfo(&Image));

  // Room for the image at any alignment its sections ask for.
  const UINT64 Bytes = Image.ImageSize + Image.SectionAlignment;
  const UINT64 Pages = (Bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
  // The limit, 4 GiB in 4 KiB pages, also keeps the count within the record's UINT32.
  if (Pages == 0 || Pages > 0x100000) {
    return EFI_OUT_OF_RESOURCES;
  }
  // On input the highest address allowed, on return the address allocated.
  EFI_PHYSICAL_ADDRESS Memory = 0xFFFFFFFFu;
  RETURN_IF_ERROR(gMmst->MmAllocatePages(AllocateMaxAddress, EfiRuntimeServicesCode,
                                         static_cast<UINTN>(Pages), &Memory));
  // Zero would divide by zero below. With alignment 0x10000, Memory 0x80001000 rounds up to
  // 0x80010000.
  const UINT64 Alignment = Image.SectionAlignment != 0 ? Image.SectionAlignment : 1;
  Image.LoadAddress = (Memory + Alignment - 1) / Alignment * Alignment;
  Image.FixupLog = nullptr;

  EFI_STATUS Status = LoadImageSections(&Image);
  if (EFI_ERROR(Status)) {
    (void)gMmst->MmFreePages(Memory, static_cast<UINTN>(Pages)); // the load's status counts
    return Status;
  }
  Driver->EntryPoint = Image.EntryPoint;
  // The allocation's base, not the aligned load address, because RunDispatcher frees the pages by
  // it.
  Driver->ImageBuffer = Memory;
  Driver->NumberOfPages = static_cast<UINT32>(Pages);
  return EFI_SUCCESS;
}

} // namespace Halvard
