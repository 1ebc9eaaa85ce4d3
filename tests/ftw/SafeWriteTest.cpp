// Reserving write sets and writing through the spare area: the device
// requests a write makes, in order, the sizes and refusals, write sets of
// several records, the sets without records, and a write into the work
// blocks themselves.

#include <algorithm>

#include "FtwFixture.h"

namespace {

struct Request {
  UINT32 Offset;
  UINT32 Length;
  bool operator==(const Request &) const = default;
};

std::ostream &operator<<(std::ostream &Out, const Request &R) {
  return Out << "{0x" << std::hex << R.Offset << ", 0x" << R.Length << std::dec << "}";
}

class SafeWriteTest : public FtwTest {
protected:
  void SetUp() override {
    FtwTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(Start());
  }

  // The write requests since call number From of the conduit.
  std::vector<Request> WritesSince(size_t From) const {
    std::vector<Request> Found;
    for (size_t Call = From; Call < Conduit.CallCount(); Call++) {
      const SupervisorCallWords W = Conduit.Call(Call);
      if (W[3] == RPMB_SERVICE_WRITE) {
        Found.push_back({W[6], W[5]});
      }
    }
    return Found;
  }

  uint8_t HeaderState(size_t AreaOffset) const { return Os.Store[WORK_AREA + AreaOffset]; }
};

// The spare area put back after a write: an erase and four block writes.
const std::vector<Request> SpareRestore = {
    {0x8000, 0x4000}, {0x8000, 0x1000}, {0x9000, 0x1000}, {0xA000, 0x1000}, {0xB000, 0x1000}};

TEST_F(SafeWriteTest, AOneBlockWriteMakesThirteenRequestsAndFifteenWithItsOwnSet) {
  // A set of its own: header, records-ready flag, then the write itself.
  const Bytes First = NvData(1, 2, 0x123, 0x80);
  size_t From = Conduit.CallCount();
  ASSERT_EQ(Write(2, 0x123, First), EFI_SUCCESS);
  std::vector<Request> Expected = {
      {0x4020, 40},     // the write header at offset 32
      {0x4020, 1},      // HDR_STATE_RECORDS_READY
      {0x4048, 40},     // the record at offset 72
      {0x8000, 0x4000}, // the spare area erased
      {0x8000, 0x1000}, // the target image
      {0x4048, 1},      // REC_STATE_SPARE_DONE
      {0x2000, 0x1000}, // the target erased
      {0x2000, 0x1000}, // and written
      {0x4048, 1},      // REC_STATE_TARGET_DONE
      {0x4020, 1},      // HDR_STATE_COMPLETE
  };
  Expected.insert(Expected.end(), SpareRestore.begin(), SpareRestore.end());
  EXPECT_EQ(WritesSince(From), Expected);
  EXPECT_EQ(Stored(0x2123, 0x80), First);
  EXPECT_EQ(HeaderState(32), HEADER_COMPLETE);
  EXPECT_EQ(Os.Store[WORK_AREA + 72], RECORD_DONE);

  // The next set lies 80 bytes further on; reserved by hand, the write is 13.
  ASSERT_EQ(Ftw->ReserveWrites(Ftw, &FTW_DEFAULT_OWNER_GUID, 0, 1), EFI_SUCCESS);
  From = Conduit.CallCount();
  ASSERT_EQ(Write(2, 0x123, NvData(2, 2, 0x123, 0x80)), EFI_SUCCESS);
  EXPECT_EQ(WritesSince(From).size(), 13u);
  EXPECT_EQ(WritesSince(From).front(), (Request{0x4000 + 112 + 40, 40}));
  EXPECT_EQ(HeaderState(112), HEADER_COMPLETE);
  EXPECT_EQ(LastHeaderOffset(), 112);
}

TEST_F(SafeWriteTest, TheSpareAreaHoldsWhatItHeldBefore) {
  const Bytes Spare = NvRegion(9);
  std::copy(Spare.begin(), Spare.end(), Os.Store.begin() + SPARE_AREA);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Write(1, 0, NvData(4, 1, 0, 0x10)), EFI_SUCCESS);
  EXPECT_EQ(SpareArea(), Spare);
}

TEST_F(SafeWriteTest, TheImageCoversEveryBlockTheChangeTouches) {
  struct Case {
    const char *Name;
    EFI_LBA Lba;
    UINTN Offset;
    UINTN Length;
    UINT32 ImageBytes; // staged and rewritten
  };
  const Case Cases[] = {
      {"two bytes across a block boundary", 1, 0xFFF, 2, 0x2000},
      {"an offset past the first block", 0, 0x2010, 0x10, 0x3000},
      {"the whole spare area", 0, 0x1000, 0x3000, 0x4000},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(Row.Name);
    const Bytes Before = Os.Store;
    const size_t From = Conduit.CallCount();
    const Bytes Data(Row.Length, 0x3C);
    ASSERT_EQ(Write(Row.Lba, Row.Offset, Data), EFI_SUCCESS);
    const std::vector<Request> Writes = WritesSince(From);
    // The pieces written into the spare area after its erase.
    auto Piece = std::find(Writes.begin(), Writes.end(), Request{0x8000, 0x4000}) + 1;
    UINT32 Staged = 0;
    for (; Piece != Writes.end() && Piece->Offset >= SPARE_AREA; ++Piece) {
      EXPECT_LE(Piece->Length, BLOCK);
      Staged += Piece->Length;
    }
    EXPECT_EQ(Staged, Row.ImageBytes);
    const UINT32 Target = static_cast<UINT32>(Row.Lba) * BLOCK;
    EXPECT_NE(std::find(Writes.begin(), Writes.end(), Request{Target, Row.ImageBytes}),
              Writes.end())
        << "the target erase";
    const size_t Changed = static_cast<size_t>(Row.Lba) * BLOCK + Row.Offset;
    EXPECT_EQ(Stored(Changed, Row.Length), Data);
    EXPECT_EQ(Stored(0, Changed), Slice(Before, 0, Changed)) << "the bytes before are kept";
  }
}

TEST_F(SafeWriteTest, AnImageLargerThanTheSpareAreaIsRefusedBeforeTheRecordIsWritten) {
  struct Case {
    const char *Name;
    UINTN Offset;
    UINTN Length;
  };
  const Case Cases[] = {
      {"one byte more than the spare area", 0x1000, 0x3001},
      // The offset and the length must not wrap the image small.
      {"an offset that wraps", 0xFFFFF000, 0x2000},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(Row.Name);
    const Bytes Before = Os.Store;
    const Bytes Data(Row.Length, 0x3C);
    ASSERT_EQ(Write(0, Row.Offset, Data), EFI_BAD_BUFFER_SIZE);
    // The write reserved its set first; its record slot stays free.
    EXPECT_EQ(Os.Store[WORK_AREA + 32], HEADER_RESERVED);
    EXPECT_EQ(Stored(WORK_AREA + 72, 40), Bytes(40, 0xFF));
    EXPECT_EQ(Stored(0, WORK_AREA), Slice(Before, 0, WORK_AREA));
    EXPECT_EQ(SpareArea(), Slice(Before, SPARE_AREA, AREA_SIZE));
  }
  // The same slot takes the next write.
  ASSERT_EQ(Write(1, 0, Bytes(4, 1)), EFI_SUCCESS);
  EXPECT_EQ(Os.Store[WORK_AREA + 72], RECORD_DONE);
}

TEST_F(SafeWriteTest, WithoutAnOpenSetPrivateDataIsRefused) {
  const uint8_t Private[8] = {};
  const Bytes Before = Os.Store;
  EXPECT_EQ(Write(1, 0, Bytes(4, 1), Private), EFI_NOT_READY);
  EXPECT_EQ(Os.Store, Before);
}

TEST_F(SafeWriteTest, ASetOfThreeRecordsIsWrittenRecordByRecord) {
  const EFI_GUID Owner = {0x11, 0x22, 0x33, {4, 5, 6, 7, 8, 9, 10, 11}};
  ASSERT_EQ(Ftw->ReserveWrites(Ftw, &Owner, 8, 3), EFI_SUCCESS);
  EXPECT_EQ(HeaderState(32), HEADER_RESERVED);
  EXPECT_EQ(Ftw->ReserveWrites(Ftw, &Owner, 0, 1), EFI_ACCESS_DENIED);

  for (uint8_t Record = 0; Record < 3; Record++) {
    SCOPED_TRACE(Record);
    const uint8_t Private[8] = {Record, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    ASSERT_EQ(Write(Record, 0x40, NvData(Record, Record, 0x40, 0x20), Private), EFI_SUCCESS);
    const size_t At = WORK_AREA + 72 + Record * 48;
    EXPECT_EQ(Os.Store[At], RECORD_DONE);
    EXPECT_EQ(Stored(At + 40, 8), Bytes(Private, Private + 8));
    EXPECT_EQ(HeaderState(32), Record < 2 ? HEADER_RESERVED : HEADER_COMPLETE);
  }
  // 40 + 3 x (40 + 8) = 184 bytes: the next set, reserved by the write itself.
  ASSERT_EQ(Write(1, 0, NvData(7, 1, 0, 0x10)), EFI_SUCCESS);
  EXPECT_EQ(LastHeaderOffset(), 32 + 184);
  EXPECT_EQ(HeaderState(32 + 184), HEADER_COMPLETE);
}

TEST_F(SafeWriteTest, AReservationMustFitTheQueue) {
  struct Case {
    UINTN PrivateSize;
    UINTN RecordCount;
    EFI_STATUS Status;
  };
  // 0x3FE0 bytes is the whole queue behind the area header.
  const Case Cases[] = {
      {0x3FE0 - 80, 1, EFI_SUCCESS},  {0x3FE0 - 80 + 1, 1, EFI_BUFFER_TOO_SMALL},
      {0, 407, EFI_SUCCESS}, // 40 + 407 x 40 = 16320
      {0, 408, EFI_BUFFER_TOO_SMALL}, {0xFFFFFFFF, 0xFFFFFFFF, EFI_BUFFER_TOO_SMALL},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(testing::Message() << Row.PrivateSize << " x " << Row.RecordCount);
    EXPECT_EQ(Ftw->ReserveWrites(Ftw, &FTW_DEFAULT_OWNER_GUID, Row.PrivateSize, Row.RecordCount),
              Row.Status);
    if (Row.Status == EFI_SUCCESS) {
      ASSERT_EQ(Ftw->AbandonWrite(Ftw), EFI_SUCCESS);
    }
  }
}

TEST_F(SafeWriteTest, AReservationThatDoesNotFitCompactsTheAreaFirst) {
  // A complete set up to 0x3F00: a set of 0x200 bytes no longer fits behind it.
  PutSet(Os.Store, 32, {HEADER_COMPLETE, 1, 0x3F00 - 32 - 80, {RECORD_DONE}});
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(LastHeaderOffset(), 0x3F00);
  const uint64_t Before = Writes();
  ASSERT_EQ(Ftw->ReserveWrites(Ftw, &FTW_DEFAULT_OWNER_GUID, 0x200 - 80, 1), EFI_SUCCESS);
  // The compaction's 20 writes, then the header and its flag at offset 32.
  EXPECT_EQ(Writes() - Before, 22u);
  EXPECT_EQ(HeaderState(32), HEADER_RESERVED);
  EXPECT_EQ(Stored(WORK_AREA + 72, AREA_SIZE - 72), Bytes(AREA_SIZE - 72, 0xFF));
}

TEST_F(SafeWriteTest, ASetWithoutRecordsTakesNoWriteAndIsClosed) {
  ASSERT_EQ(Ftw->ReserveWrites(Ftw, &FTW_DEFAULT_OWNER_GUID, 0, 0), EFI_SUCCESS);
  const Bytes Reserved = Os.Store;
  // Its header is where a record would be read: nothing may touch it.
  EXPECT_EQ(Write(1, 0, Bytes(4, 1)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Ftw->ResumeWrite(Ftw, FvbHandle), EFI_ACCESS_DENIED);
  EXPECT_EQ(Os.Store, Reserved);

  EFI_GUID Owner;
  EFI_LBA Lba = 77;
  UINTN Offset = 0;
  UINTN Length = 0;
  UINTN PrivateSize = 0;
  BOOLEAN Complete = FALSE;
  EXPECT_EQ(
      Ftw->QueryLastWrite(Ftw, &Owner, &Lba, &Offset, &Length, &PrivateSize, nullptr, &Complete),
      EFI_NOT_FOUND);
  EXPECT_TRUE(Complete);
  EXPECT_EQ(Lba, 77u);
  EXPECT_EQ(HeaderState(32), HEADER_COMPLETE);
  ASSERT_EQ(Write(1, 0, Bytes(4, 1)), EFI_SUCCESS);
  EXPECT_EQ(LastHeaderOffset(), 72);

  // One left open is closed by the next start, which writes nothing else.
  ASSERT_EQ(Ftw->ReserveWrites(Ftw, &FTW_DEFAULT_OWNER_GUID, 0, 0), EFI_SUCCESS);
  const uint64_t Before = Writes();
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Writes() - Before, 1u);
  EXPECT_EQ(HeaderState(152), HEADER_COMPLETE);
}

TEST_F(SafeWriteTest, AZeroLengthWriteCompletesWithoutTouchingATarget) {
  const Bytes Before = Os.Store;
  ASSERT_EQ(Write(1, 0, Bytes()), EFI_SUCCESS);
  EXPECT_EQ(HeaderState(32), HEADER_COMPLETE);
  EXPECT_EQ(Stored(0, WORK_AREA), Slice(Before, 0, WORK_AREA));
  EXPECT_EQ(SpareArea(), Slice(Before, SPARE_AREA, AREA_SIZE));
}

TEST_F(SafeWriteTest, AHandleWithoutAnFvbIsNotFound) {
  EFI_HANDLE Other = nullptr;
  EFI_GUID Guid = {0x1234, 0, 0, {}};
  ASSERT_EQ(Mmst()->MmInstallProtocolInterface(&Other, &Guid, EFI_NATIVE_INTERFACE, nullptr),
            EFI_SUCCESS);
  const Bytes Data(4, 1);
  EXPECT_EQ(Ftw->SafeWrite(Ftw, 1, 0, 4, nullptr, Other, Data.data()), EFI_NOT_FOUND);
  EXPECT_EQ(Ftw->ResumeWrite(Ftw, Other), EFI_NOT_FOUND);
}

TEST_F(SafeWriteTest, AForeignInterfaceIsRefused) {
  MM_FTW_PROTOCOL Copy = *Ftw;
  UINTN MaxSize = 0;
  EXPECT_EQ(Copy.QueryMaxWriteSize(&Copy, &MaxSize), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Copy.AbandonWrite(&Copy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ftw->QueryMaxWriteSize(Ftw, &MaxSize), EFI_SUCCESS);
  EXPECT_EQ(MaxSize, 0x4000u);
}

TEST_F(SafeWriteTest, AWriteIntoTheWorkBlocksReplacesThemThroughTheSpareImage) {
  const size_t From = Conduit.CallCount();
  // Erased bytes in the free part of the working area: the area stays valid.
  ASSERT_EQ(Write(4, 0x2000, Bytes(0x10, 0xFF)), EFI_SUCCESS);
  bool WorkBlocksErased = false;
  for (size_t Call = From; Call < Conduit.CallCount(); Call++) {
    const SupervisorCallWords W = Conduit.Call(Call);
    WorkBlocksErased |= W[3] == RPMB_SERVICE_WRITE && W[6] == WORK_AREA && W[5] == AREA_SIZE;
  }
  EXPECT_TRUE(WorkBlocksErased) << "the work blocks are replaced as one";
  EXPECT_EQ(WorkHeader(), WorkAreaTemplate());
  EXPECT_EQ(Os.Store[WORK_AREA + 32], HEADER_COMPLETE);
  EXPECT_EQ(Os.Store[WORK_AREA + 72], RECORD_DONE);
  const uint64_t Before = Writes();
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Writes(), Before) << "nothing left to recover";
}

} // namespace
