// GUIDs as every host program reads and shows them: the registry form, its
// first three groups little-endian in memory.
#include "GuidText.h"

#include <gtest/gtest.h>

#include <cstring>

#include "HostError.h"

namespace {

constexpr EFI_GUID FTW_PROTOCOL = {
    0x3868FC3B, 0x7E45, 0x43A7, {0x93, 0x4B, 0xA4, 0x7D, 0xE1, 0x75, 0x4D, 0x00}};

TEST(GuidText, ReadsTheRegistryFormInEitherCaseWithOrWithoutBraces) {
  const char *const Texts[] = {"3868FC3B-7E45-43A7-934B-A47DE1754D00",
                               "3868fc3b-7e45-43a7-934b-a47de1754d00",
                               "{3868FC3B-7E45-43A7-934B-A47DE1754D00}"};
  for (const char *Text : Texts) {
    SCOPED_TRACE(Text);
    const std::optional<EFI_GUID> Read = HostText::TryParseGuid(Text);
    ASSERT_TRUE(Read.has_value());
    EXPECT_TRUE(HostText::SameGuid(*Read, FTW_PROTOCOL));
    EXPECT_EQ(HostText::FormatGuid(*Read), "3868FC3B-7E45-43A7-934B-A47DE1754D00");
  }
}

TEST(GuidText, RefusesWhatIsNotAGuid) {
  const char *const Texts[] = {"",
                               "3868FC3B-7E45-43A7-934B-A47DE1754D0",
                               "3868FC3B-7E45-43A7-934B-A47DE1754D000",
                               "3868FC3B+7E45-43A7-934B-A47DE1754D00",
                               "3868FC3G-7E45-43A7-934B-A47DE1754D00",
                               "{3868FC3B-7E45-43A7-934B-A47DE1754D00",
                               "global"};
  for (const char *Text : Texts) {
    SCOPED_TRACE(Text);
    EXPECT_FALSE(HostText::TryParseGuid(Text).has_value());
    EXPECT_THROW((void)HostText::ParseGuid(Text), Host::Error);
  }
}

TEST(GuidText, KeepsTheFirstThreeGroupsLittleEndianInMemory) {
  const EFI_GUID Guid = HostText::ParseGuid("3868FC3B-7E45-43A7-934B-A47DE1754D00");
  const uint8_t Expected[16] = {0x3B, 0xFC, 0x68, 0x38, 0x45, 0x7E, 0xA7, 0x43,
                                0x93, 0x4B, 0xA4, 0x7D, 0xE1, 0x75, 0x4D, 0x00};
  EXPECT_EQ(std::memcmp(&Guid, Expected, sizeof(Expected)), 0);
  EXPECT_TRUE(HostText::SameGuid(HostText::GuidFromBytes(Expected), Guid));
}

TEST(GuidText, ShowsAKnownGuidByItsName) {
  const HostText::GuidNames Names = {{"MM_FTW_PROTOCOL_GUID", FTW_PROTOCOL}};
  EXPECT_EQ(HostText::NameOrGuid(FTW_PROTOCOL, Names), "MM_FTW_PROTOCOL_GUID");
  EFI_GUID Other = FTW_PROTOCOL;
  Other.Data4[7] = 1;
  EXPECT_FALSE(HostText::SameGuid(Other, FTW_PROTOCOL));
  EXPECT_EQ(HostText::NameOrGuid(Other, Names), "3868FC3B-7E45-43A7-934B-A47DE1754D01");
}

} // namespace
