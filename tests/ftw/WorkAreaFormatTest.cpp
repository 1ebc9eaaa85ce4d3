// The journal's format: the header template, the walks to the last header and
// record (bounded whatever the device holds), and the refresh with its
// compaction threshold.

#include <cstdio>
#include <iterator>
#include <string>

#include "FtwFixture.h"
#include "ftw/WorkAreaFormat.h"

namespace {

using Ferrow::FindLastHeader;
using Ferrow::FindLastRecord;

TEST_F(FtwTest, AFreshlyFormattedStoreGetsTheTemplateAndAnErasedSpareArea) {
  Os.Store = FormattedStore();
  ASSERT_NO_FATAL_FAILURE(Start());
  Bytes Expected(AREA_SIZE, 0xFF);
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
  EXPECT_EQ(LastRecordOffset(), 72);
}

TEST_F(FtwTest, OnlyTheTemplateItselfIsAValidHeader) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char *Name;
    size_t Offset;
    uint8_t Value;
    bool Valid;
  };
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
    EXPECT_EQ(Ferrow::IsWorkAreaValid(ByteView(Header.data(), Header.size())) == TRUE, Row.Valid);
  }
  EXPECT_EQ(Ferrow::IsWorkAreaValid(ByteView(Bytes(32, 0xFF).data(), 32)), FALSE);
  EXPECT_EQ(Ferrow::IsWorkAreaValid(ByteView(WorkAreaTemplate().data(), 31)), FALSE)
      << "a view too short for the header";
  EXPECT_EQ(Ferrow::IsWorkAreaValid(ByteView()), FALSE);
}

struct HeaderWalk {
  const char *Name;
  std::vector<HandMadeSet> Sets;
  EFI_STATUS Status;
  long LastHeader;
};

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
      At = PutSet(Store, At, Set);
    }
    const ByteView Area(Store.data() + WORK_AREA, AREA_SIZE);
    UINTN Header = Ferrow::FTW_NO_POSITION;
    EXPECT_EQ(FindLastHeader(Area, &Header), Row.Status);
    ASSERT_NE(Header, Ferrow::FTW_NO_POSITION);
    EXPECT_EQ(static_cast<long>(Header), Row.LastHeader);
  }
}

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
    const ByteView Area(Store.data() + WORK_AREA, AREA_SIZE);
    UINTN Record = 1;
    EXPECT_EQ(FindLastRecord(Area, 32, &Record), Row.Status);
    EXPECT_EQ(Record == Ferrow::FTW_NO_POSITION ? -1 : static_cast<long>(Record), Row.Record);
  }
}

class CompactionThreshold : public FtwTest, public ::testing::WithParamInterface<size_t> {};

// A complete set at 32 that ends where the last (free) header starts.
TEST_P(CompactionThreshold, IsEightyBytesBehindTheLastHeader) {
  const size_t LastHeader = GetParam();
  PutSet(Os.Store, 32, {HEADER_COMPLETE, 1, LastHeader - 32 - 80, {RECORD_DONE}});
  ASSERT_NO_FATAL_FAILURE(Start());
  const bool Compacts = AREA_SIZE - LastHeader < 80;
  // A compaction is 20 device writes; the start makes none otherwise.
  EXPECT_EQ(Writes(), Compacts ? 20u : 0u);
  EXPECT_EQ(LastHeaderOffset(), Compacts ? 32 : static_cast<long>(LastHeader));
  if (Compacts) {
    Bytes Expected(AREA_SIZE, 0xFF);
    std::copy(WorkAreaTemplate().begin(), WorkAreaTemplate().end(), Expected.begin());
    EXPECT_EQ(WorkArea(), Expected);
  }
}

INSTANTIATE_TEST_SUITE_P(LastHeaderAt, CompactionThreshold, ::testing::Values(0x3FB0, 0x3FB1),
                         [](const auto &Info) {
                           char Name[16];
                           std::snprintf(Name, sizeof(Name), "0x%zX", Info.param);
                           return std::string(Name);
                         });

} // namespace
