// Page-aligned test memory mapped for one test, standing in for MMRAM, the
// normal-world buffer or a firmware volume. Unmapped (and unpoisoned) when
// the owner goes away. With a guard, an inaccessible page follows the last
// byte, so that any read or write past the end faults at once.
#pragma once

#include <cstddef>
#include <cstdint>

class TestMemory {
public:
  enum class Guard { None, After };
  explicit TestMemory(size_t Size, uint8_t Fill = 0, Guard After = Guard::None);
  ~TestMemory();
  TestMemory(const TestMemory &) = delete;
  TestMemory &operator=(const TestMemory &) = delete;

  uint8_t *Bytes() const { return Base; }
  uint32_t Address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Base)); }
  size_t Size() const { return Length; }

private:
  uint8_t *Base;
  size_t Length;
  size_t Mapped;
};
