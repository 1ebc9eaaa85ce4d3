// The boot information the partition reads at entry and the memory map it
// comes from.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/BootInfo.h"

namespace {

using namespace Platform;

// Writes a boot record for the default layout into a host buffer and reads it back as the
// partition would, then checks which layouts LayoutIsSound turns down. WriteBootInfo returns an
// address in the partition's map, not a host pointer, so a reader first subtracts Memory.Base. The
// second test changes copies of the default layout and expects each to be refused.
TEST(BootInfoTest, DescribesTheMemoryMapWithOnePrimaryCpu) {
  constexpr PartitionLayout L = DEFAULT_LAYOUT;
  std::vector<uint8_t> Memory(L.Memory.Size);
  const uint32_t Address = WriteBootInfo(Memory, L, 0x1F000);
  ASSERT_TRUE(L.BootInfo.Contains(Address, sizeof(BootInfoRecord)));

  PARTITION_BOOT_INFO Info;
  std::memcpy(&Info, Memory.data() + (Address - L.Memory.Base), sizeof(Info));
  EXPECT_EQ(Info.Version, 1);
  EXPECT_EQ(Info.MemoryBase, L.Memory.Base);
  EXPECT_EQ(Info.MemoryLimit, L.Memory.End());
  EXPECT_EQ(Info.FvBase, L.Volume.Base);
  EXPECT_EQ(Info.FvSize, 0x1F000u);
  EXPECT_EQ(Info.HeapBase, L.Heap.Base);
  EXPECT_EQ(Info.HeapSize, L.Heap.Size);
  EXPECT_EQ(Info.StackBase, L.Stacks.Base);
  EXPECT_EQ(Info.PerCpuStackSize, L.Stacks.Size);
  EXPECT_EQ(Info.SharedBufferBase, L.SharedBuffer.Base);
  EXPECT_EQ(Info.PerCpuSharedBufferSize, L.SharedBuffer.Size);
  EXPECT_EQ(Info.NsBufferBase, L.NsBuffer.Base);
  EXPECT_EQ(Info.NsBufferSize, L.NsBuffer.Size);
  EXPECT_EQ(Info.MemoryRegionCount, 6u);
  EXPECT_EQ(Info.CpuCount, 1u);

  // CpuInfo is a partition address too, so its range is checked before the subtraction below turns
  // it into an offset in the host buffer.
  ASSERT_TRUE(L.BootInfo.Contains(Info.CpuInfo, sizeof(PARTITION_CPU_INFO)));
  PARTITION_CPU_INFO Cpu;
  std::memcpy(&Cpu, Memory.data() + (Info.CpuInfo - L.Memory.Base), sizeof(Cpu));
  EXPECT_EQ(Cpu.Flags & PARTITION_CPU_PRIMARY, PARTITION_CPU_PRIMARY);
  EXPECT_EQ(Cpu.Mpidr & 0xFFFF, 0u); // package 0, core 0
}

TEST(BootInfoTest, UnsoundMemoryMapsAreRecognised) {
  PartitionLayout Overlap = DEFAULT_LAYOUT;
  Overlap.Heap.Base = Overlap.Volume.Base + 0x1000;
  PartitionLayout Outside = DEFAULT_LAYOUT;
  Outside.Heap.Size += 0x1000;
  PartitionLayout InShadow = DEFAULT_LAYOUT;
  InShadow.NsBuffer.Base = 0x20000000;
  PartitionLayout Unaligned = DEFAULT_LAYOUT;
  // 0x10 is no multiple of the 0x1000-byte page, so the stacks would begin in the middle of one.
  Unaligned.Stacks.Base += 0x10;
  PartitionLayout NsInside = DEFAULT_LAYOUT;
  NsInside.NsBuffer = {0x10300000, 0x1000};
  // The stacks right above another region leave no room for their guard page.
  PartitionLayout NoGuard = DEFAULT_LAYOUT;
  NoGuard.Stacks.Base = NoGuard.SharedBuffer.End();
  PartitionLayout GuardOutside = DEFAULT_LAYOUT;
  // With the stacks at the very start of memory, the guard page below them would fall outside it.
  // The two regions set next are moved to make room.
  GuardOutside.Stacks = {GuardOutside.Memory.Base, 0x10000};
  GuardOutside.BootInfo.Base = 0x10020000;
  GuardOutside.SharedBuffer.Base = 0x10030000;
  // The default must pass first, or the refusals below would say nothing about the change made to
  // each copy.
  ASSERT_TRUE(LayoutIsSound(DEFAULT_LAYOUT));
  for (const PartitionLayout &Bad :
       {Overlap, Outside, InShadow, Unaligned, NsInside, NoGuard, GuardOutside})
    EXPECT_FALSE(LayoutIsSound(Bad));
}

} // namespace
