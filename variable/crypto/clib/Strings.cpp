// The string and byte functions libcrypto calls in Ostrel's own-code image
// (memcpy, memmove and memset are base/thumb's), and the number readers.
// Built freestanding, so no loop here is turned back into a call of itself.
#include <stddef.h>

#include "variable/crypto/clib/ClibErrors.h"

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Length);
void *memset(void *Destination, int Value, size_t Length);

// Bytes compare as unsigned, so 0x80 ranks above 0x7F whatever the signedness of char. The first
// difference decides; a Length of 0 reads neither pointer and returns 0.
int memcmp(const void *Left, const void *Right, size_t Length) {
  const auto *A = static_cast<const unsigned char *>(Left);
  const auto *B = static_cast<const unsigned char *>(Right);
  for (size_t Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return A[Index] < B[Index] ? -1 : 1;
    }
  }
  return 0;
}

void *memchr(const void *Bytes, int Value, size_t Length) {
  const auto *At = static_cast<const unsigned char *>(Bytes);
  for (size_t Index = 0; Index < Length; Index++) {
    // Only the low byte of Value counts: -1 finds a 0xFF byte.
    if (At[Index] == static_cast<unsigned char>(Value)) {
      return const_cast<unsigned char *>(At + Index);
    }
  }
  return nullptr;
}

// A copy the caller's object size says does not fit is an overflow the
// compiler's checks caught: stop there.
void *__memcpy_chk(void *Destination, const void *Source, size_t Length, size_t Room) {
  // Length equal to Room still fits. The trap comes before the copy, so no byte lands past the
  // object.
  if (Length > Room) {
    __builtin_trap();
  }
  return memcpy(Destination, Source, Length);
}

void *__memset_chk(void *Destination, int Value, size_t Length, size_t Room) {
  if (Length > Room) {
    __builtin_trap();
  }
  return memset(Destination, Value, Length);
}

size_t strlen(const char *String) {
  size_t Length = 0;
  while (String[Length] != '\0') {
    Length++;
  }
  return Length;
}

int strncmp(const char *Left, const char *Right, size_t Length) {
  for (size_t Index = 0; Index < Length; Index++) {
    const auto A = static_cast<unsigned char>(Left[Index]);
    const auto B = static_cast<unsigned char>(Right[Index]);
    // The second test ends the loop where both strings end together. Without it equal strings
    // shorter than Length would be read past their terminators.
    if (A != B || A == '\0') {
      return A < B ? -1 : A > B ? 1 : 0;
    }
  }
  return 0;
}

int strcmp(const char *Left, const char *Right) {
  // The largest size_t stands for no limit, so only a difference or the common terminator ends the
  // comparison.
  return strncmp(Left, Right, static_cast<size_t>(-1));
}

char *strchr(const char *String, int Character) {
  for (;; String++) {
    // The match is tested before the terminator, so searching for '\0' returns the terminator's
    // address and not null. Span has to allow for this.
    if (*String == static_cast<char>(Character)) {
      return const_cast<char *>(String);
    }
    if (*String == '\0') {
      return nullptr;
    }
  }
}

char *strrchr(const char *String, int Character) {
  const char *Last = nullptr;
  for (;; String++) {
    if (*String == static_cast<char>(Character)) {
      Last = String;
    }
    // The terminator is tested after the match here too, so searching for '\0' gives the end of
    // the string.
    if (*String == '\0') {
      return const_cast<char *>(Last);
    }
  }
}

char *strcpy(char *Destination, const char *Source) {
  return static_cast<char *>(memcpy(Destination, Source, strlen(Source) + 1));
}

char *strncpy(char *Destination, const char *Source, size_t Length) {
  size_t Index = 0;
  for (; Index < Length && Source[Index] != '\0'; Index++) {
    Destination[Index] = Source[Index];
  }
  // Fills what is left with zeros: "abc" with Length 5 gets two. With Length 3 nothing is left, so
  // the result has no terminator and the caller must not treat it as a string.
  memset(Destination + Index, 0, Length - Index);
  return Destination;
}

char *strcat(char *Destination, const char *Source) {
  // Destination must already be terminated and have room for both strings and one terminator;
  // nothing here checks the room.
  strcpy(Destination + strlen(Destination), Source);
  return Destination;
}

char *strstr(const char *String, const char *Part) {
  const size_t Length = strlen(Part);
  // An empty Part matches at once, even in an empty String, because strncmp of length 0 returns 0.
  // The Length == 0 term only lets that first pass happen; the loop never steps beyond the
  // terminator.
  for (; *String != '\0' || Length == 0; String++) {
    if (strncmp(String, Part, Length) == 0) {
      return const_cast<char *>(String);
    }
  }
  return nullptr;
}

// The length of String's first run of characters that are (Inside) or are
// not (!Inside) in Set.
static size_t Span(const char *String, const char *Set, bool Inside) {
  size_t Length = 0;
  // The terminator must be tested first: strchr finds '\0' in every Set, so with Inside true the
  // count would otherwise run past the end of String.
  while (String[Length] != '\0' && (strchr(Set, String[Length]) != nullptr) == Inside) {
    Length++;
  }
  return Length;
}

size_t strspn(const char *String, const char *Set) {
  return Span(String, Set, true);
}

size_t strcspn(const char *String, const char *Set) {
  return Span(String, Set, false);
}

char *strpbrk(const char *String, const char *Set) {
  String += Span(String, Set, false);
  return *String == '\0' ? nullptr : const_cast<char *>(String);
}

char *strtok(char *String, const char *Separators) {
  // The rest of the string being split, shared by all callers: starting on a second string drops
  // the first one's place. It points into the caller's buffer, which must stay alive between
  // calls.
  constinit static char *Next = nullptr;
  if (String == nullptr) {
    String = Next;
  }
  if (String == nullptr) {
    return nullptr;
  }
  // Leading separators are skipped, so empty tokens never come out: ",,a,b" split at "," gives
  // "a", then "b", then null.
  String += Span(String, Separators, true);
  if (*String == '\0') {
    Next = nullptr;
    return nullptr;
  }
  char *End = String + Span(String, Separators, false);
  // Next is worked out before the separator is overwritten, as *End afterwards is zero in either
  // case. At the end of the string it becomes null, so the following call returns null and does
  // not read beyond the buffer.
  Next = *End == '\0' ? nullptr : End + 1;
  *End = '\0';
  return String;
}

// strtoul's and strtol's reading: spaces, a sign, the base's prefix, digits.
// *Negative tells the sign; an overflow of unsigned long sets *Overflow.
static unsigned long ReadNumber(const char *String, char **End, int Base, bool *Negative,
                                bool *Overflow) {
  const char *At = String;
  while (*At == ' ' || (*At >= '\t' && *At <= '\r')) {
    At++;
  }
  *Negative = *At == '-';
  if (*At == '-' || *At == '+') {
    At++;
  }
  if ((Base == 0 || Base == 16) && At[0] == '0' && (At[1] == 'x' || At[1] == 'X')) {
    At += 2;
    Base = 16;
  } else if (Base == 0) {
    // The leading 0 of an octal number is not skipped, so a plain "0" still counts as one digit
    // read.
    Base = At[0] == '0' ? 8 : 10;
  }
  unsigned long Value = 0;
  const char *Digits = At;
  *Overflow = false;
  for (;; At++) {
    const char C = *At;
    // 36 marks a character that is no digit; being no less than the largest base, 36, it ends the
    // number there too.
    const int Found = C >= '0' && C <= '9'   ? C - '0'
                      : C >= 'a' && C <= 'z' ? C - 'a' + 10
                      : C >= 'A' && C <= 'Z' ? C - 'A' + 10
                                             : 36;
    if (Base < 2 || Found >= Base) {
      break;
    }
    const auto Radix = static_cast<unsigned long>(Base);
    const auto Digit = static_cast<unsigned long>(Found);
    // Tested before multiplying, as the product itself would wrap. With a 32-bit long, 429496729
    // followed by 6 exceeds (4294967295 - 6) / 10 = 429496728 and overflows, while followed by 5
    // it just fits. The loop goes on after an overflow so that *End passes the remaining digits;
    // the callers then ignore Value.
    if (Value > (static_cast<unsigned long>(-1) - Digit) / Radix) {
      *Overflow = true;
    }
    Value = Value * Radix + Digit;
  }
  // When no digit was read, *End goes back to String itself, before any spaces and sign, which is
  // how a caller tells "no number" from 0.
  if (End != nullptr) {
    *End = const_cast<char *>(At == Digits ? String : At);
  }
  return Value;
}

unsigned long strtoul(const char *String, char **End, int Base) {
  bool Negative = false;
  bool Overflow = false;
  const unsigned long Value = ReadNumber(String, End, Base, &Negative, &Overflow);
  // Errno is written only on overflow and never cleared, so a caller that wants to tell a real
  // maximum from an overflow sets it to 0 first.
  if (Overflow) {
    Ostrel::Clib::Errno = Ostrel::Clib::CLIB_ERANGE;
    return static_cast<unsigned long>(-1);
  }
  // A minus sign negates modulo the type's range and is no error: "-1" returns the largest
  // unsigned long.
  return Negative ? 0 - Value : Value;
}

long strtol(const char *String, char **End, int Base) {
  bool Negative = false;
  bool Overflow = false;
  const unsigned long Value = ReadNumber(String, End, Base, &Negative, &Overflow);
  constexpr unsigned long LIMIT = static_cast<unsigned long>(__LONG_MAX__);
  // The negative side reaches one further: with a 32-bit long, 2147483648 is in range after a
  // minus sign and out of range without it.
  if (Overflow || Value > LIMIT + (Negative ? 1 : 0)) {
    Ostrel::Clib::Errno = Ostrel::Clib::CLIB_ERANGE;
    return Negative ? -__LONG_MAX__ - 1 : __LONG_MAX__;
  }
  // The negation is done in unsigned arithmetic, because the magnitude of the smallest long does
  // not fit in a long.
  return Negative ? static_cast<long>(0 - Value) : static_cast<long>(Value);
}
}
