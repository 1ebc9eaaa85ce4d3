// GUIDs as text: "D326D041-BD31-4C01-B5A8-628BE87F0653", braces optional when
// parsing, upper case when formatting. Byte order is the registry form: the
// first three groups are little-endian integers, the last eight bytes as
// written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "EfiGuid.h"

namespace HostText {

// Symbolic GUID names usable in dependency descriptions and shown by the
// volume printer, e.g. "MM_FVB_PROTOCOL_GUID".
using GuidNames = std::map<std::string, EFI_GUID, std::less<>>;

// Throws Host::Error when Text is not a GUID.
EFI_GUID ParseGuid(std::string_view Text);
std::optional<EFI_GUID> TryParseGuid(std::string_view Text);
std::string FormatGuid(const EFI_GUID &Guid);

// The name Names gives Guid, or the formatted GUID.
std::string NameOrGuid(const EFI_GUID &Guid, const GuidNames &Names);

// The one GUID comparison of host code.
bool SameGuid(const EFI_GUID &Left, const EFI_GUID &Right);

EFI_GUID GuidFromBytes(std::span<const uint8_t> Bytes); // 16 bytes

} // namespace HostText
