/*
 * Converts between text and the values varctl works with: UTF-16 names and data, GUIDs and
 * attribute masks. Names and data typed as text pass through one strict UTF-8 decoder to code
 * points, which are then written as UTF-16 units; malformed text gives nothing, not a partial
 * value. Names add escapes on top, so that a unit which is no text by itself, such as a lone
 * surrogate, still has a spelling. GUIDs and attributes go through two constant tables that serve
 * both directions, so the order of the rows affects what is printed.
 */
#include "varctl/VariableText.h"

#include <charconv>
#include <cstring>

#include "GuidText.h"
#include "PrintableText.h"
#include "SecureBootVariables.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"

namespace Varctl {

namespace {

// The code points of UTF-8 text; empty when it is not well formed
// (overlong forms, surrogates and values past U+10FFFF included).
std::optional<std::u32string> DecodeUtf8(std::string_view Text) {
  std::u32string Points;
  for (size_t At = 0; At < Text.size();) {
    const auto Lead = static_cast<uint8_t>(Text[At]);
    size_t Length = 0;
    char32_t Point = 0;
    if (Lead < 0x80) {
      Length = 1;
      Point = Lead;
    } else if ((Lead & 0xE0) == 0xC0) {
      Length = 2;
      Point = Lead & 0x1F;
    } else if ((Lead & 0xF0) == 0xE0) {
      Length = 3;
      Point = Lead & 0x0F;
    } else if ((Lead & 0xF8) == 0xF0) {
      Length = 4;
      Point = Lead & 0x07;
    } else {
      return std::nullopt;
    }
    // At is below Text.size() here, so the subtraction cannot wrap. The loop below reads the
    // following bytes with no bounds check of its own and relies on this one.
    if (Length > Text.size() - At)
      return std::nullopt;
    for (size_t Next = 1; Next < Length; Next++) {
      const auto Byte = static_cast<uint8_t>(Text[At + Next]);
      if ((Byte & 0xC0) != 0x80)
        return std::nullopt;
      // Each following byte adds six bits: C3 A9 starts as 3 and becomes 3 << 6 | 0x29 = 0xE9.
      Point = Point << 6 | (Byte & 0x3F);
    }
    // Indexed by Length: the smallest point that needs that many bytes. C0 80 decodes to 0, below
    // the 0x80 of two bytes, and is refused as overlong.
    constexpr char32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (Point < Smallest[Length] || Point > 0x10FFFF || (Point >= 0xD800 && Point <= 0xDFFF))
      return std::nullopt;
    Points.push_back(Point);
    At += Length;
  }
  return Points;
}

// Point must be at most 0x10FFFF, which DecodeUtf8 ensures; a larger one would give a first unit
// outside the high surrogates.
void AppendUtf16(std::u16string &Units, char32_t Point) {
  if (Point < 0x10000) {
    Units.push_back(static_cast<char16_t>(Point));
  } else {
    // U+1F600 leaves 0xF600: the upper bits 0x3D give 0xD83D, the lower ten bits 0x200 give
    // 0xDE00.
    Point -= 0x10000;
    Units.push_back(static_cast<char16_t>(0xD800 + (Point >> 10)));
    Units.push_back(static_cast<char16_t>(0xDC00 + (Point & 0x3FF)));
  }
}

struct AttributeName {
  std::string_view Name;
  uint32_t Bit;
};

// TextOfAttributes prints names in the order of these rows, whatever order they were typed in.
constexpr AttributeName ATTRIBUTE_NAMES[] = {
    {"NV", EFI_VARIABLE_NON_VOLATILE},
    {"BS", EFI_VARIABLE_BOOTSERVICE_ACCESS},
    {"RT", EFI_VARIABLE_RUNTIME_ACCESS},
    {"HR", EFI_VARIABLE_HARDWARE_ERROR_RECORD},
    {"AW", EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS},
    {"AT", EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS},
    {"AP", EFI_VARIABLE_APPEND_WRITE},
};

// The first word of a GUID is the name varctl shows it by; "security" is
// the older, shorter word for the image security database, still taken.
constexpr GuidAlias GUID_ALIASES[] = {
    {"global", EFI_GLOBAL_VARIABLE, "the UEFI global variables"},
    {"image-security", EFI_IMAGE_SECURITY_DATABASE_GUID,
     "the image security database (db, dbx, dbt)"},
    {"security", EFI_IMAGE_SECURITY_DATABASE_GUID, "the same, in a shorter word"},
    {"hardware-error", EFI_HARDWARE_ERROR_VARIABLE, "hardware error records"},
    {"error-flag", VAR_ERROR_FLAG_GUID,
     "the variable service's own: VarErrorFlag, StoreHealth, KeysLost"},
    {"secure-boot-enable", SECURE_BOOT_ENABLE_GUID, "SecureBootEnable"},
    {"custom-mode", CUSTOM_MODE_GUID, "CustomMode"},
    {"vendor-keys-nv", VENDOR_KEYS_NV_GUID, "VendorKeysNv"},
    {"certdb", CERT_DB_GUID, "certdb and certdbv"},
    {"mor", MEMORY_ONLY_RESET_CONTROL_GUID, "MemoryOverwriteRequestControl"},
    {"mor-lock", MOR_LOCK_VARIABLE_GUID, "MemoryOverwriteRequestControlLock"},
};

} // namespace

std::optional<std::u16string> NameFromText(std::string_view Text) {
  std::u16string Name;
  size_t Start = 0;
  // Runs one step past the last character, so that the end of the text closes the last plain run
  // as a backslash does. Cutting at a backslash splits no character: the bytes of a longer UTF-8
  // sequence are all 0x80 or above.
  for (size_t At = 0; At <= Text.size(); At++) {
    if (At < Text.size() && Text[At] != '\\')
      continue;
    const std::optional<std::u32string> Plain = DecodeUtf8(Text.substr(Start, At - Start));
    if (!Plain)
      return std::nullopt;
    for (char32_t Point : *Plain)
      AppendUtf16(Name, Point);
    if (At == Text.size())
      break;
    if (Text.substr(At, 2) == "\\\\") {
      Name.push_back(u'\\');
      At += 1;
    } else if (Text.substr(At, 2) == "\\u" && At + 6 <= Text.size()) {
      uint16_t Unit = 0;
      const char *Digits = Text.data() + At + 2;
      auto [End, Error] = std::from_chars(Digits, Digits + 4, Unit, 16);
      if (Error != std::errc() || End != Digits + 4)
        return std::nullopt;
      // Stored as it is, surrogates included: a point above U+FFFF takes two escapes, and an
      // unpaired half is kept.
      Name.push_back(static_cast<char16_t>(Unit));
      At += 5;
    } else {
      return std::nullopt;
    }
    Start = At + 1;
  }
  return Name;
}

std::string TextOfName(std::u16string_view Name) {
  return HostText::Printable(Name);
}

std::span<const GuidAlias> GuidAliases() {
  return GUID_ALIASES;
}

// An alias must match whole and in the same case; any other text is left to the GUID parser.
std::optional<EFI_GUID> GuidFromText(std::string_view Text) {
  for (const GuidAlias &Alias : GUID_ALIASES) {
    if (Alias.Alias == Text)
      return Alias.Guid;
  }
  return HostText::TryParseGuid(Text);
}

std::optional<std::string_view> GuidAliasOf(const EFI_GUID &Guid) {
  for (const GuidAlias &Alias : GUID_ALIASES) {
    if (HostText::SameGuid(Alias.Guid, Guid))
      return Alias.Alias;
  }
  return std::nullopt;
}

std::string TextOfGuid(const EFI_GUID &Guid) {
  const std::optional<std::string_view> Alias = GuidAliasOf(Guid);
  return Alias ? std::string(*Alias) : HostText::FormatGuid(Guid);
}

std::optional<uint32_t> AttributesFromText(std::string_view Text) {
  if (Text.empty())
    return std::nullopt;
  // The first character decides the form. A number is read as hex with or without the prefix, so
  // "10" is 0x10; one that starts with a letter, such as "A7", is looked up as a name and refused.
  if (Text[0] >= '0' && Text[0] <= '9') {
    const std::string_view Digits =
        Text.starts_with("0x") || Text.starts_with("0X") ? Text.substr(2) : Text;
    uint32_t Value = 0;
    auto [End, Error] = std::from_chars(Digits.data(), Digits.data() + Digits.size(), Value, 16);
    // Refuses a bare "0x", trailing characters and a value that does not fit 32 bits.
    if (Digits.empty() || Error != std::errc() || End != Digits.data() + Digits.size())
      return std::nullopt;
    return Value;
  }
  uint32_t Attributes = 0;
  // At may equal Text.size(), so that the empty word after a trailing comma is still looked up and
  // refused: "NV," fails, while "NV" ends with At at 3, past its size of 2.
  for (size_t At = 0; At <= Text.size();) {
    size_t Comma = Text.find(',', At);
    if (Comma == std::string_view::npos)
      Comma = Text.size();
    const std::string_view Word = Text.substr(At, Comma - At);
    const AttributeName *Found = nullptr;
    for (const AttributeName &Name : ATTRIBUTE_NAMES) {
      if (Name.Name == Word)
        Found = &Name;
    }
    if (Found == nullptr)
      return std::nullopt;
    Attributes |= Found->Bit;
    At = Comma + 1;
  }
  return Attributes;
}

std::string TextOfAttributes(uint32_t Attributes) {
  std::string Text;
  for (const AttributeName &Name : ATTRIBUTE_NAMES) {
    if (Attributes & Name.Bit) {
      Text += (Text.empty() ? "" : ",") + std::string(Name.Name);
      // Clearing each named bit leaves just the unnamed ones for the hex part: 0x87 gives
      // "NV,BS,RT,0x80".
      Attributes &= ~Name.Bit;
    }
  }
  if (Attributes != 0) {
    char Hex[16];
    std::snprintf(Hex, sizeof(Hex), "0x%X", Attributes);
    Text += (Text.empty() ? "" : ",") + std::string(Hex);
  }
  return Text.empty() ? "0" : Text;
}

std::optional<std::vector<uint8_t>> Utf16Bytes(std::string_view Text) {
  const std::optional<std::u16string> Units = Utf16OfUtf8(Text);
  if (!Units)
    return std::nullopt;
  // One unit more than the text, filled with zeros, so the copy below leaves the terminator in
  // place. Empty text gives two zero bytes.
  std::vector<uint8_t> Bytes((Units->size() + 1) * sizeof(char16_t), 0);
  std::memcpy(Bytes.data(), Units->data(), Units->size() * sizeof(char16_t));
  return Bytes;
}

std::optional<std::u16string> Utf16OfUtf8(std::string_view Text) {
  const std::optional<std::u32string> Points = DecodeUtf8(Text);
  if (!Points)
    return std::nullopt;
  std::u16string Units;
  for (char32_t Point : *Points)
    AppendUtf16(Units, Point);
  return Units;
}

std::optional<std::string> Utf8OfUtf16(std::u16string_view Units) {
  std::string Text;
  for (size_t At = 0; At < Units.size(); At++) {
    char32_t Point = Units[At];
    // A low surrogate met here has no high one before it, as a valid pair is consumed whole below.
    if (Point >= 0xDC00 && Point <= 0xDFFF)
      return std::nullopt;
    if (Point >= 0xD800 && Point <= 0xDBFF) {
      if (At + 1 == Units.size() || Units[At + 1] < 0xDC00 || Units[At + 1] > 0xDFFF)
        return std::nullopt;
      // The increment steps over the low half: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      Point = 0x10000 + ((Point - 0xD800) << 10) + (Units[++At] - 0xDC00);
    }
    // The shortest form is chosen for each point, as DecodeUtf8 demands: U+20AC becomes E2 82 AC.
    if (Point < 0x80) {
      Text += static_cast<char>(Point);
    } else if (Point < 0x800) {
      Text += static_cast<char>(0xC0 | Point >> 6);
      Text += static_cast<char>(0x80 | (Point & 0x3F));
    } else if (Point < 0x10000) {
      Text += static_cast<char>(0xE0 | Point >> 12);
      Text += static_cast<char>(0x80 | (Point >> 6 & 0x3F));
      Text += static_cast<char>(0x80 | (Point & 0x3F));
    } else {
      Text += static_cast<char>(0xF0 | Point >> 18);
      Text += static_cast<char>(0x80 | (Point >> 12 & 0x3F));
      Text += static_cast<char>(0x80 | (Point >> 6 & 0x3F));
      Text += static_cast<char>(0x80 | (Point & 0x3F));
    }
  }
  return Text;
}

} // namespace Varctl
