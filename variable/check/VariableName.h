// Variable names as the checks compare them: whole NUL-terminated UTF-16
// strings, and the patterns whose "####" stands for four hexadecimal digits.
#pragma once

#include "BaseTypes.h"

namespace Ostrel {

// TRUE when both names are the same string.
bool SameVariableName(const CHAR16 *First, const CHAR16 *Second);

// TRUE when Name has Pattern's length and characters, with an upper-case
// hexadecimal digit ('0'-'9', 'A'-'F') wherever Pattern has '#'.
bool MatchesNamePattern(const CHAR16 *Name, const CHAR16 *Pattern);

} // namespace Ostrel
