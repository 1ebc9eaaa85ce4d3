#include "core/entry/CoreImage.h"

#include "ImageBinding.h"
#include "PiFirmwareVolume.h"
#include "base/BaseMemory.h"
#include "core/dispatch/FirmwareVolumeWalk.h"
#include "core/loader/ImageLoadRecord.h"
#include "core/loader/PagePermissions.h"

namespace Halvard {

namespace {

// The core's own image: the PE32 (or else TE) section of the volume's first
// security-core file.
[[nodiscard]] EFI_STATUS LocateCoreImage(const PARTITION_BOOT_INFO &Info, VOID **Image,
                                         UINT32 *ImageLength) {
  auto *Volume = PointerAt<EFI_FIRMWARE_VOLUME_HEADER>(static_cast<UINT32>(Info.FvBase));
  // The walk goes by the volume's own FvLength: it must not reach past the
  // memory the manager says the volume has.
  if (Volume == nullptr || Info.FvSize < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
    return EFI_NOT_FOUND;
  }
  UINT64 FvLength = 0;
  CopyMem(&FvLength,
          reinterpret_cast<const UINT8 *>(Volume) + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength),
          sizeof(FvLength));
  if (FvLength > Info.FvSize) {
    return EFI_NOT_FOUND;
  }
  EFI_FFS_FILE_HEADER *File = nullptr;
  RETURN_IF_ERROR(FindNextFileOfType(EFI_FV_FILETYPE_SECURITY_CORE, Volume, &File));
  UINT32 SectionSize = 0;
  UINT32 HeaderSize = 0;
  if (EFI_ERROR(FindFileSection(EFI_SECTION_PE32, File, Image, &SectionSize, &HeaderSize))) {
    RETURN_IF_ERROR(FindFileSection(EFI_SECTION_TE, File, Image, &SectionSize, &HeaderSize));
  }
  *ImageLength = SectionSize - HeaderSize;
  return EFI_SUCCESS;
}

// Data pages of the core lose execute permission, and writable ones become
// writable; code is left for the pass after relocation. The section table is
// where the loader found it; a short read of it ends the pass.
[[nodiscard]] EFI_STATUS FirstPermissionPass(IMAGE_LOAD_RECORD *Image,
                                             const IMAGE_HEADER_FACTS &Facts, UINT64 ImageBase) {
  for (UINT32 Index = 0; Index < Facts.NumberOfSections; Index++) {
    IMAGE_SECTION_HEADER Section;
    UINTN Size = sizeof(Section);
    RETURN_IF_ERROR(Image->ReadImage(
        Image->ReadHandle, Facts.SectionTable + Index * sizeof(Section), &Size, &Section));
    if (Size != sizeof(Section)) {
      break;
    }
    if ((Section.Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0) {
      continue;
    }
    const UINT64 Base = ImageBase + Section.VirtualAddress;
    // Best effort: a refused permission change does not stop start-up.
    (void)SetPagesNoExecute(Base, Section.VirtualSize);
    if ((Section.Characteristics & IMAGE_SCN_MEM_WRITE) != 0) {
      (void)SetPagesReadWrite(Base, Section.VirtualSize);
    }
  }
  return EFI_SUCCESS;
}

// Relocated in place when it does not run at its link address; the headers
// page becomes writable data for the relocation to rewrite.
[[nodiscard]] EFI_STATUS RelocateInPlace(IMAGE_LOAD_RECORD *Image, UINTN ImageAddress,
                                         UINT64 ImageBase) {
  if (Image->LoadAddress == ImageAddress) {
    return EFI_SUCCESS;
  }
  Image->LoadAddress = ImageAddress;
  // Best effort, as in the first pass.
  (void)SetPagesNoExecute(ImageBase, EFI_PAGE_SIZE);
  (void)SetPagesReadWrite(ImageBase, EFI_PAGE_SIZE);
  return RelocateImage(Image);
}

} // namespace

EFI_STATUS PrepareCoreImage(const PARTITION_BOOT_INFO &Info, EFI_STATUS *Relocation) {
  VOID *CoreImage = nullptr;
  UINT32 CoreImageLength = 0;
  RETURN_IF_ERROR(LocateCoreImage(Info, &CoreImage, &CoreImageLength));

  IMAGE_MEMORY_SOURCE Source = {CoreImage, CoreImageLength};
  IMAGE_LOAD_RECORD Image = {};
  Image.ReadImage = ReadFromMemory;
  Image.ReadHandle = &Source;
  IMAGE_HEADER_FACTS Facts;
  RETURN_IF_ERROR(GetImageInfo(&Image, &Facts));
  // The core runs where it lies, so relocation writes inside ImageSize bytes
  // from the section's data: all of them must belong to the section.
  if (Image.ImageSize > CoreImageLength) {
    return EFI_UNSUPPORTED;
  }
  if (Image.SectionAlignment < EFI_PAGE_SIZE) {
    if (!Image.IsTe) {
      return EFI_UNSUPPORTED;
    }
    Image.SectionAlignment = EFI_PAGE_SIZE;
  }

  const UINTN ImageAddress = AddressOf(CoreImage);
  // A TE image's addresses count from where its stripped headers would begin.
  const UINT64 ImageBase = ImageAddress - Facts.TeAdjust;
  RETURN_IF_ERROR(FirstPermissionPass(&Image, Facts, ImageBase));

  EFI_STATUS Status = RelocateInPlace(&Image, ImageAddress, ImageBase);
  if (!EFI_ERROR(Status)) {
    VOID *Entry = ImageAddressOf(&Image, Facts.EntryPointRva, Facts.TeAdjust);
    Status = Entry != nullptr ? ImageBindingCheckImage(AddressOf(Entry)) : EFI_LOAD_ERROR;
  }
  *Relocation = Status;
  return EFI_SUCCESS;
}

} // namespace Halvard
