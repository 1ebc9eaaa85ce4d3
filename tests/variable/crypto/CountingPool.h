// The MM system table the crypto services run on in these tests: the process
// core's, with its pool calls passed through a counter. It knows how many
// blocks and bytes are live, how many allocations were made and of which
// memory type, and can refuse every allocation after a given number, as a
// pool that runs out does. Installed once, before OpenSSL allocates, and
// kept for the whole program: a block must be freed through the table that
// allocated it.
#pragma once

#include <cstddef>

#include "MmSystemTable.h"

struct POOL_USAGE {
  size_t LiveBlocks;
  size_t LiveBytes;
  bool operator==(const POOL_USAGE &) const = default;
};

class CountingPool {
public:
  static EFI_MM_SYSTEM_TABLE *Install(EFI_MM_SYSTEM_TABLE *Core);

  static POOL_USAGE Usage();
  static size_t Requests();          // every call since Install
  static size_t Allocations();       // every successful one
  static size_t OtherTypeRequests(); // asked for anything but EfiRuntimeServicesData

  // Allows Count more allocations, then refuses until AllowAll.
  static void RefuseAfter(size_t Count);
  static void AllowAll();
  static size_t Refusals(); // since the last RefuseAfter
};

// The points at which a pool of Needed allocations may run out, for a sweep:
// every one of the first 64, then every 13th, and the last.
template <typename Each>
void ForEachExhaustionPoint(size_t Needed, Each Visit) {
  for (size_t Allowed = 0; Allowed < Needed; Allowed += Allowed < 64 ? 1 : 13) {
    Visit(Allowed);
  }
  if (Needed > 0) {
    Visit(Needed - 1);
  }
}

// Refuses the pool for as long as it lives, after Count more allocations.
class ScopedPoolLimit {
public:
  explicit ScopedPoolLimit(size_t Count) { CountingPool::RefuseAfter(Count); }
  ~ScopedPoolLimit() { CountingPool::AllowAll(); }
  ScopedPoolLimit(const ScopedPoolLimit &) = delete;
  ScopedPoolLimit &operator=(const ScopedPoolLimit &) = delete;
};
