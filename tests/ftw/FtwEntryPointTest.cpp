// Start-up: the entry, the geometry it works out from the FVBs that hold the
// two areas, the FVBs it refuses, a start that waits for a later FVB, and
// the configuration it halts on for good.

#include <signal.h>
#include <unistd.h>

#include <cstdarg>

#include "FtwFixture.h"
#include "tests/support/TestMemory.h"

namespace {

// An FVB over test memory, laid out as clients of the RPMB FVB expect: the
// NV base 36 bytes past the interface (which the word before it aligns).
struct TestFvb {
  UINT32 Signature = 0;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL Interface;
  EFI_HANDLE Handle;
  UINT64 MemBaseAddress;
  UINT8 *Bytes;
  UINTN BlockSize;
  UINTN Count;
  EFI_FVB_ATTRIBUTES_2 Attributes;

  TestFvb(UINT8 *Memory, UINTN Block, UINTN Blocks, UINT64 NvBase)
      : Interface{}, Handle(nullptr), MemBaseAddress(NvBase), Bytes(Memory), BlockSize(Block),
        Count(Blocks), Attributes(0x00000E36) {
    Interface.GetAttributes = [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                 EFI_FVB_ATTRIBUTES_2 *Out) {
      *Out = Of(This)->Attributes;
      return EFI_SUCCESS;
    };
    Interface.GetPhysicalAddress = [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                      EFI_PHYSICAL_ADDRESS *Address) {
      *Address = AddressOf(Of(This)->Bytes);
      return EFI_SUCCESS;
    };
    Interface.GetBlockSize = [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba,
                                UINTN *Size, UINTN *Number) {
      if (Lba >= Of(This)->Count) {
        return EFI_INVALID_PARAMETER;
      }
      *Size = Of(This)->BlockSize;
      *Number = Of(This)->Count - static_cast<UINTN>(Lba);
      return EFI_SUCCESS;
    };
    Interface.Read = [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN Offset,
                        UINTN *NumBytes, UINT8 *Buffer) {
      std::memcpy(Buffer, Of(This)->At(Lba, Offset), *NumBytes);
      return EFI_SUCCESS;
    };
    Interface.Write = [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN Offset,
                         UINTN *NumBytes, UINT8 *Buffer) {
      std::memcpy(Of(This)->At(Lba, Offset), Buffer, *NumBytes);
      return EFI_SUCCESS;
    };
    Interface.EraseBlocks = EraseBlocks;
  }

  UINT8 *At(EFI_LBA Lba, UINTN Offset) const {
    return Bytes + static_cast<size_t>(Lba) * BlockSize + Offset;
  }
  static TestFvb *Of(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This) {
    auto *Interface =
        reinterpret_cast<uint8_t *>(const_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *>(This));
    return reinterpret_cast<TestFvb *>(Interface - offsetof(TestFvb, Interface));
  }

  static EFI_STATUS EraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, ...) {
    va_list Pairs;
    va_start(Pairs, This);
    for (;;) {
      const unsigned long long Lba = va_arg(Pairs, unsigned long long);
      if (Lba == EFI_LBA_LIST_TERMINATOR) {
        break;
      }
      const UINTN Erased = va_arg(Pairs, UINTN);
      std::memset(Of(This)->At(Lba, 0), 0xFF, Erased * Of(This)->BlockSize);
    }
    va_end(Pairs);
    return EFI_SUCCESS;
  }

  EFI_STATUS Install(EFI_MM_SYSTEM_TABLE *Mmst) {
    EFI_GUID Guid = MM_FVB_PROTOCOL_GUID;
    return Mmst->MmInstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, &Interface);
  }
};
static_assert(offsetof(TestFvb, MemBaseAddress) - offsetof(TestFvb, Interface) == 36);

bool FtwInstalled(EFI_MM_SYSTEM_TABLE *Mmst) {
  EFI_GUID Guid = MM_FTW_PROTOCOL_GUID;
  VOID *Interface = nullptr;
  return Mmst->MmLocateProtocol(&Guid, nullptr, &Interface) == EFI_SUCCESS;
}

// 0x30000 bytes of test memory, erased, and the first address in it aligned
// to 64 KiB.
struct FvbMemory {
  TestMemory Memory{0x30000, 0xFF};
  UINT8 *Aligned() const {
    return reinterpret_cast<UINT8 *>((reinterpret_cast<uintptr_t>(Memory.Bytes()) + 0xFFFF) &
                                     ~uintptr_t{0xFFFF});
  }
};

TEST_F(FtwTest, TheShippedGeometryPutsBothAreasOnTheRpmbFvb) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Ferrow::FTW_DRIVER_DATA &Data = *Device();
  const UINT64 NvBase = Pellin::gRpmbFvbInstance.MemBaseAddress;
  EXPECT_EQ(Data.Signature, 0x44575446u);
  EXPECT_EQ(Data.WorkAreaBase, NvBase + 0x4000);
  EXPECT_EQ(Data.SpareBase, NvBase + 0x8000);
  EXPECT_EQ(Data.WorkFvb, &Pellin::gRpmbFvbInstance.FvbProtocol);
  EXPECT_EQ(Data.SpareFvb, Data.WorkFvb);
  const std::pair<const char *, UINT64> Fields[] = {
      {"WorkAreaLength", Data.WorkAreaLength},
      {"WorkAreaSize", Data.WorkAreaSize},
      {"SpareLength", Data.SpareLength},
      {"WorkBlockSize", Data.WorkBlockSize},
      {"SpareBlockSize", Data.SpareBlockSize},
      {"WorkAreaLba", Data.WorkAreaLba},
      {"WorkAreaOffset", Data.WorkAreaOffset},
      {"WorkAreaBlockCount", Data.WorkAreaBlockCount},
      {"WorkBlockCount", Data.WorkBlockCount},
      {"WorkBlockStartLba", Data.WorkBlockStartLba},
      {"SpareStartLba", Data.SpareStartLba},
      {"SpareBlockCount", Data.SpareBlockCount},
      {"WorkAreaLbaInSpare", Data.WorkAreaLbaInSpare},
      {"WorkAreaOffsetInSpare", Data.WorkAreaOffsetInSpare},
  };
  const UINT64 Expected[] = {0x4000, 0x4000, 0x4000, 0x1000, 0x1000, 4, 0, 4, 4, 4, 8, 4, 0, 0};
  for (size_t Index = 0; Index < std::size(Fields); Index++) {
    EXPECT_EQ(Fields[Index].second, Expected[Index]) << Fields[Index].first;
  }
  EXPECT_EQ(Data.WorkAreaCopy, reinterpret_cast<const UINT8 *>(Device() + 1));
}

TEST_F(FtwTest, ABootAfterTheFirstReadsTheStoreOnceAndWritesNothing) {
  Os.Store.assign(RPMB_STORE_SIZE, 0xFF);
  ASSERT_NO_FATAL_FAILURE(Start());
  // The format, then the journal's first working area.
  EXPECT_EQ(Writes(), 22u);
  const Bytes Booted = Os.Store;
  const size_t Calls = Conduit.CallCount();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Conduit.CallCount(), Calls + 1);
  EXPECT_EQ(Conduit.Call(Calls)[3], RPMB_SERVICE_READ);
  EXPECT_EQ(Conduit.Call(Calls)[5], RPMB_STORE_SIZE);
  EXPECT_EQ(Os.Store, Booted);
}

TEST_F(FtwTest, AnFvbInstalledOnceTheServiceIsUpChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Bytes Before = Os.Store;
  FvbMemory Memory;
  TestFvb Other(Memory.Aligned(), 0x1000, 12, AddressOf(Memory.Aligned()));
  ASSERT_EQ(Other.Install(Mmst()), EFI_SUCCESS);
  EXPECT_EQ(Device()->WorkFvb, &Pellin::gRpmbFvbInstance.FvbProtocol);
  EXPECT_EQ(Os.Store, Before);
  EXPECT_EQ(Memory.Aligned()[0x4000], 0xFF) << "no working area on the other FVB";
  EFI_GUID Guid = MM_FTW_PROTOCOL_GUID;
  UINTN Size = 0;
  EXPECT_EQ(Mmst()->MmLocateHandle(ByProtocol, &Guid, nullptr, &Size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(EFI_HANDLE)) << "one interface";
}

TEST(FtwEntry, RefusesAnOldSystemTableAndRegistersNothing) {
  MmCoreEnvironment Core;
  EFI_MM_SYSTEM_TABLE Old = *Core.Mmst();
  Old.Hdr.Revision = 0x00010031;
  EXPECT_EQ(Ferrow::FtwEntryPoint(nullptr, &Old), EFI_INCOMPATIBLE_VERSION);
  EXPECT_FALSE(FtwInstalled(Core.Mmst()));
}

TEST(FtwEntry, WithoutAnFvbThereIsNoBaseToReadAndTheEntryFails) {
  MmCoreEnvironment Core;
  EXPECT_EQ(Ferrow::FtwEntryPoint(nullptr, Core.Mmst()), EFI_NOT_FOUND);
  EXPECT_FALSE(FtwInstalled(Core.Mmst()));
}

TEST(FtwEntry, TheServiceComesUpWhenAnFvbHoldingItsAreasIsInstalled) {
  MmCoreEnvironment Core;
  FvbMemory Memory;
  UINT8 *Nv = Memory.Aligned();
  // The first FVB gives the NV base but holds only the NV region.
  TestFvb Region(Nv, 0x1000, 4, AddressOf(Nv));
  ASSERT_EQ(Region.Install(Core.Mmst()), EFI_SUCCESS);
  ASSERT_EQ(Ferrow::FtwEntryPoint(nullptr, Core.Mmst()), EFI_SUCCESS);
  EXPECT_FALSE(FtwInstalled(Core.Mmst()));

  // The next one holds both areas, from its own LBA 0.
  TestFvb Areas(Nv + 0x4000, 0x1000, 8, 0);
  ASSERT_EQ(Areas.Install(Core.Mmst()), EFI_SUCCESS);
  ASSERT_TRUE(FtwInstalled(Core.Mmst()));
  const Ferrow::FTW_DRIVER_DATA &Data = *Ferrow::gFtwDevice;
  EXPECT_EQ(Data.WorkFvb, &Areas.Interface);
  EXPECT_EQ(Data.WorkAreaLba, 0u);
  EXPECT_EQ(Data.WorkBlockStartLba, 0u);
  EXPECT_EQ(Data.SpareStartLba, 4u);
  EXPECT_EQ(Bytes(Nv + 0x4000, Nv + 0x4020), WorkAreaTemplate());
}

TEST(FtwEntry, AreasAnFvbCannotHoldLeaveTheServiceDown) {
  struct Case {
    const char *Name;
    size_t FvbOffset; // of the FVB from the aligned memory
    size_t NvOffset;  // of the NV base it reports
    UINTN BlockSize;
    UINTN Count;
    EFI_FVB_ATTRIBUTES_2 Attributes;
  };
  const Case Cases[] = {
      {"not writable", 0, 0, 0x1000, 12, 0x00000E16},
      {"blocks of no power of two", 0, 0, 0x3000, 4, 0x00000E36},
      {"a working area off its blocks", 0, 0x800, 0x1000, 13, 0x00000E36},
      {"a working area across blocks", 0, 0x2000, 0x4000, 4, 0x00000E36},
      {"a spare area past the FVB", 0, 0, 0x1000, 11, 0x00000E36},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(Row.Name);
    MmCoreEnvironment Core;
    FvbMemory Memory;
    TestFvb Fvb(Memory.Aligned() + Row.FvbOffset, Row.BlockSize, Row.Count,
                AddressOf(Memory.Aligned() + Row.NvOffset));
    Fvb.Attributes = Row.Attributes;
    ASSERT_EQ(Fvb.Install(Core.Mmst()), EFI_SUCCESS);
    EXPECT_EQ(Ferrow::FtwEntryPoint(nullptr, Core.Mmst()), EFI_SUCCESS);
    EXPECT_FALSE(FtwInstalled(Core.Mmst()));
    EXPECT_EQ(Memory.Aligned()[Row.NvOffset + 0x4000], 0xFF) << "nothing written";
  }
}

// A spare area that is not a whole number of its FVB's blocks can never
// work: the entry stops for good and never returns. The child is ended by
// an alarm after a second; an entry that returned would exit with status 0.
// The child is forked, not started again from the test program ("threadsafe"
// style): a program run through an emulator cannot start itself.
TEST(FtwEntryDeathTest, ASpareAreaOfPartBlocksHaltsTheDriverForGood) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        MmCoreEnvironment Core;
        FvbMemory Memory;
        // One block of 64 KiB holds both areas, and the spare area is a
        // quarter of it.
        TestFvb Fvb(Memory.Aligned(), 0x10000, 1, AddressOf(Memory.Aligned()));
        if (Fvb.Install(Core.Mmst()) != EFI_SUCCESS) {
          _exit(1);
        }
        alarm(1);
        (void)Ferrow::FtwEntryPoint(nullptr, Core.Mmst());
        _exit(0);
      },
      testing::KilledBySignal(SIGALRM), "");
}

} // namespace
