// What varctl reads from a person and shows back: names, GUIDs and their
// aliases, attributes, UTF-16 data.
#include <gtest/gtest.h>

#include "GuidText.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "varctl/VariableText.h"

namespace {

using namespace Varctl;

TEST(VariableText, NamesAreUtf8WithTheEscapesVarctlPrints) {
  struct Case {
    std::string Text;
    std::optional<std::u16string> Name;
  };
  const Case Cases[] = {
      {"BootOrder", u"BootOrder"},
      {"", u""},
      {"Caf\xC3\xA9", u"Caf\u00E9"},
      {"\xF0\x9F\x94\x91", u"\U0001F511"}, // outside the BMP: a surrogate pair
      {"Caf\\u00e9", u"Caf\u00E9"},
      {"Tab\\u0009", std::u16string(u"Tab\t")},
      {"Back\\\\slash", u"Back\\slash"},
      {"\\uD800", std::u16string(1, char16_t{0xD800})}, // a lone unit, as a store may hold
      {"Bad\\n", std::nullopt},
      {"Short\\u12", std::nullopt},
      {"Digits\\u12G4", std::nullopt},
      {"\xC3", std::nullopt},             // cut short
      {"\xC0\xAF", std::nullopt},         // an overlong '/'
      {"\xED\xA0\x80", std::nullopt},     // a surrogate in UTF-8
      {"\xF4\x90\x80\x80", std::nullopt}, // past U+10FFFF
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(NameFromText(C.Text), C.Name);
  }
  // Whatever a name holds, what varctl prints reads back to it.
  const std::u16string Odd = std::u16string(u"A\\B\u00E9\u0001") + char16_t{0xDC00};
  EXPECT_EQ(TextOfName(Odd), "A\\\\B\\u00E9\\u0001\\uDC00");
  EXPECT_EQ(NameFromText(TextOfName(Odd)), Odd);
}

TEST(VariableText, GuidsAreRegistryTextOrAnAlias) {
  EXPECT_EQ(HostText::FormatGuid(*GuidFromText("global")),
            HostText::FormatGuid(EFI_GLOBAL_VARIABLE));
  EXPECT_EQ(HostText::FormatGuid(*GuidFromText("security")),
            HostText::FormatGuid(EFI_IMAGE_SECURITY_DATABASE_GUID));
  EXPECT_EQ(HostText::FormatGuid(*GuidFromText("error-flag")),
            HostText::FormatGuid(VAR_ERROR_FLAG_GUID));
  EXPECT_EQ(HostText::FormatGuid(*GuidFromText("6c1b7c4e-1d52-4b53-9a41-220e7d33815c")),
            "6C1B7C4E-1D52-4B53-9A41-220E7D33815C");
  EXPECT_FALSE(GuidFromText("Global").has_value());
  EXPECT_FALSE(GuidFromText("8BE4DF61-93CA-11D2-AA0D").has_value());
  EXPECT_EQ(HostText::FormatGuid(*GuidFromText("image-security")),
            HostText::FormatGuid(EFI_IMAGE_SECURITY_DATABASE_GUID));
  // What varctl shows a GUID as reads back to it, and the first word of a
  // GUID names it.
  EXPECT_EQ(TextOfGuid(EFI_IMAGE_SECURITY_DATABASE_GUID), "image-security");
  EXPECT_EQ(TextOfGuid(EFI_GLOBAL_VARIABLE), "global");
  EXPECT_EQ(TextOfGuid(*GuidFromText("6c1b7c4e-1d52-4b53-9a41-220e7d33815c")),
            "6C1B7C4E-1D52-4B53-9A41-220E7D33815C");
  for (const GuidAlias &Alias : GuidAliases()) {
    EXPECT_TRUE(HostText::SameGuid(*GuidFromText(TextOfGuid(Alias.Guid)), Alias.Guid))
        << Alias.Alias;
  }
}

TEST(VariableText, AttributesAreAHexNumberOrNames) {
  struct Case {
    std::string Text;
    std::optional<uint32_t> Attributes;
  };
  const Case Cases[] = {
      {"0x7", 7},
      {"7", 7},
      {"0X27", 0x27},
      {"10", 0x10}, // hex, whatever it looks like
      {"0", 0},
      {"NV,BS,RT", 7},
      {"BS", EFI_VARIABLE_BOOTSERVICE_ACCESS},
      {"NV,BS,RT,HR,AW,AT,AP", 0x7F},
      {"RT,NV", 5},
      {"nv", std::nullopt},
      {"NV,,BS", std::nullopt},
      {"NV,", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"0x7g", std::nullopt},
      {"0x100000000", std::nullopt},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(AttributesFromText(C.Text), C.Attributes);
  }
  EXPECT_EQ(TextOfAttributes(7), "NV,BS,RT");
  EXPECT_EQ(TextOfAttributes(0x47), "NV,BS,RT,AP");
  EXPECT_EQ(TextOfAttributes(0x182), "BS,0x180");
  EXPECT_EQ(TextOfAttributes(0), "0");
  EXPECT_EQ(AttributesFromText(TextOfAttributes(0x7F)), 0x7Fu);
}

TEST(VariableText, Utf16DataEndsWithItsTerminator) {
  EXPECT_EQ(Utf16Bytes("en"), (std::vector<uint8_t>{'e', 0, 'n', 0, 0, 0}));
  EXPECT_EQ(Utf16Bytes(""), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(Utf16Bytes("\xC3\xA9"), (std::vector<uint8_t>{0xE9, 0, 0, 0}));
  EXPECT_FALSE(Utf16Bytes("\xFF").has_value());
}

} // namespace
