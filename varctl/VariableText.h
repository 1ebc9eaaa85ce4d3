// How varctl reads and writes what a person types and sees: variable names
// (ordinary text, UTF-16 on the wire), vendor GUIDs and their aliases,
// attributes as names or a number, and variable data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "EfiGuid.h"

namespace Varctl {

// A name as typed: UTF-8 text, where "\uNNNN" stands for one UTF-16 unit
// and "\\" for a backslash (the form in which varctl prints names). Empty
// when the text is not valid UTF-8 or holds another backslash sequence.
std::optional<std::u16string> NameFromText(std::string_view Text);

// A name as varctl prints it: printable ASCII as it is, a backslash as "\\",
// every other unit as "\uNNNN". NameFromText reads it back.
std::string TextOfName(std::u16string_view Name);

// One well-known vendor GUID and the word that names it.
struct GuidAlias {
  std::string_view Alias;
  EFI_GUID Guid;
  std::string_view Meaning;
};
std::span<const GuidAlias> GuidAliases();

// A GUID in registry format ("8BE4DF61-93CA-11D2-AA0D-00E098032B8C") or
// an alias ("global").
std::optional<EFI_GUID> GuidFromText(std::string_view Text);

// The word varctl shows Guid by, when it is a well-known one.
std::optional<std::string_view> GuidAliasOf(const EFI_GUID &Guid);

// Guid as varctl shows it: its alias, or the GUID in registry format.
// GuidFromText reads either back.
std::string TextOfGuid(const EFI_GUID &Guid);

// Attributes as a hex number ("0x7", "7") or names joined by commas
// ("NV,BS,RT"; NV BS RT HR AW AT AP are the seven UEFI bits).
std::optional<uint32_t> AttributesFromText(std::string_view Text);

// The attribute names joined by commas, any bit without a name as hex
// ("NV,BS,RT", "BS,0x80"); "0" for none.
std::string TextOfAttributes(uint32_t Attributes);

// The UTF-16 bytes of Text and its terminator; empty for text that is not
// valid UTF-8.
std::optional<std::vector<uint8_t>> Utf16Bytes(std::string_view Text);

// Text as UTF-16 units, without escapes; empty for text that is not valid
// UTF-8.
std::optional<std::u16string> Utf16OfUtf8(std::string_view Text);

// Units as UTF-8; empty when they hold a surrogate without its pair.
std::optional<std::string> Utf8OfUtf16(std::u16string_view Units);

} // namespace Varctl
