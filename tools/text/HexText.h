// Numbers and bytes as hex, the one way every host program prints them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace HostText {

// 0x-prefixed upper-case hex with at least Digits digits: Hex(0x1F) is
// "0x1F", Hex(0x1F, 8) is "0x0000001F" (addresses, statuses, FF-A words).
std::string Hex(uint64_t Value, unsigned Digits = 1);

// Eight digits, as words are shown in traces and messages.
inline std::string Hex32(uint32_t Value) {
  return Hex(Value, 8);
}

// Bytes as lower-case digit pairs without separators: "00112233aa".
std::string HexBytes(std::span<const uint8_t> Bytes);

// The bytes HexBytes wrote (either case). Throws Host::Error, saying what is
// wrong, when Text is not two hex digits a byte.
std::vector<uint8_t> BytesOfHex(std::string_view Text);

} // namespace HostText
