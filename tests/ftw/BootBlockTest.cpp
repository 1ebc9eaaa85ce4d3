// Writes onto the boot block, which go through the boot-block swap component
// (absent from this system, so a test plays it here).

#include "ftw/BootBlock.h"
#include "FtwFixture.h"
#include "ftw/BootBlockSwap.h"

namespace {

using Ferrow::BOOT_BLOCK_SWAP_PROTOCOL;

class BootBlockTest : public FtwTest {
protected:
  void SetUp() override {
    FtwTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(Start());
  }
};

// A swap component that names the RPMB FVB as the boot block and notes the
// flags it is given.
struct FakeSwap {
  BOOT_BLOCK_SWAP_PROTOCOL Interface;
  EFI_PHYSICAL_ADDRESS BootBase = 0;
  BOOLEAN Swapped = FALSE;
  std::vector<BOOLEAN> Set;

  FakeSwap() {
    Interface.GetSwapRanges = [](const BOOT_BLOCK_SWAP_PROTOCOL *This, EFI_PHYSICAL_ADDRESS *Boot,
                                 UINTN *BootSize, EFI_PHYSICAL_ADDRESS *Backup, UINTN *BackupSize) {
      *Boot = Of(This)->BootBase;
      *Backup = 0;
      *BootSize = *BackupSize = 0;
      return EFI_SUCCESS;
    };
    Interface.GetSwapFlag = [](const BOOT_BLOCK_SWAP_PROTOCOL *This, BOOLEAN *Out) {
      *Out = Of(This)->Swapped;
      return EFI_SUCCESS;
    };
    Interface.SetSwapFlag = [](const BOOT_BLOCK_SWAP_PROTOCOL *This, BOOLEAN Value) {
      Of(This)->Set.push_back(Value);
      return EFI_SUCCESS;
    };
  }
  static FakeSwap *Of(const BOOT_BLOCK_SWAP_PROTOCOL *This) {
    return reinterpret_cast<FakeSwap *>(const_cast<BOOT_BLOCK_SWAP_PROTOCOL *>(This));
  }
};

TEST_F(BootBlockTest, WithoutTheSwapComponentNoFvbIsTheBootBlock) {
  EXPECT_FALSE(Ferrow::IsBootBlockFvb(Device()->WorkFvb));
  EXPECT_EQ(Ferrow::CopySpareToBootBlock(Device()), EFI_NOT_FOUND);
}

TEST_F(BootBlockTest, ABootBlockWriteGoesThroughTheSwapComponent) {
  FakeSwap Swap;
  Swap.BootBase = Pellin::gRpmbFvbInstance.MemBaseAddress;
  EFI_HANDLE Handle = nullptr;
  EFI_GUID Guid = Ferrow::BOOT_BLOCK_SWAP_PROTOCOL_GUID;
  ASSERT_EQ(
      Mmst()->MmInstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, &Swap.Interface),
      EFI_SUCCESS);
  EXPECT_TRUE(Ferrow::IsBootBlockFvb(Device()->WorkFvb));

  ASSERT_EQ(Write(1, 0, Bytes(0x10, 0x42)), EFI_SUCCESS);
  // Marked as a boot-block write, then done and complete.
  EXPECT_EQ(Os.Store[WORK_AREA + 72], RECORD_DONE & ~REC_STATE_BOOT_BLOCK);
  EXPECT_EQ(Os.Store[WORK_AREA + 32], HEADER_COMPLETE);
  // The swap is set while the spare area takes the new block, then restored.
  EXPECT_EQ(Swap.Set, (std::vector<BOOLEAN>{TRUE, FALSE}));
}

} // namespace
