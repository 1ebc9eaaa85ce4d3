// Numbers and bytes as every host program shows them.
#include "HexText.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(HexText, ShowsNumbersWithAtLeastTheDigitsAsked) {
  struct Case {
    uint64_t Value;
    unsigned Digits;
    const char *Text;
  };
  // Digits is a minimum and never cuts a number short: 0x1F asked for 8 digits is padded with
  // zeros, while 0x123456789 keeps all nine.
  const Case Cases[] = {
      {0, 1, "0x0"},
      {0x1F, 1, "0x1F"},
      {0x1F, 8, "0x0000001F"},
      {0x84000063, 8, "0x84000063"},
      {0xC000, 4, "0xC000"},
      {0x123456789, 8, "0x123456789"},
      {0xFFFFFFFFFFFFFFFFull, 1, "0xFFFFFFFFFFFFFFFF"},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(HostText::Hex(C.Value, C.Digits), C.Text);
  }
  EXPECT_EQ(HostText::Hex32(0xA), "0x0000000A");
}

TEST(HexText, ShowsBytesAsPairs) {
  // Unlike numbers, byte strings have no 0x prefix and use lower-case digits.
  EXPECT_EQ(HostText::HexBytes(std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33, 0xAA}), "00112233aa");
  EXPECT_EQ(HostText::HexBytes({}), "");
}

} // namespace
