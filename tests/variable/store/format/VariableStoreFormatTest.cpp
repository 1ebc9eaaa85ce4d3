// Store headers, record layout and the walk over untrusted store images.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/variable/VariableStoreImage.h"
#include "variable/store/format/VariableStoreFormat.h"

using namespace StoreFormat;

namespace {

Bytes ValidHeader(const EFI_GUID &Signature) {
  Bytes Header(28, 0);
  PutGuid(Header, 0, Signature);
  Put32(Header, 16, 0x4000);
  Header[20] = 0x5A;
  Header[21] = 0xFE;
  return Header;
}

TEST(StoreClassification, FollowsSignatureFormatAndState) {
  const EFI_GUID Foreign = TestVendorGuid;
  struct Case {
    const char *What;
    Bytes Header;
    VARIABLE_STORE_STATUS Status;
  };
  auto Changed = [](Bytes Header, size_t Offset, uint8_t Value) {
    Header[Offset] = Value;
    return Header;
  };
  const Bytes Erased(28, 0xFF);
  const Case Cases[] = {
      {"authenticated", ValidHeader(AUTHENTICATED_VARIABLE_STORE_GUID), STORE_STATUS_VALID},
      {"plain", ValidHeader(VARIABLE_STORE_GUID), STORE_STATUS_VALID},
      {"foreign signature", ValidHeader(Foreign), STORE_STATUS_INVALID},
      {"format not ready", Changed(ValidHeader(VARIABLE_STORE_GUID), 20, 0xFF),
       STORE_STATUS_INVALID},
      {"state not good", Changed(ValidHeader(AUTHENTICATED_VARIABLE_STORE_GUID), 21, 0xFF),
       STORE_STATUS_INVALID},
      {"erased", Erased, STORE_STATUS_RAW},
      {"erased but the state", Changed(Erased, 21, 0xFE), STORE_STATUS_INVALID},
      {"erased but a size byte", Changed(Erased, 19, 0x7F), STORE_STATUS_INVALID},
      {"erased but the reserved bytes", Changed(Changed(Erased, 22, 0), 27, 0), STORE_STATUS_RAW},
      {"shorter than a header", Bytes(27, 0xFF), STORE_STATUS_INVALID},
  };
  for (const Case &Each : Cases) {
    EXPECT_EQ(ClassifyStore(ByteView(Each.Header.data(), Each.Header.size())), Each.Status)
        << Each.What;
  }
}

TEST(StoreRecordLayout, NameAndDataFollowTheHeaderAndRecordsAlignTo4) {
  struct Case {
    bool Auth;
    size_t NameSize;
    size_t DataSize;
    size_t NextOffset;
  };
  // Authenticated: 60 + 10 + 5 = 75, rounded to 76. Plain: 32 + 10 + 5 = 47 -> 48.
  const Case Cases[] = {{true, 10, 5, 76}, {false, 10, 5, 48}, {true, 2, 0, 64}, {false, 4, 4, 40}};
  for (const Case &Each : Cases) {
    TestRecord Record{.Name = std::u16string(Each.NameSize / 2 - 1, u'N'),
                      .Data = Bytes(Each.DataSize, 0xD7)};
    Bytes Area = RecordBytes(Record, Each.Auth);
    Area.resize(0x100, 0xFF);
    VARIABLE_RECORD Read;
    ASSERT_TRUE(ReadRecord(Area.data(), Area.data() + Area.size(), Each.Auth, &Read));
    EXPECT_EQ(Read.NameSize, Each.NameSize);
    EXPECT_EQ(Read.DataSize, Each.DataSize);
    EXPECT_EQ(Read.Name - Area.data(), static_cast<ptrdiff_t>(RecordHeaderSize(Each.Auth)));
    EXPECT_EQ(Read.Data - Read.Name, static_cast<ptrdiff_t>(Each.NameSize));
    EXPECT_EQ(Read.Next - Area.data(), static_cast<ptrdiff_t>(Each.NextOffset));
  }
}

TEST(StoreWalk, AnEmptyStoreEndsAtTheFirstRecordOffset) {
  for (bool Auth : {true, false}) {
    Bytes Store = StoreImage({}, Auth, 0x400);
    EXPECT_EQ(LastRecordOffset(Store.data(), Store.size(), Auth), 28u);
    const VARIABLE_STORE_AREA Area = StoreArea(Store.data(), Store.size());
    VARIABLE_RECORD Record;
    EXPECT_FALSE(ReadRecord(Area.Start, Area.End, Auth, &Record));
  }
}

TEST(StoreWalk, AnUnfinishedHeaderIsSteppedOverWithoutItsSizes) {
  // An unfinished header: its sizes read as 0, so the walk steps over the
  // header alone and ends where the bytes after it do not start a record.
  struct Case {
    const char *What;
    UINT8 State;
    size_t Field; // offset in the authenticated header
    uint32_t Value;
  };
  const Case Cases[] = {
      {"state still erased", 0xFF, 36, 0x00001234},
      {"name size all ones", 0x3F, 36, 0xFFFFFFFF},
      {"data size all ones", 0x7F, 40, 0xFFFFFFFF},
      {"attributes all ones", 0x3F, 4, 0xFFFFFFFF},
  };
  for (const Case &Each : Cases) {
    Bytes Store =
        StoreImage({{.Name = u"Half", .Data = Bytes(40, 0x11), .State = Each.State}}, true, 0x400);
    Put32(Store, 28 + Each.Field, Each.Value);
    EXPECT_EQ(LastRecordOffset(Store.data(), Store.size(), true), 28u + 60u) << Each.What;
  }
}

// Three records; the offsets of the second one's parts.
struct SalvageStore {
  Bytes Store = StoreImage({{.Name = u"First", .Data = Bytes(9, 0x11)},
                            {.Name = u"Second", .Data = Bytes(7, 0x22)},
                            {.Name = u"Third", .Data = Bytes(5, 0x33)}},
                           true, 0x400);
  size_t Second = 28 + 60 + 12 + 12;   // header, name "First", 9 data bytes
  size_t SecondName = Second + 60;     // 14 bytes of name
  size_t SecondData = SecondName + 14; // 7 bytes of data
  size_t Third = Second + 84;          // 81 bytes, aligned
};

std::vector<std::u16string> WalkedNames(const Bytes &Store) {
  std::vector<std::u16string> Names;
  for (const VARIABLE_RECORD &Record : StoreRecords(StoreArea(Store.data(), Store.size()), true)) {
    Names.emplace_back(reinterpret_cast<const char16_t *>(Record.Name), Record.NameSize / 2 - 1);
  }
  return Names;
}

TEST(StoreSalvage, TheWalkResynchronisesPastOneDamagedRecord) {
  struct Case {
    const char *What;
    size_t Offset; // from the second record's header
    UINT8 Value;
  };
  const Case Cases[] = {
      {"marker", 0, 0xAB},
      {"state", 2, 0x00},
      {"attribute bit", 7, 0x80},
      {"name size", 36, 0x0F},
      {"name size high byte", 38, 0x01},
      {"data size beyond the store", 43, 0x10},
      {"name terminator", 60 + 12, u'X'},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    SalvageStore Image;
    Image.Store[Image.Second + Each.Offset] = Each.Value;
    EXPECT_EQ(WalkedNames(Image.Store), (std::vector<std::u16string>{u"First", u"Third"}));
    const VARIABLE_STORE_AREA Area = StoreArea(Image.Store.data(), Image.Store.size());
    EXPECT_TRUE(HasDamagedRecords(Area, true));
    EXPECT_EQ(LastRecordOffset(Image.Store.data(), Image.Store.size(), true),
              Image.Third + 60 + 12 + 8);
  }
}

TEST(StoreSalvage, AnIntactStoreHasNoDamage) {
  SalvageStore Image;
  EXPECT_EQ(WalkedNames(Image.Store), (std::vector<std::u16string>{u"First", u"Second", u"Third"}));
  EXPECT_FALSE(HasDamagedRecords(StoreArea(Image.Store.data(), Image.Store.size()), true));
}

TEST(StoreSalvage, ARunOfBytesLosesOnlyTheRecordsItTouches) {
  struct Case {
    const char *What;
    size_t From;
    size_t To;
    std::vector<std::u16string> Left;
  };
  const SalvageStore Shape;
  const Case Cases[] = {
      {"inside the second record", Shape.SecondName, Shape.Third - 4, {u"First", u"Third"}},
      {"into the third record's marker", Shape.SecondName, Shape.Third + 3, {u"First"}},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    SalvageStore Image;
    std::fill(Image.Store.begin() + static_cast<ptrdiff_t>(Each.From),
              Image.Store.begin() + static_cast<ptrdiff_t>(Each.To), 0x5A);
    EXPECT_EQ(WalkedNames(Image.Store), Each.Left);
  }
}

TEST(StoreSalvage, NothingIsSalvagedWhenNoChainReachesTheErasedEnd) {
  SalvageStore Image;
  Image.Store[Image.Second] = 0x00;
  Image.Store[0x3F0] = 0x12; // not erased after the last record
  EXPECT_EQ(WalkedNames(Image.Store), (std::vector<std::u16string>{u"First"}));
  EXPECT_EQ(LastRecordOffset(Image.Store.data(), Image.Store.size(), true), Image.Second);
}

TEST(StoreSalvage, ARecordInsideTheDataOfAWholeRecordIsNeverTaken) {
  // A variable whose data is a record followed by erased bytes, then a
  // damaged record: the walk resynchronises on the record after it, never
  // inside the data.
  const Bytes Inner = RecordBytes({.Name = u"PK", .Data = Bytes(4, 0x44)}, true);
  Bytes Data = Inner;
  Data.resize(Inner.size() + 64, 0xFF);
  Bytes Store = StoreImage({{.Name = u"Carrier", .Data = Data},
                            {.Name = u"Broken", .Data = Bytes(4, 0x55)},
                            {.Name = u"After", .Data = Bytes(4, 0x66)}},
                           true, 0x400);
  const size_t Broken = 28 + ((60 + 16 + Data.size() + 3) & ~size_t{3});
  Store[Broken] = 0x00;
  EXPECT_EQ(WalkedNames(Store), (std::vector<std::u16string>{u"Carrier", u"After"}));
}

// The stretches a walk drops, as (offset, length) pairs from the store's start.
std::vector<std::pair<size_t, size_t>> Stretches(const Bytes &Store) {
  std::vector<std::pair<size_t, size_t>> Found;
  const VARIABLE_STORE_AREA Area = StoreArea(Store.data(), Store.size());
  DAMAGED_STRETCH Stretch;
  for (const UINT8 *From = Area.Start; NextDamagedStretch(From, Area.End, true, &Stretch);
       From = Stretch.End) {
    Found.emplace_back(Stretch.Start - Store.data(), Stretch.End - Stretch.Start);
  }
  return Found;
}

TEST(StoreSalvage, TheStretchesDroppedAreTheDamagedBytesAndNotAnAppendCutShort) {
  const SalvageStore Shape;
  struct Case {
    const char *What;
    std::vector<std::pair<size_t, uint8_t>> Writes; // offset, new byte
    std::vector<std::pair<size_t, size_t>> Dropped;
  };
  const size_t ThirdEnd = Shape.Third + 60 + 12 + 5;
  const Case Cases[] = {
      {"intact", {}, {}},
      {"the second record's marker", {{Shape.Second, 0xAB}}, {{Shape.Second, 84}}},
      {"the last record's marker", {{Shape.Third, 0xAB}}, {{Shape.Third, ThirdEnd - Shape.Third}}},
      {"a stray byte after the last record",
       {{0x3F0, 0x12}},
       {{ThirdEnd + 3, 0x3F1 - ThirdEnd - 3}}},
      // The third record's header written, its state not yet: the bytes
      // after it are its own name and data.
      {"an append cut short", {{Shape.Third + 2, 0xFF}}, {}},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    SalvageStore Image;
    for (const auto &[At, Value] : Each.Writes) {
      Image.Store[At] = Value;
    }
    EXPECT_EQ(Stretches(Image.Store), Each.Dropped);
  }
}

TEST(StoreSalvage, AStretchHoldsARecordNameOnlyWithItsGuidBeforeItAndItsTerminator) {
  const EFI_GUID Other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  Bytes Store = StoreImage({{.Name = u"First", .Data = Bytes(9, 0x11)},
                            {.Name = u"dbx", .Data = Bytes(7, 0x22), .Guid = Other},
                            {.Name = u"Third", .Data = Bytes(5, 0x33)}},
                           true, 0x400);
  const size_t Second = 28 + 60 + 12 + 12;
  Store[Second] = 0xAB;
  const VARIABLE_STORE_AREA Area = StoreArea(Store.data(), Store.size());
  DAMAGED_STRETCH Stretch;
  ASSERT_TRUE(NextDamagedStretch(Area.Start, Area.End, true, &Stretch));
  struct Case {
    const char16_t *Name;
    size_t NameSize;
    const EFI_GUID *Guid;
    bool Held;
  };
  const Case Cases[] = {
      {u"dbx", sizeof(u"dbx"), &Other, true},
      {u"db", sizeof(u"db"), &Other, false},
      {u"dbx", sizeof(u"dbx"), &TestVendorGuid, false},
      {u"First", sizeof(u"First"), &TestVendorGuid, false},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(std::u16string(Each.Name).size());
    EXPECT_EQ(HoldsRecordName(Stretch, Each.Name, Each.NameSize, *Each.Guid), Each.Held);
  }
}

} // namespace
