// Volumes nested in files of type FIRMWARE_VOLUME_IMAGE, extracted through
// the section extraction table that start-up publishes in a HOB.
#include <gtest/gtest.h>

#include <cstring>

#include "base/LinkedList.h"
#include "core/dispatch/Dispatcher.h"
#include "core/dispatch/SectionExtraction.h"
#include "core/services/HobPrimitives.h"
#include "tests/core/dispatch/DispatchFixture.h"

using namespace DispatchTest;

namespace {

const EFI_GUID Handled = TestGuid(0x200);
const EFI_GUID Unhandled = TestGuid(0x201);

// What the test handlers do; the decoded output is Output's bytes.
struct Extraction {
  EFI_STATUS InfoStatus = EFI_SUCCESS;
  EFI_STATUS DecodeStatus = EFI_SUCCESS;
  std::vector<uint8_t> Output;
};
// The handlers are plain function pointers without a context argument, so their behaviour is
// shared through this global. SetUp resets it, and a test must fill it in before calling Scan.
Extraction Current;

EFI_STATUS TestInfo(const VOID *, UINT32 *OutputSize, UINT32 *ScratchSize, UINT16 *Attributes) {
  *OutputSize = static_cast<UINT32>(Current.Output.size());
  *ScratchSize = 16;
  *Attributes = 0;
  return Current.InfoStatus;
}

// Copies into the buffer passed in through *Output, which must hold at least the size TestInfo
// reported. The copy comes before a failing DecodeStatus is returned, so a failure case still
// leaves decoded bytes behind.
EFI_STATUS TestDecode(const VOID *, VOID **Output, VOID *, UINT32 *AuthenticationStatus) {
  *AuthenticationStatus = 0;
  std::memcpy(*Output, Current.Output.data(), Current.Output.size());
  return Current.DecodeStatus;
}

// A Size of 0 means the true size, data plus the 4-byte header. Any other value is written as it
// stands, so 4 bytes of data can claim 3 or 9 instead of 8.
std::vector<uint8_t> SectionBytes(uint8_t Type, const std::vector<uint8_t> &Data,
                                  uint32_t Size = 0) {
  const uint32_t Whole = Size != 0 ? Size : static_cast<uint32_t>(Data.size() + 4);
  std::vector<uint8_t> Bytes = {static_cast<uint8_t>(Whole), static_cast<uint8_t>(Whole >> 8),
                                static_cast<uint8_t>(Whole >> 16), Type};
  Bytes.insert(Bytes.end(), Data.begin(), Data.end());
  return Bytes;
}

class NestedVolumeTest : public DispatcherFixture {
protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    Current = {};
    auto *Handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(HobMemory.Bytes());
    Handoff->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(*Handoff), 0};
    // The end-of-list HOB sits right behind the handoff HOB, and free memory starts after its 8
    // bytes. These fields must agree with the bytes written, since adding a HOB relies on them.
    Handoff->EfiEndOfHobList = HobMemory.Address() + sizeof(*Handoff);
    Handoff->EfiFreeMemoryBottom = Handoff->EfiEndOfHobList + 8;
    Handoff->EfiFreeMemoryTop = HobMemory.Address() + HobMemory.Size();
    *reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Handoff + 1) = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
    // Must come before CreateGuidHob, which is given no list and so depends on this global.
    Halvard::gHobList = Handoff;
    auto *Table = static_cast<Halvard::SECTION_EXTRACTION_TABLE *>(Halvard::CreateGuidHob(
        &SECTION_EXTRACTION_HOB_GUID, sizeof(Halvard::SECTION_EXTRACTION_TABLE)));
    ASSERT_NE(Table, nullptr);
    // The table stores pointers to these arrays, not copies, so they are members and live as long
    // as the fixture. Entries with the same index belong together; with a count of 1 the second
    // ones stay unused.
    Guids[0] = Handled;
    Decoders[0] = TestDecode;
    Informers[0] = TestInfo;
    *Table = {1, Guids, Decoders, Informers};
    Binding.Bind("Inner", [](EFI_HANDLE, EFI_MM_SYSTEM_TABLE *) { return EFI_SUCCESS; });
    Binding.Bind("Outer", [](EFI_HANDLE, EFI_MM_SYSTEM_TABLE *) { return EFI_SUCCESS; });
  }

  void TearDown() override {
    // The list lies in HobMemory, which goes away with the fixture, so the global must not keep
    // pointing at it.
    Halvard::gHobList = nullptr;
    DispatcherFixture::TearDown();
  }

  static std::vector<uint8_t> InnerVolume() {
    return BuildVolume({DriverFile({"Inner", TestGuid(1), Expression("TRUE")})});
  }

  // An outer volume: the volume-image file (its GUID-defined section first),
  // then the outer driver.
  EFI_STATUS Scan(const EFI_GUID &Definition) {
    std::vector<uint8_t> Guided(reinterpret_cast<const uint8_t *>(&Definition),
                                reinterpret_cast<const uint8_t *>(&Definition) + 16);
    // After the GUID come a data offset of 24 (4 header, 16 GUID, 2 offset, 2 attributes),
    // attributes of 1, meaning that processing is required, and 4 bytes of data. The test handlers
    // ignore that data and deliver Current.Output instead.
    Guided.insert(Guided.end(), {24, 0, 1, 0, 0xAB, 0xCD, 0xEF, 0x01});
    VolumeTools::FileSpec Image;
    Image.Name = TestGuid(0x300);
    Image.Type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
    Image.Sections.push_back({EFI_SECTION_GUID_DEFINED, Guided});
    Volume = std::make_unique<PlacedVolume>(
        BuildVolume({Image, DriverFile({"Outer", TestGuid(2), Expression("TRUE")})}));
    // The dispatcher runs even when the scan failed, so that a failure test can show that no
    // driver was left behind to start.
    const EFI_STATUS Status = Halvard::ScanFirmwareVolume(Volume->Header());
    Halvard::RunDispatcher();
    return Status;
  }

  TestMemory HobMemory{EFI_PAGE_SIZE};
  EFI_GUID Guids[2] = {};
  Halvard::EXTRACT_GUIDED_SECTION_DECODE_HANDLER Decoders[2] = {};
  Halvard::EXTRACT_GUIDED_SECTION_GET_INFO_HANDLER Informers[2] = {};
};

TEST_F(NestedVolumeTest, AnExtractedVolumesDriversComeBeforeTheOuterOnes) {
  // A section to walk over first, then the volume image.
  Current.Output = SectionBytes(EFI_SECTION_RAW, {});
  // The empty RAW section is just its 4-byte header, so this one starts at offset 4 without
  // padding. Both drivers have the dependency TRUE, so neither waits for the other and the order
  // they start in reflects the order of discovery.
  const std::vector<uint8_t> Fv = SectionBytes(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, InnerVolume());
  Current.Output.insert(Current.Output.end(), Fv.begin(), Fv.end());
  EXPECT_EQ(Scan(Handled), EFI_SUCCESS);
  EXPECT_EQ(Started(), (std::vector<std::string>{"Inner", "Outer"}));
}

struct PassOnCase {
  const char *Name;
  EFI_GUID Definition;
  EFI_STATUS InfoStatus;
};

class NestedPassOnTest : public NestedVolumeTest,
                         public ::testing::WithParamInterface<PassOnCase> {};

// The output holds a good inner volume and decoding would succeed, so a started Inner would mean
// that the missing handler or the failed information call had been ignored.
TEST_P(NestedPassOnTest, WithoutAHandlerTheOuterDriversAreStillFound) {
  Current.Output = SectionBytes(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, InnerVolume());
  Current.InfoStatus = GetParam().InfoStatus;
  EXPECT_EQ(Scan(GetParam().Definition), EFI_SUCCESS);
  EXPECT_EQ(Started(), (std::vector<std::string>{"Outer"}));
}

INSTANTIATE_TEST_SUITE_P(
    PassOn, NestedPassOnTest,
    ::testing::Values(PassOnCase{"NoHandlerForTheGuid", Unhandled, EFI_SUCCESS},
                      PassOnCase{"InformationFails", Handled, EFI_UNSUPPORTED}),
    [](const ::testing::TestParamInfo<PassOnCase> &Info) { return Info.param.Name; });

// A volume image section whose volume claims one byte more than the section
// holds: its walk would read past the decoded output.
std::vector<uint8_t> InnerVolumeLongerThanItsSection() {
  std::vector<uint8_t> Inner =
      BuildVolume({DriverFile({"Inner", TestGuid(1), Expression("TRUE")})});
  const uint64_t Claimed = Inner.size() + 1;
  std::memcpy(Inner.data() + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), &Claimed,
              sizeof(Claimed));
  return SectionBytes(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Inner);
}

struct FailureCase {
  const char *Name;
  std::vector<uint8_t> Output;
  EFI_STATUS DecodeStatus;
  EFI_STATUS Returned;
};

class NestedFailureTest : public NestedVolumeTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(NestedFailureTest, IsReturnedAndTheOuterDriversAreNotListed) {
  Current.Output = GetParam().Output;
  Current.DecodeStatus = GetParam().DecodeStatus;
  EXPECT_EQ(Scan(Handled), GetParam().Returned);
  EXPECT_TRUE(Started().empty());
  // Outer is valid by itself, so an empty list shows that the failure kept it from being listed,
  // not merely from being started.
  EXPECT_TRUE(IsListEmpty(&Halvard::DiscoveredList));
}

// EFI_UNSUPPORTED from decoding is returned, while the same status from the information call is
// passed over. The RAW sections with data are 8 bytes long: with the true size they are walked to
// the end and no volume turns up, 3 is less than the header, and 9 reaches one byte past the
// output. The 40 zero bytes end right after FvLength, before the volume header is complete.
INSTANTIATE_TEST_SUITE_P(
    Failures, NestedFailureTest,
    ::testing::Values(
        // Any decode failure, even one that reads like "no handler".
        FailureCase{"DecodeFails", SectionBytes(EFI_SECTION_RAW, {}), EFI_UNSUPPORTED,
                    EFI_UNSUPPORTED},
        FailureCase{"NoVolumeInTheOutput", SectionBytes(EFI_SECTION_RAW, {1, 2, 3, 4}), EFI_SUCCESS,
                    EFI_NOT_FOUND},
        FailureCase{"SectionBelowFourBytes", SectionBytes(EFI_SECTION_RAW, {1, 2, 3, 4}, 3),
                    EFI_SUCCESS, EFI_VOLUME_CORRUPTED},
        FailureCase{"SectionPastTheOutput", SectionBytes(EFI_SECTION_RAW, {1, 2, 3, 4}, 9),
                    EFI_SUCCESS, EFI_VOLUME_CORRUPTED},
        FailureCase{"InnerVolumeLongerThanItsSection", InnerVolumeLongerThanItsSection(),
                    EFI_SUCCESS, EFI_VOLUME_CORRUPTED},
        FailureCase{"InnerVolumeHeaderCutShort",
                    SectionBytes(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, std::vector<uint8_t>(40, 0)),
                    EFI_SUCCESS, EFI_VOLUME_CORRUPTED}),
    [](const ::testing::TestParamInfo<FailureCase> &Info) { return Info.param.Name; });

} // namespace
