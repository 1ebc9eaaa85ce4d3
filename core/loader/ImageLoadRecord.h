// The core's PE32/PE32+/TE image loader. It checks an image's headers,
// copies the image into pages the caller allocated, relocates it and tightens
// its page permissions; for the core's own image it relocates in place.
//
// The image file is untrusted (it comes from the firmware volume): it is read
// only through the record's ReadImage, whose memory source carries its size,
// and every address the image names is translated by ImageAddressOf, so
// nothing is read outside the source or written outside
// [LoadAddress, LoadAddress + ImageSize).
#pragma once

#include "EfiStatus.h"
#include "PeImage.h"

namespace Halvard {

// Copies *Size bytes of the image file at Offset to Buffer. *Size comes back
// as the number of bytes copied.
typedef EFI_STATUS (*IMAGE_READ_FUNCTION)(VOID *ReadHandle, UINTN Offset, UINTN *Size,
                                          VOID *Buffer);

// Reasons of the last failure, kept in IMAGE_LOAD_RECORD.ErrorCode.
enum : UINT32 {
  IMAGE_ERROR_NONE = 0,
  IMAGE_ERROR_READ = 1,          // a read failed or came back short
  IMAGE_ERROR_BAD_SIGNATURE = 3, // neither TE nor PE, or an unknown optional magic
  IMAGE_ERROR_RUNTIME_NOT_RELOCATABLE = 4,
  IMAGE_ERROR_BAD_ADDRESS = 5, // outside the image, zero, or not at the link address
  IMAGE_ERROR_IMAGE_GREW = 6,
  IMAGE_ERROR_ALIGNMENT = 7,
  IMAGE_ERROR_SECTION_OUTSIDE = 8,
  IMAGE_ERROR_BAD_RELOCATION = 9, // bad relocation data or debug data address
  IMAGE_ERROR_BAD_HEADER_FIELD = 11,
};

struct IMAGE_LOAD_RECORD {
  UINT64 LoadAddress;   // link-time address after GetImageInfo; then where the image is
  UINT64 ImageSize;     // bytes the loaded image occupies
  UINT64 TargetAddress; // run address when it differs from LoadAddress; 0 = the same
  UINT64 EntryPoint;
  IMAGE_READ_FUNCTION ReadImage;
  VOID *ReadHandle;
  VOID *FixupLog; // optional: receives each relocated value (FixupLogSize bytes)
  UINT32 SectionAlignment;
  UINT32 HeaderOffset; // file offset of the PE or TE header
  UINT32 DebugDirectoryRva;
  VOID *CodeViewRecord;
  CHAR8 *PdbName;
  UINT32 SizeOfHeaders;
  UINT32 ErrorCode;
  UINT32 FixupLogSize;
  UINT16 Machine;
  UINT16 Subsystem;
  BOOLEAN RelocationsStripped;
  BOOLEAN IsTe;
  UINT64 HiiResource;
};

// The ReadHandle of ReadFromMemory: the image bytes and how many there are.
struct IMAGE_MEMORY_SOURCE {
  const VOID *Base;
  UINTN Size;
};

// ReadImage over an IMAGE_MEMORY_SOURCE. A read that reaches past the source
// comes back short (*Size = the bytes that exist, possibly 0); it never reads
// beyond Base + Size. Always EFI_SUCCESS.
EFI_STATUS ReadFromMemory(VOID *ReadHandle, UINTN Offset, UINTN *Size, VOID *Buffer);

// What GetImageInfo learns from the PE or TE header besides the record, for
// the loader's later steps and for start-up, which walks the core's own
// section table in place.
struct IMAGE_HEADER_FACTS {
  UINT32 SectionTable; // file offset of the first section header
  UINT32 NumberOfSections;
  UINT32 TeAdjust;      // StrippedSize - 40 for TE, 0 for PE
  UINT32 EntryPointRva; // AddressOfEntryPoint
  UINT64 LinkAddress;
  BOOLEAN RelocationsStripped;
  IMAGE_DATA_DIRECTORY Debug; // Size 0 when the image has none
};

// Fills the record from the image file through ReadImage: header offset,
// machine, subsystem, sizes, link-time LoadAddress, RelocationsStripped, IsTe
// and the CodeView debug entry. Every check sets ErrorCode:
//   a failed read: code 1 and the read's status; a short read: code 1, EFI_UNSUPPORTED;
//   a machine other than Arm Thumb or EBC: EFI_UNSUPPORTED with code 0;
//   neither TE nor PE, or an unknown optional header magic: code 3, EFI_UNSUPPORTED;
//   any other inconsistent header field: code 11, EFI_UNSUPPORTED.
[[nodiscard]] EFI_STATUS GetImageInfo(IMAGE_LOAD_RECORD *Image);
// The same, with what the header says beyond the record in *Facts.
[[nodiscard]] EFI_STATUS GetImageInfo(IMAGE_LOAD_RECORD *Image, IMAGE_HEADER_FACTS *Facts);

// LoadAddress + Rva - TeAdjust when TeAdjust <= Rva < ImageSize + TeAdjust and
// the address fits the 32-bit address space; otherwise NULL with ErrorCode 5.
// TeAdjust is StrippedSize - 40 for a TE image, 0 otherwise.
[[nodiscard]] VOID *ImageAddressOf(IMAGE_LOAD_RECORD *Image, UINT64 Rva, UINT32 TeAdjust);

// The same for the Length bytes at Rva: NULL (ErrorCode 5) unless all of them
// lie inside the image.
[[nodiscard]] VOID *ImageRangeOf(IMAGE_LOAD_RECORD *Image, UINT64 Rva, UINT64 Length,
                                 UINT32 TeAdjust);

// Copies the image to LoadAddress (set by the caller to pages that hold
// ImageSize bytes), clears what the file leaves out, finds the entry point,
// the CodeView data and the HII resources, and relocates the image.
//   EFI_BUFFER_TOO_SMALL (6): the image grew since the caller's GetImageInfo.
//   EFI_INVALID_PARAMETER: LoadAddress 0 (5), unrelocatable image away from
//     its link address (5), LoadAddress not a multiple of SectionAlignment (7).
//   EFI_LOAD_ERROR: a runtime driver without relocations (4), a read failure
//     (1), headers or a section outside the image (8), the entry point outside
//     the image (5), a bad debug data address (9), bad relocation data (9).
//   EFI_UNSUPPORTED: a CodeView record shorter than its kind, a resource
//     directory out of its bounds, an inconsistent header (11); an unknown
//     relocation type (9); and every failure of GetImageInfo.
[[nodiscard]] EFI_STATUS LoadImageSections(IMAGE_LOAD_RECORD *Image);

// Applies the base relocations for the difference between the run address
// (TargetAddress, or LoadAddress when that is 0) and the link-time address in
// the headers at LoadAddress, rewrites that address, and ends with
// ApplyImagePermissions. An image without relocations, or already at its run
// address, gets the permissions only.
//   EFI_LOAD_ERROR (9): a relocation directory, block or target outside the
//     image or out of its bounds; EFI_UNSUPPORTED (9): an unknown relocation
//   type; EFI_UNSUPPORTED (11): the loaded headers cannot be read;
//   EFI_BUFFER_TOO_SMALL (9): FixupLog is full.
[[nodiscard]] EFI_STATUS RelocateImage(IMAGE_LOAD_RECORD *Image);

} // namespace Halvard
