/*
 * Grows the HOB list in place and bounds it for readers. The handoff HOB carries the shared state:
 * CreateHob moves its end-of-list address and free-memory bottom forward together, CreateGuidHob
 * builds on that, and OwnHobList measures the list by the same end address.
 */
#include "core/services/HobPrimitives.h"

#include "base/BaseMemory.h"
#include "base/Guid.h"

namespace Halvard {

constinit VOID *gHobList = nullptr;

namespace {

void WriteHobHeader(EFI_PHYSICAL_ADDRESS Address, UINT16 Type, UINT16 Length) {
  auto *Header = PointerAt<EFI_HOB_GENERIC_HEADER>(Address);
  Header->HobType = Type;
  Header->HobLength = Length;
  Header->Reserved = 0;
}

} // namespace

VOID *CreateHob(UINT16 Type, UINT16 Length) {
  auto *Handoff = static_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(gHobList);
  if (Handoff == nullptr) {
    return nullptr;
  }
  // A HOB must hold its own header, and its rounded length must still fit in
  // HobLength, or the list could no longer be walked.
  UINTN Rounded = (static_cast<UINTN>(Length) + 7) & ~static_cast<UINTN>(7);
  if (Rounded < sizeof(EFI_HOB_GENERIC_HEADER) || Rounded > MAX_HOB_LENGTH) {
    return nullptr;
  }
  UINT64 Top = Handoff->EfiFreeMemoryTop;
  UINT64 Bottom = Handoff->EfiFreeMemoryBottom;
  if (Top < Bottom || Top - Bottom < Rounded) {
    return nullptr;
  }

  // The new HOB overwrites the old end-of-list HOB, so the free memory shrinks by Rounded alone.
  // With the end at 0x1000, the bottom at 0x1008 and Length 20, Rounded is 24, the end moves to
  // 0x1018 and the bottom to 0x1020.
  EFI_PHYSICAL_ADDRESS Hob = Handoff->EfiEndOfHobList;
  WriteHobHeader(Hob, Type, static_cast<UINT16>(Rounded));
  EFI_PHYSICAL_ADDRESS End = Hob + Rounded;
  WriteHobHeader(End, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  Handoff->EfiEndOfHobList = End;
  Handoff->EfiFreeMemoryBottom = End + sizeof(EFI_HOB_GENERIC_HEADER);
  return PointerAt(Hob);
}

ByteView OwnHobList(const VOID *HobList) {
  if (HobList == nullptr) {
    return ByteView();
  }
  EFI_HOB_HANDOFF_INFO_TABLE Handoff;
  CopyMem(&Handoff, HobList, sizeof(Handoff));
  const UINT64 Start = AddressOf(HobList);
  // These bounds keep the size computed below from going negative or running past the address
  // space.
  if (Handoff.Header.HobType != EFI_HOB_TYPE_HANDOFF ||
      Handoff.Header.HobLength < sizeof(Handoff) || Handoff.EfiEndOfHobList < Start ||
      Handoff.EfiEndOfHobList > ADDRESS_SPACE_END - sizeof(EFI_HOB_GENERIC_HEADER)) {
    return ByteView();
  }
  return ByteView(HobList, static_cast<UINTN>(Handoff.EfiEndOfHobList - Start +
                                              sizeof(EFI_HOB_GENERIC_HEADER)));
}

VOID *CreateGuidHob(const EFI_GUID *Name, UINTN DataLength) {
  // Tested before the cast to UINT16: a DataLength of 0xFFF0 plus 24 is 0x10008, which would
  // narrow to a HOB of 8 bytes.
  if (DataLength > MAX_HOB_LENGTH - sizeof(EFI_HOB_GUID_TYPE)) {
    return nullptr;
  }
  auto *Hob = static_cast<EFI_HOB_GUID_TYPE *>(CreateHob(
      EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(DataLength + sizeof(EFI_HOB_GUID_TYPE))));
  if (Hob == nullptr) {
    return nullptr;
  }
  CopyGuid(&Hob->Name, Name);
  return Hob + 1;
}

} // namespace Halvard
