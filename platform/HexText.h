// Words as the platform's messages and traces print them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace Platform {

// 0x-prefixed hex, eight digits (addresses, statuses, FF-A words).
inline std::string Hex(uint32_t Value) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "0x%08X", Value);
  return Text;
}

// 0x-prefixed hex without leading zeros (ids and small fields).
inline std::string ShortHex(uint32_t Value) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "0x%X", Value);
  return Text;
}

} // namespace Platform
