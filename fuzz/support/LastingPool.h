// The variable service's pool for targets that boot the partition again for
// every input. Each input gets a fresh core, whose MMRAM goes away with it;
// but OpenSSL, bound to the service's pool once per program, keeps tables it
// allocated there (method caches, names) for the rest of the program. So
// the service allocates from the host heap instead, every block of exactly
// its size, and after each input every block it still holds goes back but
// OpenSSL's own, which carry the crypto allocator's block signature.
#pragma once

#include <map>

#include "MmSystemTable.h"

class LastingPool {
public:
  // A copy of Core whose pool services are this pool's; valid until the next call.
  EFI_MM_SYSTEM_TABLE *Table(EFI_MM_SYSTEM_TABLE *Core);
  // Frees every block but those OpenSSL keeps.
  void Release();

private:
  static EFI_STATUS Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
  static EFI_STATUS Free(VOID *Buffer);

  EFI_MM_SYSTEM_TABLE Copy{};
  std::map<VOID *, UINTN> Live; // block and size
};
