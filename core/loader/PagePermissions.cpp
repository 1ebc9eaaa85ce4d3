/*
 * Reads and changes page permissions by sending direct requests to the partition manager, and uses
 * them to set the final permissions of a loaded image. Each single-property change reads the
 * permission word of the first page, alters it and writes the result to the whole range.
 * ApplyImagePermissions picks those changes from the image's section headers and must run after
 * the last write to the image, since code and constants lose write access. It reports no failure,
 * so an image may keep some of the permissions it was loaded with.
 */
#include "core/loader/PagePermissions.h"

#include "base/CheckedMath.h"
#include "core/entry/PartitionManagerRequest.h"
#include "core/loader/ImageAccess.h"

namespace Halvard {

// The request carries 32-bit arguments, so only the low half of Address is sent. On success the
// reply value is itself the permission word.
EFI_STATUS QueryPagePermissions(UINT64 Address, UINT32 *Permissions) {
  SUPERVISOR_CALL_ARGS Args = {FFA_MSG_SEND_DIRECT_REQ,
                               PERMISSION_SERVICE_ENDPOINT_ID,
                               0,
                               MEMORY_ATTRIBUTES_GET_ID,
                               static_cast<UINT32>(Address),
                               0,
                               0,
                               0};
  INT32 Value = 0;
  EFI_STATUS Status = PartitionManagerRequest(&Args, &Value);
  *Permissions = EFI_ERROR(Status) ? 0 : static_cast<UINT32>(Value);
  return Status;
}

EFI_STATUS ChangePagePermissions(UINT64 Address, UINT64 Length, UINT32 Permissions) {
  // A remainder adds one page: 0x1001 bytes make 2 pages. Testing the remainder avoids rounding
  // Length up first, which could overflow.
  const UINT64 Pages = Length / PERMISSION_PAGE_SIZE + (Length % PERMISSION_PAGE_SIZE != 0 ? 1 : 0);
  SUPERVISOR_CALL_ARGS Args = {FFA_MSG_SEND_DIRECT_REQ,
                               PERMISSION_SERVICE_ENDPOINT_ID,
                               0,
                               MEMORY_ATTRIBUTES_SET_ID,
                               static_cast<UINT32>(Address),
                               static_cast<UINT32>(Pages),
                               Permissions,
                               0};
  INT32 Value = 0;
  return PartitionManagerRequest(&Args, &Value);
}

namespace {

// Only the page at Address is queried, and its altered word is set on every page of the range.
// Pages that differed before come out alike, so a range should start with uniform permissions.
template <typename CHANGE>
EFI_STATUS UpdatePagePermissions(UINT64 Address, UINT64 Length, CHANGE Change) {
  UINT32 Permissions = 0;
  RETURN_IF_ERROR(QueryPagePermissions(Address, &Permissions));
  return ChangePagePermissions(Address, Length, Change(Permissions));
}

} // namespace

EFI_STATUS SetPagesReadOnly(UINT64 Address, UINT64 Length) {
  return UpdatePagePermissions(Address, Length, [](UINT32 Permissions) {
    return Permissions | MEMORY_PERMISSION_READ_ONLY;
  });
}

EFI_STATUS SetPagesReadWrite(UINT64 Address, UINT64 Length) {
  return UpdatePagePermissions(Address, Length, [](UINT32 Permissions) {
    // Everything but the execute-never bit is dropped first, because OR alone could not clear
    // read-only bits that are already set.
    return (Permissions & MEMORY_PERMISSION_EXECUTE_NEVER) | MEMORY_PERMISSION_READ_WRITE;
  });
}

EFI_STATUS SetPagesNoExecute(UINT64 Address, UINT64 Length) {
  return UpdatePagePermissions(Address, Length, [](UINT32 Permissions) {
    return Permissions | MEMORY_PERMISSION_EXECUTE_NEVER;
  });
}

EFI_STATUS SetPagesExecutable(UINT64 Address, UINT64 Length) {
  return UpdatePagePermissions(Address, Length, [](UINT32 Permissions) {
    return Permissions & ~MEMORY_PERMISSION_EXECUTE_NEVER;
  });
}

void ApplyImagePermissions(const IMAGE_LOAD_RECORD *Image) {
  IMAGE_LOAD_RECORD Copy = *Image;
  // A zero HeaderOffset means either that the record was not filled in or that the header is at
  // the start of the file, so the facts are read again. This replaces Copy.LoadAddress with the
  // link-time address, which is why the real one is taken from Image below.
  if (Copy.HeaderOffset == 0 && EFI_ERROR(GetImageInfo(&Copy))) {
    return;
  }
  const UINT64 LoadAddress = Image->LoadAddress;
  if (Copy.IsTe && Copy.LoadAddress == LoadAddress) {
    return;
  }

  if (Copy.SectionAlignment < PERMISSION_PAGE_SIZE) {
    // The range is widened to whole pages. An image at 0x80001200 with 0x3000 bytes gives Base
    // 0x80001000 and 0x3200 bytes, rounded up to 0x4000. Nothing is made read-only here, as code
    // and writable data may share a page.
    const UINT64 Base = LoadAddress & ~(PERMISSION_PAGE_SIZE - 1);
    const UINT64 Size = AlignUp64(LoadAddress + Copy.ImageSize - Base, PERMISSION_PAGE_SIZE);
    (void)SetPagesExecutable(Base, Size); // best effort, as every change here
    return;
  }

  IMAGE_HEADER_UNION Header;
  if (EFI_ERROR(
          ReadImageBytes(&Copy, Copy.HeaderOffset, sizeof(Header), &Header, EFI_UNSUPPORTED))) {
    return;
  }
  const IMAGE_FILE_HEADER &File = Header.Pe32.FileHeader;
  // The section headers follow the signature, the file header and the optional header. With
  // HeaderOffset 0x80 and an optional header of 0xE0 bytes, the table is at 0x80 + 4 + 20 + 0xE0 =
  // 0x178.
  UINT64 SectionTable = static_cast<UINT64>(Copy.HeaderOffset) + sizeof(UINT32) + sizeof(File);
  const UINT16 Magic = Header.Pe32.OptionalHeader.Magic;
  if (Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC || Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    SectionTable += File.SizeOfOptionalHeader;
  }
  for (UINT32 Index = 0; Index < File.NumberOfSections; Index++) {
    IMAGE_SECTION_HEADER Section;
    if (EFI_ERROR(ReadImageBytes(&Copy, SectionTable + Index * sizeof(Section), sizeof(Section),
                                 &Section, EFI_UNSUPPORTED))) {
      return;
    }
    // The image names its own ranges; one outside it is not the image's to change.
    if (!RangeFits<UINT64>(Section.VirtualAddress, Section.VirtualSize, Copy.ImageSize)) {
      continue;
    }
    // Execute is tested before write, so a section marked with both is treated as code and loses
    // write access. Read-only is requested first so that, when both requests succeed, the code is
    // not made executable while still writable.
    const UINT64 Base = LoadAddress + Section.VirtualAddress;
    // Best effort: a refused change leaves the page as loading left it.
    if ((Section.Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0) {
      (void)SetPagesReadOnly(Base, Section.VirtualSize);
      (void)SetPagesExecutable(Base, Section.VirtualSize);
    } else if ((Section.Characteristics & IMAGE_SCN_MEM_WRITE) == 0) {
      (void)SetPagesReadOnly(Base, Section.VirtualSize);
    }
  }
}

} // namespace Halvard
