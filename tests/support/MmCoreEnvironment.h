// A fresh MM core for one test: every service group back in its start state,
// a real allocator over test MMRAM, and the core's system table pointer set,
// as core start-up leaves them. Drivers under test get Mmst().
#pragma once

#include <cstddef>
#include <vector>

#include "MmSystemTable.h"
#include "tests/support/TestMemory.h"

class MmCoreEnvironment {
public:
  static constexpr size_t DefaultHeapPages = 256;

  explicit MmCoreEnvironment(size_t HeapPages = DefaultHeapPages);
  ~MmCoreEnvironment();

  EFI_MM_SYSTEM_TABLE *Mmst() const;
  const TestMemory &Heap() const { return HeapMemory; }

private:
  TestMemory HeapMemory;
};

// Everything the core has left, taken: every free page, then pool blocks of
// one byte until none is left, which also takes every free block of a larger
// size. The next allocation of any size then fails. All of it goes back to
// the core when the exhaustion goes away.
//
//   {
//     MmramExhaustion Exhausted(Core.Mmst());
//     EXPECT_EQ(InstallSomething(), EFI_OUT_OF_RESOURCES);
//   }
class MmramExhaustion {
public:
  explicit MmramExhaustion(EFI_MM_SYSTEM_TABLE *Mmst);
  ~MmramExhaustion();
  MmramExhaustion(const MmramExhaustion &) = delete;
  MmramExhaustion &operator=(const MmramExhaustion &) = delete;

  // How many pool blocks were left once the pages were gone.
  size_t PoolBlocks() const { return Blocks.size(); }

private:
  EFI_MM_SYSTEM_TABLE *Table;
  std::vector<EFI_PHYSICAL_ADDRESS> Pages;
  std::vector<VOID *> Blocks;
};
