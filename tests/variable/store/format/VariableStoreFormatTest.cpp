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

} // namespace
