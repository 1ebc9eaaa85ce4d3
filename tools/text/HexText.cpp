/*
 * Converts numbers and bytes to hex text and hex text back to bytes; BytesOfHex undoes HexBytes,
 * but refuses the 0x prefix that Hex writes.
 */
#include "HexText.h"

#include <charconv>

namespace HostText {

namespace {

constexpr char UPPER_DIGITS[] = "0123456789ABCDEF";
constexpr char LOWER_DIGITS[] = "0123456789abcdef";

} // namespace

std::string Hex(uint64_t Value, unsigned Digits) {
  std::string Text;
  // Digits come out lowest first, so each goes in at the front: Hex(0x1F, 4) grows F, 1F, 01F,
  // 001F.
  for (unsigned Written = 0; Value != 0 || Written < Digits; Written++) {
    Text.insert(Text.begin(), UPPER_DIGITS[Value & 0xF]);
    Value >>= 4;
  }
  return "0x" + Text;
}

std::string HexBytes(std::span<const uint8_t> Bytes) {
  std::string Text;
  Text.reserve(Bytes.size() * 2);
  for (uint8_t Byte : Bytes) {
    Text += LOWER_DIGITS[Byte >> 4];
    Text += LOWER_DIGITS[Byte & 0xF];
  }
  return Text;
}

std::optional<std::vector<uint8_t>> BytesOfHex(std::string_view Text, std::string *Why) {
  if (Text.size() % 2 != 0) {
    if (Why != nullptr)
      *Why = "an even number of hex digits is needed";
    return std::nullopt;
  }
  std::vector<uint8_t> Bytes;
  for (size_t At = 0; At < Text.size(); At += 2) {
    uint8_t Byte = 0;
    auto [End, Error] = std::from_chars(Text.data() + At, Text.data() + At + 2, Byte, 16);
    // from_chars reports no error when it stops after one good digit, so "1g" is caught only by
    // comparing End.
    if (Error != std::errc() || End != Text.data() + At + 2) {
      if (Why != nullptr)
        *Why = "'" + std::string(Text.substr(At, 2)) + "' is not a hex byte";
      return std::nullopt;
    }
    Bytes.push_back(Byte);
  }
  return Bytes;
}

} // namespace HostText
