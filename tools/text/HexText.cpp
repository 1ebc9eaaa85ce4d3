#include "HexText.h"

namespace HostText {

namespace {

constexpr char UPPER_DIGITS[] = "0123456789ABCDEF";
constexpr char LOWER_DIGITS[] = "0123456789abcdef";

} // namespace

std::string Hex(uint64_t Value, unsigned Digits) {
  std::string Text;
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

} // namespace HostText
