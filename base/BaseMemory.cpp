/*
 * Works byte by byte, so neither alignment nor length matters. Copies and fills go through
 * volatile pointers, which keeps the compiler from dropping a store, such as the wiping of a
 * buffer that is not read again.
 */
#include "base/BaseMemory.h"

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  auto *To = static_cast<volatile UINT8 *>(Destination);
  auto *From = static_cast<const volatile UINT8 *>(Source);
  if (To == From || Length == 0) {
    return Destination;
  }
  // Copy backwards when the destination starts inside the source, so that
  // no source byte is overwritten before it is read.
  if (To > From && To < From + Length) {
    // Index runs one above the byte it moves, so the unsigned count can stop at 0: for Length 3,
    // bytes 2, 1, 0.
    for (UINTN Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
  } else {
    for (UINTN Index = 0; Index < Length; Index++) {
      To[Index] = From[Index];
    }
  }
  return Destination;
}

VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  auto *Bytes = static_cast<volatile UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    Bytes[Index] = Value;
  }
  return Buffer;
}

VOID *ZeroMem(VOID *Buffer, UINTN Length) {
  return SetMem(Buffer, Length, 0);
}

INTN CompareMem(const VOID *First, const VOID *Second, UINTN Length) {
  auto *Left = static_cast<const UINT8 *>(First);
  auto *Right = static_cast<const UINT8 *>(Second);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Left[Index] != Right[Index]) {
      // Widened to signed first, so 0x01 against 0xFF gives -254.
      return static_cast<INTN>(Left[Index]) - static_cast<INTN>(Right[Index]);
    }
  }
  return 0;
}
