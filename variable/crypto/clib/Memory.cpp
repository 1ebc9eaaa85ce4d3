// The C library's heap in Ostrel's own-code image: MM pool through the
// crypto allocator, as OpenSSL's own allocation calls take it.
#include <stddef.h>

#include "base/CheckedMath.h"
#include "variable/crypto/CryptoServices.h"

extern "C" {

size_t strlen(const char *String);
void *memcpy(void *Destination, const void *Source, size_t Length);
void *memset(void *Destination, int Value, size_t Length);

void *malloc(size_t Size) {
  return Ostrel::CryptoAlloc(Size);
}

void *calloc(size_t Count, size_t Size) {
  size_t Total = 0;
  if (!CheckedMultiply<size_t>(Count, Size, &Total)) {
    return nullptr;
  }
  void *Block = Ostrel::CryptoAlloc(Total);
  return Block == nullptr ? nullptr : memset(Block, 0, Total);
}

void *realloc(void *Block, size_t Size) {
  return Ostrel::CryptoRealloc(Block, Size);
}

void free(void *Block) {
  Ostrel::CryptoFree(Block);
}

char *strdup(const char *String) {
  const size_t Size = strlen(String) + 1;
  void *Copy = Ostrel::CryptoAlloc(Size);
  return Copy == nullptr ? nullptr : static_cast<char *>(memcpy(Copy, String, Size));
}
}
