// Device access to the areas: state bits, and byte ranges that span blocks
// moved one block per device call.

#include <vector>

#include "FtwFixture.h"
#include "ftw/WorkAreaAccess.h"

namespace {

TEST_F(FtwTest, SetStateBitWritesOneByteEvenWhenTheBitIsClearAlready) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Device()->WorkFvb;
  const size_t Calls = Conduit.CallCount();
  // Offset 0x1105 of LBA 4 is byte 0x105 of LBA 5.
  ASSERT_EQ(Ferrow::SetStateBit(Fvb, BLOCK, 4, 0x1105, 0x02), EFI_SUCCESS);
  EXPECT_EQ(Os.Store[0x5105], 0xFD);
  ASSERT_EQ(Ferrow::SetStateBit(Fvb, BLOCK, 5, 0x105, 0x02), EFI_SUCCESS);
  EXPECT_EQ(Os.Store[0x5105], 0xFD);
  ASSERT_EQ(Conduit.CallCount(), Calls + 2);
  for (size_t Call = Calls; Call < Calls + 2; Call++) {
    EXPECT_EQ(Conduit.Call(Call)[3], RPMB_SERVICE_WRITE);
    EXPECT_EQ(Conduit.Call(Call)[5], 1u);
    EXPECT_EQ(Conduit.Call(Call)[6], 0x5105u);
  }
}

// An FVB whose Read notes each call and passes it on to another FVB (its other
// members are not for use).
struct CountingFvb {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL Interface;
  const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Inner;
  struct Call {
    EFI_LBA Lba;
    UINTN Offset;
    UINTN Bytes;
    bool operator==(const Call &) const = default;
  };
  std::vector<Call> Reads;

  explicit CountingFvb(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Wrapped)
      : Interface(*Wrapped), Inner(Wrapped) {
    Interface.Read = [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN Offset,
                        UINTN *NumBytes, UINT8 *Buffer) {
      auto *Self =
          reinterpret_cast<CountingFvb *>(const_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *>(This));
      Self->Reads.push_back({Lba, Offset, *NumBytes});
      return Self->Inner->Read(Self->Inner, Lba, Offset, NumBytes, Buffer);
    };
  }
};

TEST_F(FtwTest, AreaBytesAreMovedOneBlockPerDeviceCall) {
  ASSERT_NO_FATAL_FAILURE(Start());
  CountingFvb Counting(Device()->WorkFvb);
  Bytes Data = NvData(3, 0, 0, 0x1800);

  const size_t Calls = Conduit.CallCount();
  ASSERT_EQ(Ferrow::WriteAreaBytes(Device()->WorkFvb, BLOCK, 0, 0x1800, 0x1800, Data.data()),
            EFI_SUCCESS);
  ASSERT_EQ(Conduit.CallCount(), Calls + 2);
  EXPECT_EQ(Conduit.Call(Calls)[6], 0x1800u);
  EXPECT_EQ(Conduit.Call(Calls)[5], 0x800u);
  EXPECT_EQ(Conduit.Call(Calls + 1)[6], 0x2000u);
  EXPECT_EQ(Conduit.Call(Calls + 1)[5], 0x1000u);
  EXPECT_EQ(Stored(0x1800, 0x1800), Data);

  Bytes Back(0x1800);
  ASSERT_EQ(Ferrow::ReadAreaBytes(&Counting.Interface, BLOCK, 4, 0x1800, 0x1800, Back.data()),
            EFI_SUCCESS);
  EXPECT_EQ(Counting.Reads, (std::vector<CountingFvb::Call>{{5, 0x800, 0x800}, {6, 0, 0x1000}}));
  EXPECT_EQ(Back, Stored(0x5800, 0x1800));
}

} // namespace
