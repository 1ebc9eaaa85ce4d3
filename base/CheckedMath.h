// Arithmetic on lengths and offsets that come from outside: every sum and
// product either fits or reports that it does not, and never wraps.
#pragma once

#include "BaseTypes.h"

template <typename T>
[[nodiscard]] inline bool CheckedAdd(T Left, T Right, T *Result) {
  return !__builtin_add_overflow(Left, Right, Result);
}

template <typename T>
[[nodiscard]] inline bool CheckedMultiply(T Left, T Right, T *Result) {
  return !__builtin_mul_overflow(Left, Right, Result);
}

// TRUE when [Offset, Offset + Length) lies inside a span of Size bytes.
template <typename T>
[[nodiscard]] inline bool RangeFits(T Offset, T Length, T Size) {
  return Offset <= Size && Length <= Size - Offset;
}

inline constexpr UINT64 AlignUp64(UINT64 Value, UINT64 Alignment) {
  return (Value + Alignment - 1) & ~(Alignment - 1);
}
