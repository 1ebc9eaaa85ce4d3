/*
 * Checks CopyMem, SetMem, ZeroMem and CompareMem on small arrays whose bytes hold their own index,
 * or zero, so a misplaced byte shows up.
 */
#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "base/BaseMemory.h"

namespace {

std::array<UINT8, 32> Counting() {
  std::array<UINT8, 32> Bytes;
  std::iota(Bytes.begin(), Bytes.end(), 0);
  return Bytes;
}

TEST(CopyMem, OverlapsInBothDirections) {
  struct Case {
    UINTN To, From, Length;
  };
  for (Case C : {Case{4, 0, 20}, Case{0, 4, 20}, Case{1, 0, 31}, Case{0, 1, 31}, Case{3, 3, 8}}) {
    auto Bytes = Counting();
    auto Expected = Counting();
    // The expected bytes come from a copy between two separate arrays, so overlap cannot spoil
    // them; Bytes is then reset for the overlapping call.
    std::copy(Expected.begin() + C.From, Expected.begin() + C.From + C.Length,
              Bytes.begin() + C.To);
    Expected = Bytes;
    Bytes = Counting();
    EXPECT_EQ(CopyMem(Bytes.data() + C.To, Bytes.data() + C.From, C.Length), Bytes.data() + C.To);
    EXPECT_EQ(Bytes, Expected) << "to " << C.To << " from " << C.From;
  }
}

TEST(SetMem, FillsUnalignedRangesOnly) {
  std::array<UINT8, 16> Bytes{};
  // Fills indices 3 to 9; the loop also checks the neighbours on both sides.
  SetMem(Bytes.data() + 3, 7, 0xA5);
  for (UINTN Index = 0; Index < Bytes.size(); Index++) {
    EXPECT_EQ(Bytes[Index], (Index >= 3 && Index < 10) ? 0xA5 : 0) << Index;
  }
  ZeroMem(Bytes.data() + 5, 2);
  EXPECT_EQ(Bytes[4], 0xA5);
  EXPECT_EQ(Bytes[5], 0);
  EXPECT_EQ(Bytes[6], 0);
  EXPECT_EQ(Bytes[7], 0xA5);
}

TEST(CompareMem, ReportsFirstDifferenceAndIgnoresAlignment) {
  auto Left = Counting();
  auto Right = Counting();
  EXPECT_EQ(CompareMem(Left.data() + 1, Right.data() + 1, 30), 0);
  Right[17] = 100;
  EXPECT_LT(CompareMem(Left.data() + 1, Right.data() + 1, 30), 0);
  EXPECT_GT(CompareMem(Right.data() + 1, Left.data() + 1, 30), 0);
  // Length 17 covers indices 0 to 16 and so stops just before the changed byte.
  EXPECT_EQ(CompareMem(Left.data(), Right.data(), 17), 0);
  EXPECT_EQ(CompareMem(Left.data(), Right.data(), 0), 0);
}

} // namespace
