// PlatformLang and Lang kept in step through their code lists.

#include <gtest/gtest.h>

#include <string>

#include "VariableVendorGuids.h"
#include "tests/variable/VariableServiceFixture.h"

using namespace Ostrel;

namespace {

// Start brings the store up from the records it is given, so each test builds its own state. A
// language is looked up by position: the entry that matches in one code list gives an index, and
// the entry of that index in the other list is the value written.
class LanguageSyncTest : public VariableServiceTest {
protected:
  EFI_STATUS SetGlobal(const std::u16string &Name, UINT32 Attributes, const Bytes &Data) {
    return Set(Name, Attributes, Data, EFI_GLOBAL_VARIABLE);
  }
  // The codes as the platform sets them; an unterminated list is saved as given.
  void SaveCodes(const Bytes &Platform, const Bytes &Iso) {
    // A fatal failure here leaves only this helper, and the calling test runs on with incomplete
    // code lists.
    ASSERT_EQ(SetGlobal(u"PlatformLangCodes", BsRt, Platform), EFI_SUCCESS);
    ASSERT_EQ(SetGlobal(u"LangCodes", BsRt, Iso), EFI_SUCCESS);
  }
  // A failed read gives empty bytes, so comparing with an empty value checks that the variable is
  // absent.
  Bytes Global(const std::u16string &Name) const {
    const ReadBack Read = Get(Name, EFI_GLOBAL_VARIABLE);
    return Read.Status == EFI_SUCCESS ? Read.Data : Bytes{};
  }
};

TEST_F(LanguageSyncTest, EachLanguageVariableSetsTheOther) {
  Start({});
  SaveCodes(TerminatedText("en-US;fr-FR"), TerminatedText("engfra"));
  // "fr" matches the second entry, fr-FR, so the index is 1 and the ISO code starts at byte 3 of
  // "engfra", which is "fra". PlatformLang itself keeps the "fr" it was given and is not widened
  // to fr-FR.
  EXPECT_EQ(SetGlobal(u"PlatformLang", NvBsRt, TerminatedText("fr")), EFI_SUCCESS);
  EXPECT_EQ(Global(u"Lang"), TerminatedText("fra"));
  EXPECT_EQ(Global(u"PlatformLang"), TerminatedText("fr"));
  EXPECT_EQ(SetGlobal(u"Lang", NvBsRt, TerminatedText("eng")), EFI_SUCCESS);
  EXPECT_EQ(Global(u"PlatformLang"), TerminatedText("en-US"));
  EXPECT_EQ(Global(u"Lang"), TerminatedText("eng"));
  ExpectCacheMirrorsLiveRegion();
}

TEST_F(LanguageSyncTest, BestMatches) {
  struct Case {
    const char *What;
    std::string PlatformCodes;
    std::string IsoCodes;
    std::u16string Name;
    std::string Value;
    std::u16string Other;
    Bytes Expected; // empty: the other variable is not written
  };
  // A request without a match loses its last subtag and is tried again: zh-Hant-TW becomes
  // zh-Hant, which is entry 1, so Lang takes the three letters at byte 3 of "engchifra". In the
  // other direction "deu" at byte 6 of "engfradeu" is index 2, thus de-DE, while "gfr" is found
  // only at byte 2, which is not a multiple of three and so not a code.
  const Case Cases[] = {
      {"a whole tag", "en-US;fr-FR", "engfra", u"PlatformLang", "fr-FR", u"Lang",
       TerminatedText("fra")},
      {"a region falls back to its language", "en-US;fr-FR", "engfra", u"PlatformLang", "fr-CA",
       u"Lang", TerminatedText("fra")},
      {"subtags fall back one at a time", "en-US;zh-Hant;fr", "engchifra", u"PlatformLang",
       "zh-Hant-TW", u"Lang", TerminatedText("chi")},
      {"runs of ';' separate no entry", ";;en-US;;;fr-FR;", "engfra", u"PlatformLang", "fr",
       u"Lang", TerminatedText("fra")},
      {"the request ends at ';'", "en-US;fr-FR", "engfra", u"PlatformLang", "fr;en", u"Lang",
       TerminatedText("fra")},
      {"no match", "en-US;fr-FR", "engfra", u"PlatformLang", "de-DE", u"Lang", {}},
      {"no language left to fall back to",
       "en-US;fr-FR",
       "engfra",
       u"PlatformLang",
       "-fr",
       u"Lang",
       {}},
      {"three letters at a time", "en-US;fr-FR;de-DE", "engfradeu", u"Lang", "deu", u"PlatformLang",
       TerminatedText("de-DE")},
      {"a code spanning two entries is none",
       "en-US;fr-FR;de-DE",
       "engfradeu",
       u"Lang",
       "gfr",
       u"PlatformLang",
       {}},
      {"a longer request is cut to three", "en-US;fr-FR", "engfra", u"Lang", "francais",
       u"PlatformLang", TerminatedText("fr-FR")},
      {"Lang without a PlatformLang of its index",
       "en-US;fr-FR",
       "engfradeu",
       u"Lang",
       "deu",
       u"PlatformLang",
       {}},
      {"PlatformLang without a Lang of its index",
       "en-US;fr-FR;de-DE",
       "engfra",
       u"PlatformLang",
       "de-DE",
       u"Lang",
       {}},
      {"a last code of two letters counts as none",
       "en-US;fr-FR",
       "engfr",
       u"PlatformLang",
       "fr",
       u"Lang",
       {}},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    // A fresh start for each case, since a counterpart written by an earlier case would break the
    // cases that expect none.
    Start({});
    SaveCodes(TerminatedText(Each.PlatformCodes), TerminatedText(Each.IsoCodes));
    // The write succeeds even where no match exists; only the counterpart is left out.
    EXPECT_EQ(SetGlobal(Each.Name, NvBsRt, TerminatedText(Each.Value)), EFI_SUCCESS);
    // The requested value is stored whole, as with "francais", though only "fra" took part in the
    // match.
    EXPECT_EQ(Global(Each.Name), TerminatedText(Each.Value));
    EXPECT_EQ(Global(Each.Other), Each.Expected);
  }
}

TEST_F(LanguageSyncTest, NewCodeListsBringTheStoredLanguageInStep) {
  // PlatformLang is preferred when both exist.
  Start(
      {.Nv = {
           {.Name = u"PlatformLang", .Data = TerminatedText("fr-FR"), .Guid = EFI_GLOBAL_VARIABLE},
           {.Name = u"Lang", .Data = TerminatedText("eng"), .Guid = EFI_GLOBAL_VARIABLE}}});
  ASSERT_EQ(SetGlobal(u"PlatformLangCodes", BsRt, TerminatedText("en-US;fr-FR")), EFI_SUCCESS);
  EXPECT_EQ(Global(u"Lang"), TerminatedText("eng")) << "one code list alone changes nothing";
  // The second list completes the pair and starts the synchronisation. The stored fr-FR has index
  // 1, so Lang changes from "eng" to "fra"; had Lang been preferred, it would have stayed "eng".
  ASSERT_EQ(SetGlobal(u"LangCodes", BsRt, TerminatedText("engfra")), EFI_SUCCESS);
  EXPECT_EQ(Global(u"Lang"), TerminatedText("fra"));
  EXPECT_EQ(Global(u"LangCodes"), TerminatedText("engfra"));

  // Without PlatformLang, a stored Lang sets it.
  Start({.Nv = {{.Name = u"Lang", .Data = TerminatedText("fra"), .Guid = EFI_GLOBAL_VARIABLE}}});
  SaveCodes(TerminatedText("en-US;fr-FR"), TerminatedText("engfra"));
  EXPECT_EQ(Global(u"PlatformLang"), TerminatedText("fr-FR"));
}

TEST_F(LanguageSyncTest, UnterminatedCodeListsAreReadOnlyWithinTheirSize) {
  // The lists are copied to pool of exactly their size, and the last entry
  // of each runs to the list's end.
  Start({});
  // One platform entry stands against two ISO codes, so only index 0 exists in both lists.
  SaveCodes(TextBytes("fr-FR"), TextBytes("engfra"));
  EXPECT_EQ(SetGlobal(u"Lang", NvBsRt, TextBytes("eng")), EFI_SUCCESS);
  EXPECT_EQ(Global(u"PlatformLang"), TerminatedText("fr-FR"))
      << "the terminator has room after the list";
  // The request has no terminator either, and still matches fr-FR at index 0.
  EXPECT_EQ(SetGlobal(u"PlatformLang", NvBsRt, TextBytes("fr")), EFI_SUCCESS);
  EXPECT_EQ(Global(u"Lang"), TerminatedText("eng"));
  EXPECT_EQ(SetGlobal(u"Lang", NvBsRt, TextBytes("fra")), EFI_SUCCESS);
  EXPECT_EQ(Global(u"PlatformLang"), TextBytes("fr")) << "fra has no PlatformLang of index 1";
}

TEST_F(LanguageSyncTest, CodeListsAreRefusedAtRunTime) {
  Start({});
  SaveCodes(TerminatedText("en-US;fr-FR"), TerminatedText("engfra"));
  // Set only after the code lists are saved, because they are refused from here on.
  gAtRuntime = TRUE;
  EXPECT_EQ(SetGlobal(u"PlatformLangCodes", BsRt, TerminatedText("de-DE")), EFI_WRITE_PROTECTED);
  EXPECT_EQ(SetGlobal(u"LangCodes", BsRt, TerminatedText("deu")), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Global(u"PlatformLangCodes"), TerminatedText("en-US;fr-FR"));
  // The languages themselves still follow each other at run time.
  EXPECT_EQ(SetGlobal(u"PlatformLang", NvBsRt, TerminatedText("fr-FR")), EFI_SUCCESS);
  EXPECT_EQ(Global(u"Lang"), TerminatedText("fra"));
}

TEST_F(LanguageSyncTest, AFailedSynchronisationRefusesTheWrite) {
  Start({});
  SaveCodes(TerminatedText("en-US;fr-FR"), TerminatedText("engfra"));
  {
    // No pool for a new code list: the old one stays.
    MmramExhaustion Exhausted(Core.Mmst());
    EXPECT_EQ(SetGlobal(u"PlatformLangCodes", BsRt, TerminatedText("de-DE")), EFI_OUT_OF_RESOURCES);
  }
  // "fra" has index 1, which exists only in the old two-entry list, so getting fr-FR shows that
  // the failed write did not replace it with de-DE.
  EXPECT_EQ(SetGlobal(u"Lang", NvBsRt, TerminatedText("fra")), EFI_SUCCESS);
  EXPECT_EQ(Global(u"PlatformLang"), TerminatedText("fr-FR"));

  // Lang cannot be written before the write service is ready: PlatformLang is refused too.
  Start({.WriteServiceReady = false});
  SaveCodes(TerminatedText("en-US;fr-FR"), TerminatedText("engfra"));
  // The attributes are those the code lists were just accepted with, so the refusal comes from
  // writing Lang and not from PlatformLang's own attributes.
  EXPECT_EQ(SetGlobal(u"PlatformLang", BsRt, TerminatedText("fr")), EFI_NOT_AVAILABLE_YET);
  // PlatformLang is absent, so a failed counterpart leaves neither half of the pair changed.
  EXPECT_EQ(Global(u"PlatformLang"), Bytes{});
}

TEST_F(LanguageSyncTest, NamesCountWhateverTheVendorGuid) {
  Start({});
  // These writes pass no GUID and so use the fixture's default, yet the counterpart is expected
  // under EFI_GLOBAL_VARIABLE.
  ASSERT_EQ(Set(u"PlatformLangCodes", BsRt, TerminatedText("en-US;fr-FR")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"LangCodes", BsRt, TerminatedText("engfra")), EFI_SUCCESS);
  EXPECT_EQ(Set(u"PlatformLang", NvBsRt, TerminatedText("fr")), EFI_SUCCESS);
  EXPECT_EQ(Global(u"Lang"), TerminatedText("fra"));
}

} // namespace
