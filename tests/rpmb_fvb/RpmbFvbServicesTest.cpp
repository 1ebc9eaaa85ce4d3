// The protocol members once the driver runs: reads from the mirror, writes and
// erases through the secure OS first, and the ranges they refuse.

#include <cstdint>

#include "RpmbTestFixture.h"

namespace {

// Each test begins with the driver running on a store in use and a mirror equal to it. SetUp notes
// how many calls start-up made, so that the tests count and index only the calls they cause
// themselves.
class StartedFvb : public RpmbFvbTest {
protected:
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = nullptr;
  size_t CallsAtStart = 0;

  void SetUp() override {
    // The store must be in place before the entry runs, because the mirror compared below is
    // filled by then.
    Os.Store = StoreInUse();
    Fvb = Start();
    CallsAtStart = Conduit.CallCount();
    ASSERT_EQ(MirrorBytes(Fvb), Os.Store);
  }

  size_t NewCalls() const { return Conduit.CallCount() - CallsAtStart; }
  // Number 0 is the first call after start-up. Assert NewCalls() first, so that the call asked for
  // exists.
  SupervisorCallWords NewCall(size_t Number) const { return Conduit.Call(CallsAtStart + Number); }

  // EraseBlocks takes its pairs as variable arguments, which are not converted to a parameter
  // type: a plain 0 would be passed as an int. This gives an argument the full width of EFI_LBA,
  // as UINTN{} does for the counts.
  static EFI_LBA Lba(uint64_t Value) { return Value; }
};

TEST_F(StartedFvb, ReportsItsAttributesAndRefusesToChangeThem) {
  EFI_FVB_ATTRIBUTES_2 Attributes = 0;
  EXPECT_EQ(Fvb->GetAttributes(Fvb, &Attributes), EFI_SUCCESS);
  EXPECT_EQ(Attributes, 0x00000E36u);
  // A value unlike the real attributes shows that the refused call does not write the current ones
  // back either.
  Attributes = 0x12345678;
  EXPECT_EQ(Fvb->SetAttributes(Fvb, &Attributes), EFI_UNSUPPORTED);
  EXPECT_EQ(Attributes, 0x12345678u);
  EXPECT_EQ(Fvb->ParentHandle, nullptr);
  EXPECT_EQ(NewCalls(), 0u);
}

TEST_F(StartedFvb, GetBlockSizeCountsTheBlocksFromLba) {
  struct Case {
    uint64_t Lba;
    EFI_STATUS Status;
    UINTN NumberOfBlocks;
  };
  // The store has 12 blocks, so 12 are left from block 0 and one from block 11. The low 32 bits of
  // 0x100000000 are 0, so a check on a truncated Lba would take it for block 0.
  const Case Cases[] = {{0, EFI_SUCCESS, 12},
                        {11, EFI_SUCCESS, 1},
                        {12, EFI_INVALID_PARAMETER, 0},
                        {0x100000000ull, EFI_INVALID_PARAMETER, 0},
                        {~0ull, EFI_INVALID_PARAMETER, 0}};
  for (const Case &Each : Cases) {
    UINTN BlockSize = 0xAAAA;
    UINTN NumberOfBlocks = 0xBBBB;
    EXPECT_EQ(Fvb->GetBlockSize(Fvb, Each.Lba, &BlockSize, &NumberOfBlocks), Each.Status)
        << "Lba " << Each.Lba;
    if (Each.Status == EFI_SUCCESS) {
      EXPECT_EQ(BlockSize, 0x1000u);
      EXPECT_EQ(NumberOfBlocks, Each.NumberOfBlocks);
    } else {
      EXPECT_EQ(BlockSize, 0xAAAAu) << "nothing written on failure";
      EXPECT_EQ(NumberOfBlocks, 0xBBBBu);
    }
  }
  EXPECT_EQ(NewCalls(), 0u);
}

TEST_F(StartedFvb, ReadCopiesAcrossBlocksFromTheMirrorOnly) {
  uint8_t Buffer[0x1800];
  UINTN NumBytes = sizeof(Buffer);
  // Block 2 at 0xC00 is store offset 0x2C00. From there 0x1800 bytes run to 0x4400: the last 0x400
  // of block 2, all of block 3 and the first 0x400 of block 4.
  ASSERT_EQ(Fvb->Read(Fvb, 2, 0xC00, &NumBytes, Buffer), EFI_SUCCESS);
  EXPECT_EQ(NumBytes, sizeof(Buffer));
  EXPECT_EQ(Bytes(Buffer, Buffer + sizeof(Buffer)),
            Bytes(Os.Store.begin() + 0x2C00, Os.Store.begin() + 0x4400));

  // The store changing behind the driver's back shows that reads stay in memory.
  Os.Store[0x2C00] ^= 0xFF;
  ASSERT_EQ(Fvb->Read(Fvb, 2, 0xC00, &NumBytes, Buffer), EFI_SUCCESS);
  // The flip changed every bit of this byte, so a match would mean that it came from the store.
  EXPECT_NE(Buffer[0], Os.Store[0x2C00]);
  EXPECT_EQ(NewCalls(), 0u);
}

TEST_F(StartedFvb, WriteSendsTheCallersBufferThenUpdatesTheMirror) {
  uint8_t Data[16];
  for (size_t Index = 0; Index < sizeof(Data); Index++) {
    Data[Index] = static_cast<uint8_t>(0xC0 + Index);
  }
  UINTN NumBytes = sizeof(Data);
  ASSERT_EQ(Fvb->Write(Fvb, 5, 0x20, &NumBytes, Data), EFI_SUCCESS);
  EXPECT_EQ(NumBytes, sizeof(Data));
  ASSERT_EQ(NewCalls(), 1u);
  // The request carries the address of Data itself, so the bytes are not staged in the mirror or
  // another buffer first. The offset is counted from the start of the store: 0x5020.
  EXPECT_EQ(NewCall(0), (SupervisorCallWords{0x8400006F, 4, 0, RPMB_SERVICE_WRITE, AddressOf(Data),
                                             16, 5 * 0x1000 + 0x20, 0}));
  EXPECT_EQ(Bytes(Os.Store.begin() + 0x5020, Os.Store.begin() + 0x5030), Bytes(Data, Data + 16));
  EXPECT_EQ(MirrorBytes(Fvb), Os.Store);

  // Any bytes over any bytes: 0x00 can become 0xFF again without an erase.
  uint8_t Ones[16];
  std::memset(Ones, 0xFF, sizeof(Ones));
  ASSERT_EQ(Fvb->Write(Fvb, 5, 0x20, &NumBytes, Ones), EFI_SUCCESS);
  // This byte goes from 0xC0 to 0xFF, which sets bits that flash memory would need an erase for.
  EXPECT_EQ(MirrorOf(Fvb)[0x5020], 0xFF);
  EXPECT_EQ(MirrorBytes(Fvb), Os.Store);
}

TEST_F(StartedFvb, ACrossBlockWriteIsOneRequest) {
  uint8_t Data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  UINTN NumBytes = sizeof(Data);
  // Only 4 bytes of block 1 are left at 0xFFC, so half of the data falls into block 2. The end of
  // a block is no limit for a write; the request starts at 0x1000 + 0xFFC = 0x1FFC.
  ASSERT_EQ(Fvb->Write(Fvb, 1, 0xFFC, &NumBytes, Data), EFI_SUCCESS);
  ASSERT_EQ(NewCalls(), 1u);
  EXPECT_EQ(NewCall(0)[5], 8u);
  EXPECT_EQ(NewCall(0)[6], 0x1FFCu);

  uint8_t Back[8] = {};
  // NumBytes is still 8, so four older bytes follow the tail in Back and only the first four are
  // compared.
  ASSERT_EQ(Fvb->Read(Fvb, 2, 0, &NumBytes, Back), EFI_SUCCESS);
  EXPECT_EQ(Bytes(Back, Back + 4), Bytes(Data + 4, Data + 8)) << "block 2 begins with the tail";
  EXPECT_EQ(Bytes(Os.Store.begin() + 0x1FFC, Os.Store.begin() + 0x2004), Bytes(Data, Data + 8));
  EXPECT_EQ(MirrorBytes(Fvb), Os.Store);
}

TEST_F(StartedFvb, ARefusedWriteLeavesTheMirrorUnchanged) {
  struct Case {
    SupervisorCallReply Reply;
    EFI_STATUS Status;
  };
  // Two refusals by the service, each turned into its own EFI status, then a failure of the call
  // itself, which has no service status to translate.
  const Case Cases[] = {{SecureOs::Reply(RPMB_STATUS_INVALID_PARAMETER), EFI_INVALID_PARAMETER},
                        {SecureOs::Reply(-3), EFI_ACCESS_DENIED},
                        // w3 is 0 here: the write must not count as done.
                        {FfaErrorReply(FFA_RET_DENIED), EFI_DEVICE_ERROR}};
  const Bytes Before = MirrorBytes(Fvb);
  for (const Case &Each : Cases) {
    Os.Refusals[RPMB_SERVICE_WRITE] = Each.Reply;
    uint8_t Data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    UINTN NumBytes = sizeof(Data);
    // The mirror may change only after a good reply. If it were updated first, the Read below
    // would find DE AD BE EF.
    EXPECT_EQ(Fvb->Write(Fvb, 0, 0x100, &NumBytes, Data), Each.Status);

    uint8_t Back[4] = {};
    ASSERT_EQ(Fvb->Read(Fvb, 0, 0x100, &NumBytes, Back), EFI_SUCCESS);
    EXPECT_EQ(Bytes(Back, Back + 4), Bytes(Before.begin() + 0x100, Before.begin() + 0x104));
    EXPECT_EQ(MirrorBytes(Fvb), Before);
  }
}

TEST_F(StartedFvb, ReadAndWriteRefuseRangesPastTheStore) {
  struct Case {
    uint64_t Lba;
    UINTN Offset;
    UINTN NumBytes;
  };
  // The store ends at 0xC000. {0, 0xC000, 1} starts there, and {11, 0xFFF, 2} starts on the last
  // byte, 0xBFFF, and passes the end by one. The entries marked as wrapping would look small after
  // an overflow, so only a check that cannot wrap refuses them.
  const Case Cases[] = {
      {0, 0xC000, 1},
      {0, 0, 0xC001},
      {11, 0xFFF, 2},
      {12, 0, 1},
      {0, 0xFFFFFFFF, 1},               // wraps to 0 in 32 bits
      {0, 1, 0xFFFFFFFF},               // wraps to 0 in 32 bits
      {0x100000, 0, 1},                 // Lba × 0x1000 wraps to 0 in 32 bits
      {0x0010000000000000ull, 0, 1},    // Lba × 0x1000 wraps to 0 in 64 bits
      {0x000FFFFFFFFFFFFFull, 0xFFF, 1} // Lba × 0x1000 + Offset + 1 wraps to 0 in 64 bits
  };
  const Bytes Before = MirrorBytes(Fvb);
  for (const Case &Each : Cases) {
    // Sixteen bytes are enough only because these requests are refused before anything is copied:
    // a length such as 0xC001 would overrun the buffer. A case that succeeds does not belong in
    // this table.
    uint8_t Buffer[16];
    std::memset(Buffer, 0x77, sizeof(Buffer));
    UINTN NumBytes = Each.NumBytes;
    EXPECT_EQ(Fvb->Read(Fvb, Each.Lba, Each.Offset, &NumBytes, Buffer), EFI_INVALID_PARAMETER)
        << "Lba 0x" << std::hex << Each.Lba << " Offset 0x" << Each.Offset;
    EXPECT_EQ(Fvb->Write(Fvb, Each.Lba, Each.Offset, &NumBytes, Buffer), EFI_INVALID_PARAMETER)
        << "Lba 0x" << std::hex << Each.Lba << " Offset 0x" << Each.Offset;
    // A range that fits in part is not shortened: {11, 0xFFF, 2} does not come back as 1.
    EXPECT_EQ(NumBytes, Each.NumBytes);
    EXPECT_EQ(Bytes(Buffer, Buffer + sizeof(Buffer)), Bytes(sizeof(Buffer), 0x77));
  }
  EXPECT_EQ(NewCalls(), 0u);
  EXPECT_EQ(MirrorBytes(Fvb), Before);

  // The last byte and the whole store still go through.
  uint8_t Last = 0;
  UINTN One = 1;
  // Offset 0xBFFF is the last valid one; with the refused 0xC000 above it fixes the limit from
  // both sides.
  EXPECT_EQ(Fvb->Read(Fvb, 11, 0xFFF, &One, &Last), EFI_SUCCESS);
  EXPECT_EQ(Last, Os.Store.back());
  Bytes Whole(RPMB_STORE_SIZE);
  UINTN All = RPMB_STORE_SIZE;
  EXPECT_EQ(Fvb->Read(Fvb, 0, 0, &All, Whole.data()), EFI_SUCCESS);
  EXPECT_EQ(Whole, Os.Store);
}

TEST_F(StartedFvb, ReadAndWriteRefuseMissingArguments) {
  uint8_t Byte = 0;
  UINTN NumBytes = 1;
  // Block 0, offset 0 and one byte form a valid range, so the null pointer alone causes each
  // refusal.
  EXPECT_EQ(Fvb->Read(Fvb, 0, 0, nullptr, &Byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fvb->Read(Fvb, 0, 0, &NumBytes, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fvb->Write(Fvb, 0, 0, nullptr, &Byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fvb->Write(Fvb, 0, 0, &NumBytes, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NewCalls(), 0u);
}

TEST_F(StartedFvb, EraseBlocksOfTheWholeStoreIsOneRequest) {
  ASSERT_EQ(Fvb->EraseBlocks(Fvb, Lba(0), UINTN{12}, EFI_LBA_LIST_TERMINATOR), EFI_SUCCESS);
  ASSERT_EQ(NewCalls(), 1u);
  const SupervisorCallWords Erase = NewCall(0);
  EXPECT_EQ(Erase[3], RPMB_SERVICE_WRITE);
  // If the mirror were filled first and used as the source, a refused erase would leave 0xFF in it
  // while the store kept its data.
  EXPECT_NE(Erase[4], AddressOf(MirrorOf(Fvb))) << "the 0xFF bytes come from their own buffer";
  EXPECT_EQ(Erase[5], 0xC000u);
  EXPECT_EQ(Erase[6], 0u);
  EXPECT_EQ(Os.Store, Bytes(RPMB_STORE_SIZE, 0xFF));
  EXPECT_EQ(MirrorBytes(Fvb), Os.Store);
}

TEST_F(StartedFvb, EraseBlocksRefusesBadPairsWithoutARequest) {
  const Bytes Before = Os.Store;
  EXPECT_EQ(Fvb->EraseBlocks(Fvb, Lba(11), UINTN{2}, EFI_LBA_LIST_TERMINATOR),
            EFI_INVALID_PARAMETER);
  // A count of 0 is an error and not an erase of nothing.
  EXPECT_EQ(Fvb->EraseBlocks(Fvb, Lba(3), UINTN{0}, EFI_LBA_LIST_TERMINATOR),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fvb->EraseBlocks(Fvb, Lba(12), UINTN{1}, EFI_LBA_LIST_TERMINATOR),
            EFI_INVALID_PARAMETER);
  // In 32 bits 1 + 0xFFFFFFFF wraps to 0, which would pass a comparison with the 12 blocks.
  EXPECT_EQ(Fvb->EraseBlocks(Fvb, Lba(1), UINTN{0xFFFFFFFF}, EFI_LBA_LIST_TERMINATOR),
            EFI_INVALID_PARAMETER);
  // A list without pairs is valid and succeeds.
  EXPECT_EQ(Fvb->EraseBlocks(Fvb, EFI_LBA_LIST_TERMINATOR), EFI_SUCCESS);
  EXPECT_EQ(NewCalls(), 0u);
  EXPECT_EQ(Os.Store, Before);
  EXPECT_EQ(MirrorBytes(Fvb), Before);
}

TEST_F(StartedFvb, EraseBlocksKeepsThePairsBeforeAFailingOne) {
  const Bytes Before = Os.Store;
  // Pairs are checked and carried out one at a time. Blocks 4 to 7 are erased before (11, 2) fails
  // its range check, which makes no request, hence the single call. Checking the whole list first
  // would leave the store as it was.
  EXPECT_EQ(Fvb->EraseBlocks(Fvb, Lba(4), UINTN{4}, Lba(11), UINTN{2}, EFI_LBA_LIST_TERMINATOR),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(NewCalls(), 1u);
  EXPECT_EQ(NewCall(0)[5], 0x4000u);
  EXPECT_EQ(NewCall(0)[6], 0x4000u);
  Bytes Expected = Before;
  std::fill(Expected.begin() + 0x4000, Expected.begin() + 0x8000, 0xFF);
  EXPECT_EQ(Os.Store, Expected);
  EXPECT_EQ(MirrorBytes(Fvb), Expected);
}

TEST_F(StartedFvb, EraseBlocksStopsAtARefusedPairWithItsMirrorRangeUnchanged) {
  // Forces the reply to the second request, the one for (9, 2). The first is still answered by the
  // secure OS and erases block 0.
  Conduit.AnswerCall(CallsAtStart + 1, SecureOs::Reply(RPMB_STATUS_OUT_OF_RESOURCES));
  const Bytes Before = Os.Store;
  EXPECT_EQ(Fvb->EraseBlocks(Fvb, Lba(0), UINTN{1}, Lba(9), UINTN{2}, Lba(3), UINTN{1},
                             EFI_LBA_LIST_TERMINATOR),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(NewCalls(), 2u) << "the pair after the refused one is not tried";
  Bytes Expected = Before;
  std::fill(Expected.begin(), Expected.begin() + 0x1000, 0xFF);
  EXPECT_EQ(MirrorBytes(Fvb), Expected);
  // The forced reply took the place of the secure OS's own, so blocks 9 and 10 keep their data in
  // the store too.
  EXPECT_EQ(Os.Store, Expected);
}

} // namespace
