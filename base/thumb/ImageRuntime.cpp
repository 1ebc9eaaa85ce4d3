// The C library functions the compiler's own code may call in an image with
// its own code: block copies and fills, which it emits for structure copies
// and zeroing. Nothing else of a C library is there for an image to reach.
// Built freestanding, so the loops are not turned back into calls of
// themselves.
#include <stddef.h>

#include "BaseTypes.h"

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Length) {
  auto *To = static_cast<UINT8 *>(Destination);
  const auto *From = static_cast<const UINT8 *>(Source);
  while (Length-- != 0)
    *To++ = *From++;
  return Destination;
}

void *memmove(void *Destination, const void *Source, size_t Length) {
  auto *To = static_cast<UINT8 *>(Destination);
  const auto *From = static_cast<const UINT8 *>(Source);
  if (To <= From) {
    while (Length-- != 0)
      *To++ = *From++;
  } else {
    while (Length-- != 0)
      To[Length] = From[Length];
  }
  return Destination;
}

void *memset(void *Destination, int Value, size_t Length) {
  auto *To = static_cast<UINT8 *>(Destination);
  while (Length-- != 0)
    *To++ = static_cast<UINT8>(Value);
  return Destination;
}
}
