// Names from outside made safe to print: nothing of them reaches a terminal
// as a control character.
#include "PrintableText.h"

#include <gtest/gtest.h>

namespace {

TEST(PrintableText, EscapesAllButPrintableAscii) {
  struct Case {
    std::string Bytes;
    const char *Shown;
  };
  const Case Cases[] = {
      {"Quillon", "Quillon"},
      {"Bad\x1B[2J", "Bad\\x1B[2J"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"line\nforged", "line\\x0Aforged"},
      {"back\\slash", "back\\\\slash"},
      {"\x7F\x80\xFF", "\\x7F\\x80\\xFF"},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(HostText::Printable(C.Bytes), C.Shown);
  }
}

TEST(PrintableText, EscapesUtf16UnitsOutsidePrintableAscii) {
  EXPECT_EQ(HostText::Printable(std::u16string(u"Pellin")), "Pellin");
  EXPECT_EQ(HostText::Printable(std::u16string(u"\x1B]0;x\x07\u00E9\\")),
            "\\u001B]0;x\\u0007\\u00E9\\\\");
}

} // namespace
