// Fuzz bytes where the core finds what it loads: 4 KiB aligned test memory,
// whole pages, every byte past the input poisoned, so that a read beyond it
// is caught even inside the last page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/AsanPoison.h"
#include "tests/support/TestMemory.h"

class PlacedBytes {
public:
  PlacedBytes(const uint8_t *Data, size_t Size)
      : Memory((Size + 0xFFF) / 0x1000 * 0x1000 + 0x1000, 0xFF), Length(Size) {
    std::memcpy(Memory.Bytes(), Data, Size);
    PoisonMemory(Memory.Bytes() + Size, Memory.Size() - Size);
  }
  ~PlacedBytes() { UnpoisonMemory(Memory.Bytes(), Memory.Size()); }
  PlacedBytes(const PlacedBytes &) = delete;
  PlacedBytes &operator=(const PlacedBytes &) = delete;

  uint8_t *Bytes() const { return Memory.Bytes(); }
  size_t Size() const { return Length; }

private:
  TestMemory Memory;
  size_t Length;
};
