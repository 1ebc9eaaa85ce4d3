// Name comparisons of the checks.
#include "variable/check/VariableName.h"

namespace Ostrel {

namespace {

bool IsUpperHexDigit(CHAR16 Character) {
  return (Character >= u'0' && Character <= u'9') || (Character >= u'A' && Character <= u'F');
}

} // namespace

bool SameVariableName(const CHAR16 *First, const CHAR16 *Second) {
  UINTN Index = 0;
  while (First[Index] != 0 && First[Index] == Second[Index]) {
    Index++;
  }
  return First[Index] == Second[Index];
}

bool MatchesNamePattern(const CHAR16 *Name, const CHAR16 *Pattern) {
  UINTN Index = 0;
  for (; Pattern[Index] != 0; Index++) {
    const bool Matched =
        Pattern[Index] == u'#' ? IsUpperHexDigit(Name[Index]) : Name[Index] == Pattern[Index];
    if (!Matched) {
      return false; // also where Name ends first: its 0 matches no pattern character
    }
  }
  return Name[Index] == 0;
}

} // namespace Ostrel
