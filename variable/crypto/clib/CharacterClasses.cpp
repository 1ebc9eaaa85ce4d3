// The character classes libcrypto's objects read through glibc's tables
// (isspace, isalnum, tolower... are inline lookups there): the same tables
// for the "C" locale, laid out as glibc lays them out, from -128 to 255.
#include <stdint.h>

namespace {

// glibc's class bits on a little-endian machine.
enum : uint16_t {
  CLASS_UPPER = 0x0100,
  CLASS_LOWER = 0x0200,
  CLASS_ALPHA = 0x0400,
  CLASS_DIGIT = 0x0800,
  CLASS_XDIGIT = 0x1000,
  CLASS_SPACE = 0x2000,
  CLASS_PRINT = 0x4000,
  CLASS_GRAPH = 0x8000,
  CLASS_BLANK = 0x0001,
  CLASS_CNTRL = 0x0002,
  CLASS_PUNCT = 0x0004,
  CLASS_ALNUM = 0x0008,
};

constexpr int TABLE_OFFSET = 128;
constexpr int TABLE_SIZE = 384;

constexpr uint16_t ClassesOf(int C) {
  if (C < 0 || C > 127) {
    return 0;
  }
  const bool Upper = C >= 'A' && C <= 'Z';
  const bool Lower = C >= 'a' && C <= 'z';
  const bool Digit = C >= '0' && C <= '9';
  const bool Space = C == ' ' || (C >= '\t' && C <= '\r');
  const bool Print = C >= ' ' && C < 127;
  const bool Graph = Print && C != ' ';
  const bool Alnum = Upper || Lower || Digit;
  uint16_t Classes = 0;
  Classes |= Upper ? CLASS_UPPER : 0;
  Classes |= Lower ? CLASS_LOWER : 0;
  Classes |= Upper || Lower ? CLASS_ALPHA : 0;
  Classes |= Digit ? CLASS_DIGIT : 0;
  Classes |= Digit || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F') ? CLASS_XDIGIT : 0;
  Classes |= Space ? CLASS_SPACE : 0;
  Classes |= Print ? CLASS_PRINT : 0;
  Classes |= Graph ? CLASS_GRAPH : 0;
  Classes |= C == ' ' || C == '\t' ? CLASS_BLANK : 0;
  Classes |= !Print ? CLASS_CNTRL : 0;
  Classes |= Graph && !Alnum ? CLASS_PUNCT : 0;
  Classes |= Alnum ? CLASS_ALNUM : 0;
  return Classes;
}

struct CLASS_TABLE {
  uint16_t Classes[TABLE_SIZE];
  int32_t Lower[TABLE_SIZE];
};

constexpr CLASS_TABLE MakeTable() {
  CLASS_TABLE Table{};
  for (int Index = 0; Index < TABLE_SIZE; Index++) {
    const int C = Index - TABLE_OFFSET;
    Table.Classes[Index] = ClassesOf(C);
    Table.Lower[Index] = C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C;
  }
  return Table;
}

constexpr CLASS_TABLE TABLE = MakeTable();
static_assert(TABLE.Classes[TABLE_OFFSET + 'a'] ==
              (CLASS_LOWER | CLASS_ALPHA | CLASS_XDIGIT | CLASS_PRINT | CLASS_GRAPH | CLASS_ALNUM));
static_assert(TABLE.Classes[TABLE_OFFSET + '\n'] == (CLASS_SPACE | CLASS_CNTRL));
static_assert(TABLE.Lower[TABLE_OFFSET + 'Q'] == 'q' && TABLE.Lower[0] == -128);

// What the two locators hand out: pointers to the entries of 0.
constinit const uint16_t *gClasses = TABLE.Classes + TABLE_OFFSET;
constinit const int32_t *gLower = TABLE.Lower + TABLE_OFFSET;

} // namespace

extern "C" {

const uint16_t **__ctype_b_loc() {
  return &gClasses;
}

const int32_t **__ctype_tolower_loc() {
  return &gLower;
}
}
