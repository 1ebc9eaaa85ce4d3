// A fresh MM core for one test: every service group back in its start state,
// a real allocator over test MMRAM, and the core's system table pointer set,
// as core start-up leaves them. Drivers under test get Mmst().
#pragma once

#include <cstddef>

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
