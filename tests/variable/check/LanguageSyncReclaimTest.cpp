// A language variable written by the synchronisation that has to reclaim the
// NV store, over the real storage drivers: the reclaim moves every record,
// and the variable being set is still written where it now is. The store
// holds plain records, so that the update uses the position SetVariable
// found (the authentication layer looks the variable up itself).

#include <gtest/gtest.h>

#include <string>

#include "VariableVendorGuids.h"
#include "tests/variable/VariableStartupFixture.h"

namespace {

class LanguageSyncReclaimTest : public VariableStartupTest {};

TEST_F(LanguageSyncReclaimTest, TheVariableBeingSetIsFoundAgainAfterTheReclaim) {
  // A dead record first, then PlatformLang and Lang, then live records up to
  // 40 bytes below the end: Lang's new record only fits once the dead one is
  // gone, and the reclaim moves PlatformLang to the front.
  const TestRecord Dead = {.Name = u"Dead", .Data = Bytes(4000, 1), .State = 0x3D};
  const TestRecord PlatformLang = {
      .Name = u"PlatformLang", .Data = TerminatedText("en-US"), .Guid = EFI_GLOBAL_VARIABLE};
  const TestRecord Lang = {
      .Name = u"Lang", .Data = TerminatedText("eng"), .Guid = EFI_GLOBAL_VARIABLE};
  const size_t Used = AlignedRecordSize(Dead, false) + AlignedRecordSize(PlatformLang, false) +
                      AlignedRecordSize(Lang, false);
  const size_t FillerHeader = 32 + NameBytes(u"FillA").size();
  const size_t Filler = (NvStoreSize - 28 - 40 - Used) / 2;
  const TestRecord FillA = {.Name = u"FillA", .Data = Bytes(Filler - FillerHeader, 2)};
  const TestRecord FillB = {.Name = u"FillB", .Data = Bytes(Filler - FillerHeader, 3)};
  Os.Store = StoreWithJournal();
  PutNvRegion(NvRegionImage({Dead, PlatformLang, Lang, FillA, FillB}, false));
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_FALSE(State().AuthFormat);
  ASSERT_LT(NvStoreSize - 28 - State().CommonTotalSize, AlignedRecordSize(Lang, false));

  ASSERT_EQ(Set(u"PlatformLangCodes", BsRt, TerminatedText("en-US;fr-FR"), EFI_GLOBAL_VARIABLE),
            EFI_SUCCESS);
  ASSERT_EQ(Set(u"LangCodes", BsRt, TerminatedText("engfra"), EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  EXPECT_EQ(Set(u"PlatformLang", NvBsRt, TerminatedText("fr-FR"), EFI_GLOBAL_VARIABLE),
            EFI_SUCCESS);

  EXPECT_EQ(Get(u"PlatformLang", EFI_GLOBAL_VARIABLE).Data, TerminatedText("fr-FR"));
  EXPECT_EQ(Get(u"Lang", EFI_GLOBAL_VARIABLE).Data, TerminatedText("fra"));
  EXPECT_EQ(Get(u"FillA").Data, FillA.Data);
  EXPECT_EQ(Get(u"FillB").Data, FillB.Data);
  const std::vector<StoredRecord> Device =
      ReadStore(Os.Store.data() + NvHeaderLength, NvStoreSize, false);
  EXPECT_EQ(StateList(Device), (std::vector<std::string>{"PlatformLang:3C", "FillA:3F", "FillB:3F",
                                                         "Lang:3F", "PlatformLang:3F"}));
  EXPECT_EQ(StateList(CacheRecords()), StateList(Device));
}

} // namespace
