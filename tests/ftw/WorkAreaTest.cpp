// The journal's format: the header template, the walks to the last header and
// record (bounded whatever the device holds), state bits, byte ranges that
// span blocks, and the refresh with its compaction threshold.

#include <cstdio>
#include <iterator>
#include <string>

#include "FtwFixture.h"

namespace {

using Ferrow::FindLastHeader;
using Ferrow::FindLastRecord;

TEST_F(FtwTest, AFreshlyFormattedStoreGetsTheTemplateAndAnErasedSpareArea) {
  // The store has to be in place before Start, because it is the start that finds no valid header
  // and writes one.
  Os.Store = FormattedStore();
  ASSERT_NO_FATAL_FAILURE(Start());
  Bytes Expected(AREA_SIZE, 0xFF);
  // Only the front of the area differs from 0xFF, so the comparison also proves that nothing was
  // written behind the header.
  std::copy(WorkAreaTemplate().begin(), WorkAreaTemplate().end(), Expected.begin());
  EXPECT_EQ(WorkArea(), Expected);
  EXPECT_EQ(SpareArea(), Bytes(AREA_SIZE, 0xFF));
  EXPECT_EQ(Bytes(std::begin(Ferrow::WORK_AREA_HEADER_TEMPLATE.Bytes),
                  std::end(Ferrow::WORK_AREA_HEADER_TEMPLATE.Bytes)),
            WorkAreaTemplate());
  // HeaderCrc, little endian.
  EXPECT_EQ(WorkAreaTemplate()[16] | WorkAreaTemplate()[17] << 8 | WorkAreaTemplate()[18] << 16 |
                static_cast<uint32_t>(WorkAreaTemplate()[19]) << 24,
            0xCC4F0A7Eu);

  // The empty area: the first free header right after the area header.
  EXPECT_EQ(LastHeaderOffset(), 32);
  // A set header takes 40 bytes, so the first record of a set at 32 begins at 32 + 40 = 72, even
  // while both are still erased.
  EXPECT_EQ(LastRecordOffset(), 72);
}

// Each row overwrites one byte of a fresh template copy, so a rejection can be due to that byte
// alone. The first row puts the same byte back and serves as the control.
TEST_F(FtwTest, OnlyTheTemplateItselfIsAValidHeader) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char *Name;
    size_t Offset;
    uint8_t Value;
    bool Valid;
  };
  // Flags count as set when their bit is cleared: at offset 20, 0xFC has both low bits set and
  // 0xFF has neither. Both must be refused.
  const Case Cases[] = {
      {"the template", 0, WorkAreaTemplate()[0], true},
      {"invalid set too", 20, 0xFC, false},
      {"neither flag set", 20, 0xFF, false},
      {"another QueueSize", 24, 0xE1, false},
      {"a reserved byte cleared", 22, 0x7F, false},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(Row.Name);
    Bytes Header = WorkAreaTemplate();
    Header[Row.Offset] = Row.Value;
    EXPECT_EQ(Ferrow::IsWorkAreaValid(Header.data()) == TRUE, Row.Valid);
  }
  EXPECT_EQ(Ferrow::IsWorkAreaValid(Bytes(32, 0xFF).data()), FALSE);
  EXPECT_EQ(Ferrow::IsWorkAreaValid(nullptr), FALSE);
}

struct HeaderWalk {
  const char *Name;
  std::vector<HandMadeSet> Sets;
  EFI_STATUS Status;
  // Offset from the start of the area. It is checked for aborted walks too, where it is the header
  // the walk could not get past.
  long LastHeader;
};

// A set takes 40 + records x (40 + private size) bytes, computed from the low words. One record
// without private data gives 80, so two complete sets put the next header at 32 + 160 = 192. With
// 1000 records the set would need 40040 bytes, more than the 0x4000 of the area.
TEST(FtwFindLastHeader, StopsAtTheFirstOpenSetOrFullAreaAndNeverLeavesTheArea) {
  const HandMadeSet Complete;
  const HandMadeSet Open{HEADER_RESERVED, 2, 0, {RECORD_DONE}};
  const HeaderWalk Cases[] = {
      {"empty area", {}, EFI_SUCCESS, 32},
      {"three complete sets", {Complete, Complete, Complete}, EFI_SUCCESS, 32 + 3 * 80},
      {"an open set after two", {Complete, Complete, Open}, EFI_SUCCESS, 192},
      // 40 + 1 x (40 + 0xFFFFFFB0) is 0 in 32 bits: the walk would stay put.
      {"a size that wraps in 32 bits", {{HEADER_COMPLETE, 1, 0xFFFFFFB0, {}}}, EFI_ABORTED, 32},
      {"records past the area", {{HEADER_COMPLETE, 1000, 0, {}}}, EFI_ABORTED, 32},
      {"an open set running past the area", {{HEADER_RESERVED, 1000, 0, {}}}, EFI_ABORTED, 32},
      // The next header would have 39 bytes: no room for one.
      {"no room for a header", {{HEADER_COMPLETE, 1, 0x4000 - 32 - 80 - 39, {}}}, EFI_ABORTED, 32},
      {"high words are not sizes",
       {{HEADER_COMPLETE, 0x100000001ull, 0x200000000ull, {RECORD_DONE}}},
       EFI_SUCCESS,
       112},
  };
  for (const HeaderWalk &Row : Cases) {
    SCOPED_TRACE(Row.Name);
    Bytes Store = StoreWithJournal();
    size_t At = 32;
    for (const HandMadeSet &Set : Row.Sets) {
      // PutSet returns the offset behind the set it wrote, which lays the sets end to end as the
      // walk expects them.
      At = PutSet(Store, At, Set);
    }
    UINT8 *Area = Store.data() + WORK_AREA;
    UINT8 *Header = nullptr;
    EXPECT_EQ(FindLastHeader(Area, AREA_SIZE, &Header), Row.Status);
    ASSERT_NE(Header, nullptr);
    EXPECT_EQ(Header - Area, Row.LastHeader);
  }
}

// Records lie 40 + private size bytes apart, starting at 72. The third of three is at 72 + 2 x 40
// = 152, and with 8 private bytes the second is at 72 + 48 = 120. In the last row the second would
// start at 72 + 40 + 0x3FA0 = 16400, 16 bytes beyond the area.
TEST(FtwFindLastRecord, GivesTheFirstRecordNotDoneOrTheLast) {
  struct Case {
    const char *Name;
    HandMadeSet Set;
    EFI_STATUS Status;
    long Record; // -1: none
  };
  const Case Cases[] = {
      {"two of three done",
       {HEADER_RESERVED, 3, 0, {RECORD_DONE, RECORD_DONE, RECORD_FREE}},
       EFI_SUCCESS,
       152},
      {"all three done, set open",
       {HEADER_RESERVED, 3, 0, {RECORD_DONE, RECORD_DONE, RECORD_DONE}},
       EFI_SUCCESS,
       152},
      {"one of three staged",
       {HEADER_RESERVED, 3, 8, {RECORD_DONE, RECORD_STAGED, RECORD_FREE}},
       EFI_SUCCESS,
       72 + 48},
      {"an erased header",
       {0xFF, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, {}},
       EFI_SUCCESS,
       72},
      {"no records at all", {HEADER_RESERVED, 0, 0, {}}, EFI_SUCCESS, -1},
      // One record by the low word, as the set's size counts it: the walk
      // stops there, not at the erased bytes after the set.
      {"a count with a high word",
       {HEADER_RESERVED, 0x100000001ull, 0, {RECORD_DONE}},
       EFI_SUCCESS,
       72},
      {"the next record past the area",
       {HEADER_RESERVED, 2, 0x3FA0, {RECORD_DONE}},
       EFI_ABORTED,
       -1},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(Row.Name);
    Bytes Store = StoreWithJournal();
    PutSet(Store, 32, Row.Set);
    UINT8 *Area = Store.data() + WORK_AREA;
    // A non-null start value shows that the function itself clears the pointer when there is no
    // record to give.
    UINT8 *Record = reinterpret_cast<UINT8 *>(1);
    EXPECT_EQ(FindLastRecord(Area, AREA_SIZE, Area + 32, &Record), Row.Status);
    EXPECT_EQ(Record == nullptr ? -1 : Record - Area, Row.Record);
  }
}

TEST_F(FtwTest, SetStateBitWritesOneByteEvenWhenTheBitIsClearAlready) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Device()->WorkFvb;
  const size_t Calls = Conduit.CallCount();
  // Offset 0x1105 of LBA 4 is byte 0x105 of LBA 5.
  ASSERT_EQ(Ferrow::SetStateBit(Fvb, BLOCK, 4, 0x1105, 0x02), EFI_SUCCESS);
  // Setting a state bit means clearing it in the erased byte: 0xFF without 0x02 is 0xFD.
  EXPECT_EQ(Os.Store[0x5105], 0xFD);
  ASSERT_EQ(Ferrow::SetStateBit(Fvb, BLOCK, 5, 0x105, 0x02), EFI_SUCCESS);
  EXPECT_EQ(Os.Store[0x5105], 0xFD);
  // One call for each SetStateBit: the second is not skipped although the byte already holds the
  // result, and nothing but the two writes reaches the conduit.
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
  // Must stay the first member: Read gets a pointer to it and casts that back to the whole
  // CountingFvb.
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL Interface;
  // Not owned; the wrapped FVB has to outlive this object.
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
      // Noted before the call is passed on, since NumBytes is also an output that the inner Read
      // may change.
      Self->Reads.push_back({Lba, Offset, *NumBytes});
      // The inner FVB gets its own pointer as This, not the wrapper's, so it can find its own data
      // from it.
      return Self->Inner->Read(Self->Inner, Lba, Offset, NumBytes, Buffer);
    };
  }
};

TEST_F(FtwTest, AreaBytesAreMovedOneBlockPerDeviceCall) {
  ASSERT_NO_FATAL_FAILURE(Start());
  CountingFvb Counting(Device()->WorkFvb);
  Bytes Data = NvData(3, 0, 0, 0x1800);

  const size_t Calls = Conduit.CallCount();
  // The range starts in the middle of block 1, so it splits into 0x800 bytes up to the block's end
  // at 0x2000 and the full 0x1000 of block 2.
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
  // Offset 0x1800 from LBA 4 is normalised to LBA 5, offset 0x800; the second read starts at the
  // beginning of LBA 6.
  EXPECT_EQ(Counting.Reads, (std::vector<CountingFvb::Call>{{5, 0x800, 0x800}, {6, 0, 0x1000}}));
  EXPECT_EQ(Back, Stored(0x5800, 0x1800));
}

// The parameter is the offset in the working area at which the free header after the complete set
// starts.
class CompactionThreshold : public FtwTest, public ::testing::WithParamInterface<size_t> {};

// A complete set at 32 that ends where the last (free) header starts.
TEST_P(CompactionThreshold, IsEightyBytesBehindTheLastHeader) {
  const size_t LastHeader = GetParam();
  // The private size fills the gap: 40 for the header, 40 for the record and LastHeader - 112
  // private bytes end the set exactly at LastHeader.
  PutSet(Os.Store, 32, {HEADER_COMPLETE, 1, LastHeader - 32 - 80, {RECORD_DONE}});
  ASSERT_NO_FATAL_FAILURE(Start());
  // 80 bytes are one set header plus one record, the least a new write needs. At 0x3FB0 exactly 80
  // are left and the area stays; at 0x3FB1 only 79 are left and it is compacted.
  const bool Compacts = AREA_SIZE - LastHeader < 80;
  // A compaction is 20 device writes; the start makes none otherwise.
  EXPECT_EQ(Writes(), Compacts ? 20u : 0u);
  EXPECT_EQ(LastHeaderOffset(), Compacts ? 32 : static_cast<long>(LastHeader));
  if (Compacts) {
    // The complete set is not carried over, so only the area header remains.
    Bytes Expected(AREA_SIZE, 0xFF);
    std::copy(WorkAreaTemplate().begin(), WorkAreaTemplate().end(), Expected.begin());
    EXPECT_EQ(WorkArea(), Expected);
  }
}

INSTANTIATE_TEST_SUITE_P(LastHeaderAt, CompactionThreshold, ::testing::Values(0x3FB0, 0x3FB1),
                         [](const auto &Info) {
                           // The test name shows the offset in hex; GoogleTest needs names that
                           // are unique and free of punctuation.
                           char Name[16];
                           std::snprintf(Name, sizeof(Name), "0x%zX", Info.param);
                           return std::string(Name);
                         });

} // namespace
