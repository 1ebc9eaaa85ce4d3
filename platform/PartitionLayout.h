// The partition's memory map on this host, as the SPM substitute lays it out
// and as the partition sees it (the same addresses in both processes).
//
//   0x10000000  boot information       4 KiB   PARTITION_BOOT_INFO + one PARTITION_CPU_INFO
//   0x10010000  SPM shared buffer     64 KiB   per CPU, one CPU
//   0x1002F000  guard page             4 KiB   never accessible: a stack overrun faults
//   0x10030000  stacks                64 KiB   per CPU, one CPU; the partition program
//                                              runs the partition on it (its deepest
//                                              use, OpenSSL's verification in the
//                                              sanitizer build, takes about 10 KiB)
//   0x10100000  firmware volume        3 MiB   region; FvSize is the volume's size
//   0x10400000  heap                  16 MiB   HOB list, allocator, driver images, OpenSSL
//   0x11400000  end of partition memory (MemoryLimit)
//   0x12000000  normal-world buffer    1 MiB   a mapping of its own, outside partition memory
//
// The whole map lies below 0x20000000: a 32-bit AddressSanitizer process keeps
// its shadow in 0x20000000-0x3FFFFFFF, and executables and libraries load far
// above (0x08048000 is the lowest a non-PIE i386 program uses, and it stays
// far below 0x10000000 for programs of this size). Unmapped gaps after the heap
// and after the normal-world buffer make an overrun fault at once.
#pragma once

#include <cstdint>

namespace Platform {

inline constexpr uint32_t PAGE_SIZE = 0x1000;

struct Region {
  uint32_t Base;
  uint32_t Size;
  constexpr uint32_t End() const { return Base + Size; }
  constexpr bool Contains(uint64_t Address, uint64_t Length) const {
    return Address >= Base && Address <= End() && Length <= End() - Address;
  }
};

struct PartitionLayout {
  Region Memory;       // MemoryBase .. MemoryLimit: everything the partition owns
  Region BootInfo;     // read-only to the partition
  Region SharedBuffer; // PerCpuSharedBufferSize x CpuCount
  Region Stacks;       // PerCpuStackSize x CpuCount
  Region Volume;       // the room for the firmware volume
  Region Heap;
  Region NsBuffer; // the normal world's; not partition memory
  uint32_t CpuCount;
};

inline constexpr PartitionLayout DEFAULT_LAYOUT = {
    .Memory = {0x10000000, 0x01400000},
    .BootInfo = {0x10000000, 0x00001000},
    .SharedBuffer = {0x10010000, 0x00010000},
    .Stacks = {0x10030000, 0x00010000},
    .Volume = {0x10100000, 0x00300000},
    .Heap = {0x10400000, 0x01000000},
    .NsBuffer = {0x12000000, 0x00100000},
    .CpuCount = 1,
};

// The region that holds every page the partition owns must stay clear of the
// sanitizer's shadow of a 32-bit process.
inline constexpr uint32_t ASAN_SHADOW_START = 0x20000000;

constexpr bool LayoutIsSound(const PartitionLayout &L) {
  const Region Inside[] = {L.BootInfo, L.SharedBuffer, L.Stacks, L.Volume, L.Heap};
  for (const Region &R : Inside) {
    if (R.Base % PAGE_SIZE != 0 || R.Size % PAGE_SIZE != 0 || R.Size == 0 ||
        !L.Memory.Contains(R.Base, R.Size))
      return false;
  }
  for (const Region &A : Inside)
    for (const Region &B : Inside)
      if (&A != &B && A.Base < B.End() && B.Base < A.End())
        return false;
  // The page below the stacks is the stack's guard: in partition memory, in
  // no region.
  const Region Guard = {L.Stacks.Base - PAGE_SIZE, PAGE_SIZE};
  if (L.Stacks.Base < L.Memory.Base + PAGE_SIZE || !L.Memory.Contains(Guard.Base, Guard.Size))
    return false;
  for (const Region &R : Inside)
    if (R.Base < Guard.End() && Guard.Base < R.End())
      return false;
  const bool NsOutside = L.NsBuffer.Base >= L.Memory.End() || L.NsBuffer.End() <= L.Memory.Base;
  return NsOutside && L.NsBuffer.Base % PAGE_SIZE == 0 && L.NsBuffer.Size % PAGE_SIZE == 0 &&
         L.Memory.End() <= ASAN_SHADOW_START && L.NsBuffer.End() <= ASAN_SHADOW_START &&
         L.CpuCount == 1;
}
static_assert(LayoutIsSound(DEFAULT_LAYOUT));

} // namespace Platform
