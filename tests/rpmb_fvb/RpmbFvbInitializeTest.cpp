// First use of the store: the one load, the checks on what it holds, and the
// format of a blank or invalid store.

#include <cstdint>
#include <functional>
#include <string>

#include "RpmbTestFixture.h"

namespace {

TEST(RpmbNvHeaderImage, MatchesTheFormatLayoutWithItsChecksum) {
  uint8_t Image[Pellin::RPMB_NV_HEADER_IMAGE_SIZE];
  std::memset(Image, 0xA5, sizeof(Image));
  Pellin::BuildNvHeaderImage(Image);
  EXPECT_EQ(Bytes(Image, Image + sizeof(Image)), FormattedHeaders());
  EXPECT_EQ(Image[50] | (Image[51] << 8), 0x29FC);
  uint16_t Sum = 0;
  for (size_t Index = 0; Index < 72; Index += 2) {
    Sum = static_cast<uint16_t>(Sum + (Image[Index] | (Image[Index + 1] << 8)));
  }
  EXPECT_EQ(Sum, 0);
}

class BlankDevice : public RpmbFvbTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(BlankDevice, IsFormattedByOneReadAndTwoWrites) {
  Os.Store.assign(RPMB_STORE_SIZE, GetParam());
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Start();

  uint8_t Header[100] = {};
  UINTN NumBytes = sizeof(Header);
  ASSERT_EQ(Fvb->Read(Fvb, 0, 0, &NumBytes, Header), EFI_SUCCESS);
  EXPECT_EQ(NumBytes, sizeof(Header));
  EXPECT_EQ(Bytes(Header, Header + sizeof(Header)), FormattedHeaders());
  EXPECT_EQ(Os.Store, FormattedStore());
  EXPECT_EQ(MirrorBytes(Fvb), FormattedStore());

  const uint8_t *Mirror = MirrorOf(Fvb);
  ASSERT_EQ(Conduit.CallCount(), 3u);
  EXPECT_EQ(Conduit.Call(0), (SupervisorCallWords{0x8400006F, 4, 0, RPMB_SERVICE_READ,
                                                  AddressOf(Mirror), 0xC000, 0, 0}));
  EXPECT_EQ(Conduit.Call(1), (SupervisorCallWords{0x8400006F, 4, 0, RPMB_SERVICE_WRITE,
                                                  AddressOf(Mirror), 0xC000, 0, 0}));
  const SupervisorCallWords Headers = Conduit.Call(2);
  EXPECT_EQ(Headers[3], RPMB_SERVICE_WRITE);
  EXPECT_NE(Headers[4], AddressOf(Mirror)) << "the headers come from their own buffer";
  EXPECT_EQ(Headers[5], 100u);
  EXPECT_EQ(Headers[6], 0u);

  // Served from the mirror from now on.
  ASSERT_EQ(Fvb->Read(Fvb, 3, 0x10, &NumBytes, Header), EFI_SUCCESS);
  EXPECT_EQ(Conduit.CallCount(), 3u);
}

INSTANTIATE_TEST_SUITE_P(AllOnesAndAllZeros, BlankDevice, ::testing::Values(0xFF, 0x00));

struct AcceptedStore {
  const char *Name;
  EFI_GUID StoreGuid;
  uint16_t HeaderLength;
};

class ValidStore : public RpmbFvbTest, public ::testing::WithParamInterface<AcceptedStore> {};

TEST_P(ValidStore, IsLoadedUnchangedWithoutAWrite) {
  Os.Store = StoreInUse(GetParam().StoreGuid, GetParam().HeaderLength);
  const Bytes Before = Os.Store;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Start();

  uint8_t Byte = 0;
  UINTN NumBytes = 1;
  ASSERT_EQ(Fvb->Read(Fvb, 11, 0xFFF, &NumBytes, &Byte), EFI_SUCCESS);
  EXPECT_EQ(Byte, Before.back());
  EXPECT_EQ(Os.Store, Before);
  EXPECT_EQ(MirrorBytes(Fvb), Before);
  EXPECT_EQ(Requests(RPMB_SERVICE_READ), 1u);
  EXPECT_EQ(Requests(RPMB_SERVICE_WRITE), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, ValidStore,
    ::testing::Values(AcceptedStore{"Authenticated", AUTHENTICATED_VARIABLE_STORE_GUID, 72},
                      AcceptedStore{"Plain", VARIABLE_STORE_GUID, 72},
                      // The odd last header byte is left out of the checksum.
                      AcceptedStore{"OddHeaderLength", VARIABLE_STORE_GUID, 73}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct InvalidStore {
  const char *Name;
  std::function<void(Bytes &)> Damage;
};

class DamagedStore : public RpmbFvbTest, public ::testing::WithParamInterface<InvalidStore> {};

TEST_P(DamagedStore, IsReformattedWhole) {
  Os.Store = StoreInUse();
  GetParam().Damage(Os.Store);
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Start();

  uint8_t Byte = 0;
  UINTN NumBytes = 1;
  ASSERT_EQ(Fvb->Read(Fvb, 0, 0, &NumBytes, &Byte), EFI_SUCCESS);
  // The fault-tolerant write regions are wiped too.
  EXPECT_EQ(Os.Store, FormattedStore());
  EXPECT_EQ(MirrorBytes(Fvb), FormattedStore());
  EXPECT_EQ(Requests(RPMB_SERVICE_READ), 1u);
  EXPECT_EQ(Requests(RPMB_SERVICE_WRITE), 2u);
}

// Puts a store header at HeaderLength (within the store) and fixes the checksum,
// so that only the header length itself is wrong.
void MoveStoreHeader(Bytes &Store, uint16_t HeaderLength, uint32_t Size) {
  Put16(Store, 48, HeaderLength);
  if (size_t{HeaderLength} + 16 <= Store.size()) {
    PutGuid(Store, HeaderLength, AUTHENTICATED_VARIABLE_STORE_GUID);
  }
  if (size_t{HeaderLength} + 20 <= Store.size()) {
    Put32(Store, HeaderLength + 16, Size);
  }
  FixChecksum(Store);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedStore,
    ::testing::Values(
        InvalidStore{"ChecksumOffByOne", [](Bytes &S) { Put16(S, 50, S[50] + (S[51] << 8) + 1); }},
        InvalidStore{"StoreSizeOff", [](Bytes &S) { Put32(S, 72 + 16, 0x3FB7); }},
        InvalidStore{"Revision",
                     [](Bytes &S) {
                       S[55] = 1;
                       FixChecksum(S);
                     }},
        InvalidStore{"Signature",
                     [](Bytes &S) {
                       S[43] = 'I';
                       FixChecksum(S);
                     }},
        InvalidStore{"FvLength",
                     [](Bytes &S) {
                       S[36] = 1;
                       FixChecksum(S);
                     }},
        InvalidStore{"FileSystemGuid",
                     [](Bytes &S) {
                       S[31] ^= 1;
                       FixChecksum(S);
                     }},
        InvalidStore{"StoreSignature", [](Bytes &S) { S[72 + 15] ^= 1; }},
        // Checksum range past the mirror.
        InvalidStore{"HeaderLengthFFFF", [](Bytes &S) { MoveStoreHeader(S, 0xFFFF, 0); }},
        // Checksum and store signature inside the mirror, Size behind its end.
        InvalidStore{"StoreSizePastMirror", [](Bytes &S) { MoveStoreHeader(S, 0xBFF0, 0); }},
        InvalidStore{"StoreSizeAtMirrorEnd",
                     [](Bytes &S) { MoveStoreHeader(S, 0xBFED, 0xFFFF4013); }},
        // A header past the NV region: 0x4000 - HeaderLength must not wrap into a match.
        InvalidStore{"HeaderLengthPastRegion",
                     [](Bytes &S) { MoveStoreHeader(S, 0x4010, 0xFFFFFFF0); }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(RpmbFvbTest, AFailedLoadReturnsItsStatusAndDoesNotFormat) {
  Os.Refusals[RPMB_SERVICE_READ] = SecureOs::Reply(RPMB_STATUS_OUT_OF_RESOURCES);
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Start(); // the load at entry fails too

  uint8_t Byte = 0;
  UINTN NumBytes = 1;
  EXPECT_EQ(Fvb->Read(Fvb, 0, 0, &NumBytes, &Byte), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Fvb->Write(Fvb, 0, 0, &NumBytes, &Byte), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Requests(RPMB_SERVICE_READ), 3u);
  EXPECT_EQ(Requests(RPMB_SERVICE_WRITE), 0u);
  EXPECT_EQ(Os.Store, Bytes(RPMB_STORE_SIZE, 0xFF));

  // The next use loads again, and now formats the blank store.
  Os.Refusals.clear();
  EXPECT_EQ(Fvb->Read(Fvb, 0, 0, &NumBytes, &Byte), EFI_SUCCESS);
  EXPECT_EQ(Os.Store, FormattedStore());
  EXPECT_EQ(Requests(RPMB_SERVICE_READ), 4u);
}

// A load answered by an FF-A error carries w3 = 0: taken as success, the
// mirror's undefined contents would be judged and perhaps written over the store.
TEST_F(RpmbFvbTest, ALoadAnsweredWithAnFfaErrorIsAFailedLoad) {
  Os.Store = StoreInUse();
  const Bytes Before = Os.Store;
  Os.Refusals[RPMB_SERVICE_READ] = FfaErrorReply(FFA_RET_BUSY);
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Start();

  uint8_t Byte = 0;
  UINTN NumBytes = 1;
  EXPECT_EQ(Fvb->Read(Fvb, 0, 0, &NumBytes, &Byte), EFI_DEVICE_ERROR);
  EXPECT_EQ(Requests(RPMB_SERVICE_WRITE), 0u);
  EXPECT_EQ(Os.Store, Before);
}

TEST_F(RpmbFvbTest, AFormatCutShortIsRunAgainByTheNextUse) {
  Os.Store = StoreInUse();
  Put32(Os.Store, 72 + 16, 0); // invalid: must be formatted
  // Entry: load, erase, then the header write is refused.
  Conduit.AnswerCall(2, SecureOs::Reply(RPMB_STATUS_INVALID_PARAMETER));
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Start();
  EXPECT_EQ(Os.Store, Bytes(RPMB_STORE_SIZE, 0xFF)) << "the erase went through";

  // First Read: load, then the erase is refused.
  Conduit.AnswerCall(4, SecureOs::Reply(-9));
  uint8_t Byte = 0;
  UINTN NumBytes = 1;
  EXPECT_EQ(Fvb->Read(Fvb, 0, 0, &NumBytes, &Byte), EFI_ACCESS_DENIED);
  EXPECT_EQ(Conduit.CallCount(), 5u);

  // Second Read: the erased store is formatted in full.
  EXPECT_EQ(Fvb->Read(Fvb, 0, 0, &NumBytes, &Byte), EFI_SUCCESS);
  EXPECT_EQ(Conduit.CallCount(), 8u);
  EXPECT_EQ(Os.Store, FormattedStore());
  EXPECT_EQ(MirrorBytes(Fvb), FormattedStore());
}

} // namespace
