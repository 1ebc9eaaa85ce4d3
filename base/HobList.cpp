/*
 * Walks HOB lists by offset into a bounded view. FindHob does the stepping and checks each length;
 * FindGuidHobAt repeats it until the name matches, and the GUID lookups build on that. They differ
 * in what they hand back: a view with its length, a pointer to the HOB, or a bare data pointer.
 */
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

ByteView HobListFrom(const VOID *Start) {
  if (Start == nullptr) {
    return ByteView();
  }
  return ByteView(Start, static_cast<UINTN>(ADDRESS_SPACE_END - AddressOf(Start)));
}

EFI_STATUS FindHob(const ByteView &List, UINTN From, UINT16 Type, UINTN MinimumLength,
                   UINTN *Offset) {
  UINTN At = From;
  for (;;) {
    EFI_HOB_GENERIC_HEADER Header;
    if (EFI_ERROR(List.Read(At, &Header))) {
      return EFI_VOLUME_CORRUPTED;
    }
    // The end-of-list HOB ends the walk whatever length it claims.
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      if (Type != EFI_HOB_TYPE_END_OF_HOB_LIST) {
        return EFI_NOT_FOUND;
      }
      *Offset = At;
      return EFI_SUCCESS;
    }
    // A length of 0 would keep the walk on the same HOB for ever, and one past the view would
    // break the bounds that later steps rely on.
    if (Header.HobLength < sizeof(Header) || !List.Contains(At, Header.HobLength)) {
      return EFI_VOLUME_CORRUPTED;
    }
    if (Header.HobType == Type && Header.HobLength >= MinimumLength) {
      *Offset = At;
      return EFI_SUCCESS;
    }
    // Contains() above: the step stays inside the view and cannot wrap.
    At += Header.HobLength;
  }
}

namespace {

// The offset of the first GUID HOB named Name at or after From.
[[nodiscard]] EFI_STATUS FindGuidHobAt(const ByteView &List, UINTN From, const EFI_GUID *Name,
                                       UINTN *Offset) {
  UINTN At = From;
  for (;;) {
    // At is passed by value as the start and by address as the result, so it moves only when a HOB
    // is found. The minimum length guarantees that the whole record can be read.
    RETURN_IF_ERROR(FindHob(List, At, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE), &At));
    EFI_HOB_GUID_TYPE Hob;
    RETURN_IF_ERROR(List.Read(At, &Hob));
    if (CompareGuid(&Hob.Name, Name)) {
      *Offset = At;
      return EFI_SUCCESS;
    }
    // Steps past the HOB with the wrong name; otherwise FindHob would return it again.
    At += Hob.Header.HobLength;
  }
}

} // namespace

EFI_STATUS FindGuidHobData(const ByteView &List, const EFI_GUID *Name, ByteView *Data) {
  UINTN Offset = 0;
  RETURN_IF_ERROR(FindGuidHobAt(List, 0, Name, &Offset));
  EFI_HOB_GENERIC_HEADER Header;
  RETURN_IF_ERROR(List.Read(Offset, &Header));
  // Cannot wrap, since the search took only HOBs that hold the full record: a length of 40 gives
  // 16 data bytes, a length of 24 an empty view.
  return List.Slice(Offset + sizeof(EFI_HOB_GUID_TYPE),
                    Header.HobLength - sizeof(EFI_HOB_GUID_TYPE), Data);
}

EFI_HOB_GUID_TYPE *FindGuidHob(const EFI_GUID *Name, const VOID *Start) {
  const ByteView List = HobListFrom(Start);
  UINTN Offset = 0;
  // A NULL Start gives an empty view, whose first header read fails, so it ends here too, as does
  // a corrupt list.
  if (EFI_ERROR(FindGuidHobAt(List, 0, Name, &Offset))) {
    return nullptr;
  }
  // The list is the caller's; the view only bounds the walk.
  return reinterpret_cast<EFI_HOB_GUID_TYPE *>(const_cast<UINT8 *>(List.Bytes() + Offset));
}

EFI_STATUS GetGuidHobData(const VOID *HobList, const EFI_GUID *Name, VOID **Data) {
  if (HobList == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ByteView Bytes;
  if (EFI_ERROR(FindGuidHobData(HobListFrom(HobList), Name, &Bytes))) {
    return EFI_NOT_FOUND;
  }
  *Data = const_cast<UINT8 *>(Bytes.Bytes());
  return EFI_SUCCESS;
}
