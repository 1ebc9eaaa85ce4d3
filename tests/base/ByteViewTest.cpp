/*
 * Checks that ByteView decodes little-endian fields, slices and sums only within its length, and
 * that CheckedAdd and CheckedMultiply report overflow. The field tests share one constant 12-byte
 * array whose values are index plus one, so an expected number shows which bytes were read.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "base/ByteView.h"

namespace {

const std::array<UINT8, 12> Bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                     0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};

TEST(ByteView, ReadsLittleEndianFieldsAtAnyOffset) {
  ByteView View(Bytes.data(), Bytes.size());
  UINT8 V8;
  UINT16 V16;
  UINT32 V32;
  UINT64 V64;
  ASSERT_EQ(View.Read8(11, &V8), EFI_SUCCESS);
  EXPECT_EQ(V8, 0x0C);
  ASSERT_EQ(View.Read16(1, &V16), EFI_SUCCESS);
  EXPECT_EQ(V16, 0x0302);
  ASSERT_EQ(View.Read32(8, &V32), EFI_SUCCESS);
  EXPECT_EQ(V32, 0x0C0B0A09u);
  ASSERT_EQ(View.Read64(3, &V64), EFI_SUCCESS);
  // Indices 3 to 10 hold 0x04 to 0x0B, and the lowest index gives the lowest byte.
  EXPECT_EQ(V64, 0x0B0A090807060504ull);
}

TEST(ByteView, RefusesReadsPastTheEnd) {
  ByteView View(Bytes.data(), Bytes.size());
  UINT16 V16 = 0xBEEF;
  UINT32 V32 = 0xDEADBEEF;
  UINT64 V64 = 7;
  EXPECT_EQ(View.Read16(11, &V16), EFI_INVALID_PARAMETER);
  // Each of these three reads needs exactly one byte more than there is: this one would take
  // indices 9 to 12, and the last is 11.
  EXPECT_EQ(View.Read32(9, &V32), EFI_INVALID_PARAMETER);
  EXPECT_EQ(View.Read64(5, &V64), EFI_INVALID_PARAMETER);
  // Adding the 4 bytes of the field to this offset wraps to 2, which a plain end-against-length
  // check would accept.
  EXPECT_EQ(View.Read32(std::numeric_limits<UINTN>::max() - 1, &V32), EFI_INVALID_PARAMETER);
  // A failed read leaves the destination alone.
  EXPECT_EQ(V16, 0xBEEF);
  EXPECT_EQ(V32, 0xDEADBEEFu);
  EXPECT_EQ(V64, 7u);
}

TEST(ByteView, SlicesWithoutWrapping) {
  ByteView View(Bytes.data(), Bytes.size());
  ByteView Part;
  ASSERT_EQ(View.Slice(4, 8, &Part), EFI_SUCCESS);
  EXPECT_EQ(Part.Length(), 8u);
  EXPECT_EQ(Part.Bytes(), Bytes.data() + 4);
  // An empty slice may start exactly at the end, but not beyond it.
  EXPECT_EQ(View.Slice(12, 0, &Part), EFI_SUCCESS);
  EXPECT_EQ(View.Slice(4, 9, &Part), EFI_INVALID_PARAMETER);
  EXPECT_EQ(View.Slice(13, 0, &Part), EFI_INVALID_PARAMETER);
  // Offset + Length would wrap to a small value; the check must not.
  EXPECT_EQ(View.Slice(4, std::numeric_limits<UINTN>::max() - 2, &Part), EFI_INVALID_PARAMETER);
  ByteView Rest;
  ASSERT_EQ(View.From(10, &Rest), EFI_SUCCESS);
  EXPECT_EQ(Rest.Length(), 2u);
  EXPECT_EQ(View.From(13, &Rest), EFI_INVALID_PARAMETER);
}

TEST(ByteView, SumsWrapAroundAndStayInBounds) {
  std::array<UINT8, 5> Data = {0xFF, 0x80, 0x02, 0x80, 0x7F};
  ByteView View(Data.data(), Data.size());
  UINT8 Sum8;
  ASSERT_EQ(View.Sum8(0, 5, &Sum8), EFI_SUCCESS);
  // The full sum is 0x280, so 0x80 remains.
  EXPECT_EQ(Sum8, static_cast<UINT8>(0xFF + 0x80 + 0x02 + 0x80 + 0x7F));
  UINT16 Sum16;
  ASSERT_EQ(View.Sum16(0, 5, &Sum16), EFI_SUCCESS);
  // The words are read little-endian, and their sum 0x10101 keeps only 0x0101.
  EXPECT_EQ(Sum16, static_cast<UINT16>(0x80FF + 0x8002)); // the odd last byte is left out
  EXPECT_EQ(View.Sum8(1, 5, &Sum8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(View.Sum16(4, 2, &Sum16), EFI_INVALID_PARAMETER);
}

TEST(CheckedMath, ReportsOverflow) {
  UINT32 Result;
  EXPECT_TRUE(CheckedAdd<UINT32>(0xFFFFFFF0u, 0x0F, &Result));
  EXPECT_EQ(Result, 0xFFFFFFFFu);
  EXPECT_FALSE(CheckedAdd<UINT32>(0xFFFFFFF0u, 0x10, &Result));
  // The product 0xFFFF0000 still fits in 32 bits; the next one is 2^32, the first value that does
  // not.
  EXPECT_TRUE(CheckedMultiply<UINT32>(0x10000, 0xFFFF, &Result));
  EXPECT_FALSE(CheckedMultiply<UINT32>(0x10000, 0x10000, &Result));
}

} // namespace
