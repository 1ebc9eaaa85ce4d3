// A bounds-checked view of bytes that the partition does not trust: the
// normal-world buffer, HOBs, firmware volumes and images, the store read back
// from the RPMB. Every read names an offset and fails instead of reading past
// the end; a structure is read by copying it out, never by casting into the
// bytes. The view does not own the bytes.
#pragma once

#include "EfiGuid.h"
#include "EfiStatus.h"
#include "base/BaseMemory.h"
#include "base/CheckedMath.h"

class ByteView {
public:
  constexpr ByteView() = default;
  constexpr ByteView(const VOID *Bytes, UINTN Length)
      : Data(static_cast<const UINT8 *>(Bytes)), Size(Length) {}

  const UINT8 *Bytes() const { return Data; }
  UINTN Length() const { return Size; }
  bool Contains(UINTN Offset, UINTN Count) const { return RangeFits(Offset, Count, Size); }

  // The Count bytes at Offset as a view of their own.
  [[nodiscard]] EFI_STATUS Slice(UINTN Offset, UINTN Count, ByteView *Part) const {
    if (!Contains(Offset, Count)) {
      return EFI_INVALID_PARAMETER;
    }
    *Part = ByteView(Data + Offset, Count);
    return EFI_SUCCESS;
  }

  // Everything from Offset to the end.
  [[nodiscard]] EFI_STATUS From(UINTN Offset, ByteView *Rest) const {
    if (Offset > Size) {
      return EFI_INVALID_PARAMETER;
    }
    *Rest = ByteView(Data + Offset, Size - Offset);
    return EFI_SUCCESS;
  }

  [[nodiscard]] EFI_STATUS CopyOut(UINTN Offset, VOID *Destination, UINTN Count) const {
    if (!Contains(Offset, Count)) {
      return EFI_INVALID_PARAMETER;
    }
    CopyMem(Destination, Data + Offset, Count);
    return EFI_SUCCESS;
  }

  // A plain record copied out of the bytes at Offset.
  template <typename T>
  [[nodiscard]] EFI_STATUS Read(UINTN Offset, T *Value) const {
    return CopyOut(Offset, Value, sizeof(T));
  }

  [[nodiscard]] EFI_STATUS Read8(UINTN Offset, UINT8 *Value) const { return ReadLe(Offset, Value); }
  [[nodiscard]] EFI_STATUS Read16(UINTN Offset, UINT16 *Value) const {
    return ReadLe(Offset, Value);
  }
  [[nodiscard]] EFI_STATUS Read32(UINTN Offset, UINT32 *Value) const {
    return ReadLe(Offset, Value);
  }
  [[nodiscard]] EFI_STATUS Read64(UINTN Offset, UINT64 *Value) const {
    uint64_t Raw;
    RETURN_IF_ERROR(ReadLe(Offset, &Raw));
    *Value = Raw;
    return EFI_SUCCESS;
  }
  [[nodiscard]] EFI_STATUS ReadGuid(UINTN Offset, EFI_GUID *Guid) const {
    return CopyOut(Offset, Guid, sizeof(EFI_GUID));
  }

  // Wrap-around sums used by header checksums, bounded by the view.
  [[nodiscard]] EFI_STATUS Sum8(UINTN Offset, UINTN Count, UINT8 *Sum) const {
    if (!Contains(Offset, Count)) {
      return EFI_INVALID_PARAMETER;
    }
    UINT8 Total = 0;
    for (UINTN Index = 0; Index < Count; Index++) {
      Total = static_cast<UINT8>(Total + Data[Offset + Index]);
    }
    *Sum = Total;
    return EFI_SUCCESS;
  }

  // Sum of Count bytes read as little-endian 16-bit words; an odd last byte is left out.
  [[nodiscard]] EFI_STATUS Sum16(UINTN Offset, UINTN Count, UINT16 *Sum) const {
    if (!Contains(Offset, Count)) {
      return EFI_INVALID_PARAMETER;
    }
    UINT16 Total = 0;
    for (UINTN Index = 0; Index + 1 < Count; Index += 2) {
      Total = static_cast<UINT16>(Total + (Data[Offset + Index] | (Data[Offset + Index + 1] << 8)));
    }
    *Sum = Total;
    return EFI_SUCCESS;
  }

private:
  template <typename T>
  [[nodiscard]] EFI_STATUS ReadLe(UINTN Offset, T *Value) const {
    if (!Contains(Offset, sizeof(T))) {
      return EFI_INVALID_PARAMETER;
    }
    T Result = 0;
    for (UINTN Index = 0; Index < sizeof(T); Index++) {
      Result = static_cast<T>(Result | (static_cast<T>(Data[Offset + Index]) << (8 * Index)));
    }
    *Value = Result;
    return EFI_SUCCESS;
  }

  const UINT8 *Data = nullptr;
  UINTN Size = 0;
};
