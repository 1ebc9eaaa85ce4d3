// Device access to the areas: state bits, and byte ranges that span blocks
// moved one block per device call.

#include <functional>
#include <optional>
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

// An FVB that notes each read and write and passes it on to another FVB (its
// other members are not for use). With ReadMoves (WriteMoves) set, every read
// (write) moves at most that many bytes and still reports success with that
// count, as a faulty device might.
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
  std::vector<Call> Writes;
  std::optional<UINTN> ReadMoves;
  std::optional<UINTN> WriteMoves;

  explicit CountingFvb(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Wrapped)
      : Interface(*Wrapped), Inner(Wrapped) {
    Interface.Read = [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN Offset,
                        UINTN *NumBytes, UINT8 *Buffer) {
      CountingFvb *Self = Of(This);
      Self->Reads.push_back({Lba, Offset, *NumBytes});
      return PassOn(Self->Inner->Read, Self->Inner, Self->ReadMoves, Lba, Offset, NumBytes, Buffer);
    };
    Interface.Write = [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN Offset,
                         UINTN *NumBytes, UINT8 *Buffer) {
      CountingFvb *Self = Of(This);
      Self->Writes.push_back({Lba, Offset, *NumBytes});
      return PassOn(Self->Inner->Write, Self->Inner, Self->WriteMoves, Lba, Offset, NumBytes,
                    Buffer);
    };
  }

private:
  static CountingFvb *Of(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This) {
    return reinterpret_cast<CountingFvb *>(const_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *>(This));
  }
  template <typename Operation>
  static EFI_STATUS PassOn(Operation Move, const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Inner,
                           std::optional<UINTN> Moves, EFI_LBA Lba, UINTN Offset, UINTN *NumBytes,
                           UINT8 *Buffer) {
    if (Moves && *NumBytes > *Moves) {
      *NumBytes = *Moves;
      if (*NumBytes == 0) {
        return EFI_SUCCESS;
      }
    }
    return Move(Inner, Lba, Offset, NumBytes, Buffer);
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

// A device that answers a read or write with success but moves fewer bytes
// than asked is failing: nothing may go on as if the bytes had moved. For
// the state byte a short read would leave 0 in the buffer, and writing that
// back would set every flag of the byte at once.
TEST_F(FtwTest, ADeviceCallThatMovesFewerBytesThanAskedFails) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char *Name;
    std::optional<UINTN> ReadMoves;
    std::optional<UINTN> WriteMoves;
    std::function<EFI_STATUS(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, UINT8 *)> Run;
    EFI_STATUS Status;
    size_t Writes; // the write calls the operation may make before it stops
  };
  const size_t StateByte = WORK_AREA + 0x100;
  const auto SetBit = [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, UINT8 *) {
    return Ferrow::SetStateBit(Fvb, BLOCK, 4, 0x100, 0x02);
  };
  const Case Cases[] = {
      {"a state bit whose read moves nothing", 0, {}, SetBit, EFI_ABORTED, 0},
      {"a state bit whose write moves nothing", {}, 0, SetBit, EFI_DEVICE_ERROR, 1},
      {"area bytes read",
       0x7FF,
       {},
       [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, UINT8 *Buffer) {
         return Ferrow::ReadAreaBytes(Fvb, BLOCK, 4, 0x800, 0x1000, Buffer);
       },
       EFI_ABORTED,
       0},
      {"area bytes written",
       {},
       0x7FF,
       [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, UINT8 *Buffer) {
         return Ferrow::WriteAreaBytes(Fvb, BLOCK, 4, 0x800, 0x1000, Buffer);
       },
       EFI_ABORTED,
       1},
      {"blocks read",
       0xFFF,
       {},
       [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, UINT8 *Buffer) {
         return Ferrow::ReadBlocks(Fvb, BLOCK, 6, 0x2000, Buffer);
       },
       EFI_DEVICE_ERROR,
       0},
      {"blocks written",
       {},
       0xFFF,
       [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, UINT8 *Buffer) {
         return Ferrow::WriteBlocks(Fvb, BLOCK, 6, 0x2000, Buffer);
       },
       EFI_DEVICE_ERROR,
       1},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(Row.Name);
    CountingFvb Short(Device()->WorkFvb);
    Short.ReadMoves = Row.ReadMoves;
    Short.WriteMoves = Row.WriteMoves;
    Bytes Buffer(0x2000, 0xA5);
    const Bytes Before = Os.Store;
    EXPECT_EQ(Row.Run(&Short.Interface, Buffer.data()), Row.Status);
    EXPECT_EQ(Short.Writes.size(), Row.Writes) << "it stops at the short call";
    EXPECT_EQ(Os.Store[StateByte], Before[StateByte]) << "no flag was set";
    Os.Store = Before;
  }
}

} // namespace
