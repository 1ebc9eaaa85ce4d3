/*
 * Compares and copies GUIDs through CopyMem, so neither pointer has to be aligned.
 */
#include "base/Guid.h"

#include "base/BaseMemory.h"

namespace {

// One 8-byte half of a GUID, read as four 16-bit little-endian pieces.
UINT64 ReadHalf(const EFI_GUID *Guid, UINTN Half) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Guid) + Half * 8;
  UINT64 Value = 0;
  for (UINTN Piece = 0; Piece < 4; Piece++) {
    UINT16 Word;
    CopyMem(&Word, Bytes + Piece * 2, sizeof(Word));
    // Later pieces land higher: a half that starts with bytes 11 22 33 44 has 0x44332211 as its
    // low 32 bits.
    Value |= static_cast<UINT64>(Word) << (Piece * 16);
  }
  return Value;
}

} // namespace

BOOLEAN CompareGuid(const EFI_GUID *First, const EFI_GUID *Second) {
  return ReadHalf(First, 0) == ReadHalf(Second, 0) && ReadHalf(First, 1) == ReadHalf(Second, 1);
}

EFI_GUID *CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source) {
  CopyMem(Destination, Source, sizeof(EFI_GUID));
  return Destination;
}
