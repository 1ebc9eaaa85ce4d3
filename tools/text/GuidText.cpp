#include "GuidText.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "HostError.h"

namespace HostText {

namespace {

int HexDigit(char Character) {
  if (Character >= '0' && Character <= '9')
    return Character - '0';
  if (Character >= 'a' && Character <= 'f')
    return Character - 'a' + 10;
  if (Character >= 'A' && Character <= 'F')
    return Character - 'A' + 10;
  return -1;
}

} // namespace

std::optional<EFI_GUID> TryParseGuid(std::string_view Text) {
  if (Text.size() == 38 && Text.front() == '{' && Text.back() == '}')
    Text = Text.substr(1, 36);
  if (Text.size() != 36)
    return std::nullopt;
  uint8_t Nibbles[32];
  size_t Count = 0;
  for (size_t Index = 0; Index < Text.size(); ++Index) {
    bool DashHere = Index == 8 || Index == 13 || Index == 18 || Index == 23;
    if (DashHere) {
      if (Text[Index] != '-')
        return std::nullopt;
      continue;
    }
    int Digit = HexDigit(Text[Index]);
    if (Digit < 0)
      return std::nullopt;
    Nibbles[Count++] = static_cast<uint8_t>(Digit);
  }
  auto Value = [&](size_t First, size_t Digits) {
    uint64_t Result = 0;
    for (size_t Index = 0; Index < Digits; ++Index)
      Result = Result << 4 | Nibbles[First + Index];
    return Result;
  };
  EFI_GUID Guid{};
  Guid.Data1 = static_cast<UINT32>(Value(0, 8));
  Guid.Data2 = static_cast<UINT16>(Value(8, 4));
  Guid.Data3 = static_cast<UINT16>(Value(12, 4));
  for (size_t Index = 0; Index < 8; ++Index)
    Guid.Data4[Index] = static_cast<UINT8>(Value(16 + 2 * Index, 2));
  return Guid;
}

EFI_GUID ParseGuid(std::string_view Text) {
  std::optional<EFI_GUID> Guid = TryParseGuid(Text);
  if (!Guid)
    throw Host::Error("'" + std::string(Text) +
                      "' is not a GUID (expected the form 8C8CE578-8A3D-4F1C-9935-896185C32DD3)");
  return *Guid;
}

std::string FormatGuid(const EFI_GUID &Guid) {
  char Text[37];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

std::string NameOrGuid(const EFI_GUID &Guid, const GuidNames &Names) {
  for (const auto &[Name, Known] : Names)
    if (SameGuid(Known, Guid))
      return Name;
  return FormatGuid(Guid);
}

bool SameGuid(const EFI_GUID &Left, const EFI_GUID &Right) {
  return std::memcmp(&Left, &Right, sizeof(EFI_GUID)) == 0;
}

EFI_GUID GuidFromBytes(std::span<const uint8_t> Bytes) {
  if (Bytes.size() < sizeof(EFI_GUID))
    throw Host::Error("internal: a GUID needs 16 bytes");
  EFI_GUID Guid;
  std::memcpy(&Guid, Bytes.data(), sizeof(Guid));
  return Guid;
}

} // namespace HostText
