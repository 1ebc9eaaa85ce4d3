#include "PrintableText.h"

#include "HexText.h"

namespace HostText {

namespace {

// Unit as it is when it is printable ASCII, else Prefix and Digits hex digits.
void Append(std::string &Text, uint32_t Unit, const char *Prefix, unsigned Digits) {
  if (Unit == '\\') {
    Text += "\\\\";
  } else if (Unit >= 0x20 && Unit <= 0x7E) {
    Text += static_cast<char>(Unit);
  } else {
    Text += Prefix + Hex(Unit, Digits).substr(2);
  }
}

} // namespace

std::string Printable(std::string_view Bytes) {
  std::string Text;
  for (char Byte : Bytes) {
    Append(Text, static_cast<uint8_t>(Byte), "\\x", 2);
  }
  return Text;
}

std::string Printable(std::u16string_view Units) {
  std::string Text;
  for (char16_t Unit : Units) {
    Append(Text, Unit, "\\u", 4);
  }
  return Text;
}

} // namespace HostText
