// OpenSSL's memory as the partition hands it out: MM pool blocks with the
// "cmhd" header, moved by reallocation, and NULL whenever the pool says no.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/variable/crypto/CountingPool.h"
#include "variable/crypto/CryptoServices.h"

using namespace Ostrel;

namespace {

// The tag lies 12 bytes before the block and the size 4 bytes before it; the tests do not look at
// the four bytes between.
constexpr size_t HEADER_SIZE = 12;

// Copying the bytes out lets Offset be negative and the address unaligned.
uint32_t Word(const void *Pointer, ptrdiff_t Offset) {
  uint32_t Value = 0;
  std::memcpy(&Value, static_cast<const uint8_t *>(Pointer) + Offset, sizeof(Value));
  return Value;
}

// Each byte depends on its index alone, so a short fill equals the start of a longer one. The
// value wraps from 0xFF to 0 at index 96.
void Fill(void *Pointer, size_t Size) {
  for (size_t Index = 0; Index < Size; Index++) {
    static_cast<uint8_t *>(Pointer)[Index] = static_cast<uint8_t>(0xA0 + Index);
  }
}

TEST(CryptoAllocator, EachBlockIsOnePoolBlockWithCmhdAndTheSizeAskedFor) {
  for (UINTN Size : {1u, 12u, 100u, 2036u, 5000u}) {
    SCOPED_TRACE(Size);
    const POOL_USAGE Before = CountingPool::Usage();
    VOID *Block = CryptoAlloc(Size);
    ASSERT_NE(Block, nullptr);
    EXPECT_EQ(std::memcmp(static_cast<uint8_t *>(Block) - HEADER_SIZE, "cmhd", 4), 0);
    EXPECT_EQ(Word(Block, -4), Size);
    // For 100 bytes the live total grows by 112: the 12-byte header is part of what the pool was
    // asked for, while the counter leaves out its own prefix.
    EXPECT_EQ(CountingPool::Usage(),
              (POOL_USAGE{Before.LiveBlocks + 1, Before.LiveBytes + Size + HEADER_SIZE}));
    Fill(Block, Size); // all of it is ours: the sanitizer would object otherwise
    CryptoFree(Block);
    EXPECT_EQ(CountingPool::Usage(), Before);
  }
}

TEST(CryptoAllocator, ReallocationKeepsTheSmallerOfTheOldAndNewSizes) {
  struct Case {
    UINTN From;
    UINTN To;
  };
  for (const Case &Each : {Case{10, 4}, Case{10, 40}, Case{10, 10}, Case{3000, 64}}) {
    SCOPED_TRACE(testing::Message() << Each.From << " to " << Each.To);
    VOID *Old = CryptoAlloc(Each.From);
    ASSERT_NE(Old, nullptr);
    Fill(Old, Each.From);
    const POOL_USAGE Before = CountingPool::Usage();
    uint8_t Expected[64] = {};
    Fill(Expected, sizeof(Expected));

    VOID *Moved = CryptoRealloc(Old, Each.To);
    ASSERT_NE(Moved, nullptr);
    EXPECT_EQ(Word(Moved, -4), Each.To);
    // 10 to 40 compares 10 bytes, and 3000 to 64 compares 64. The array's size is in the minimum
    // so that the comparison cannot run past its end.
    const size_t Kept = std::min<size_t>({Each.From, Each.To, sizeof(Expected)});
    EXPECT_EQ(std::memcmp(Moved, Expected, Kept), 0);
    // The old block went back to the pool.
    EXPECT_EQ(CountingPool::Usage().LiveBlocks, Before.LiveBlocks);
    // Before was taken with the old block live, so the two headers cancel out: 10 to 40 adds
    // exactly 30.
    EXPECT_EQ(CountingPool::Usage().LiveBytes, Before.LiveBytes - Each.From + Each.To);
    CryptoFree(Moved);
  }
}

TEST(CryptoAllocator, ReallocationOfNullAllocatesAndToZeroFrees) {
  const POOL_USAGE Before = CountingPool::Usage();
  VOID *Block = CryptoRealloc(nullptr, 24);
  ASSERT_NE(Block, nullptr);
  EXPECT_EQ(Word(Block, -4), 24u);
  EXPECT_EQ(CountingPool::Usage().LiveBlocks, Before.LiveBlocks + 1);
  // Null means success here, unlike after a refusal; the usage check that follows tells the two
  // apart.
  EXPECT_EQ(CryptoRealloc(Block, 0), nullptr);
  EXPECT_EQ(CountingPool::Usage(), Before);
  CryptoFree(nullptr);
  EXPECT_EQ(CountingPool::Usage(), Before);
}

TEST(CryptoAllocator, ARefusedReallocationLeavesTheOldBlockValid) {
  VOID *Old = CryptoAlloc(10);
  ASSERT_NE(Old, nullptr);
  Fill(Old, 10);
  const POOL_USAGE Before = CountingPool::Usage();
  {
    ScopedPoolLimit Empty(0);
    EXPECT_EQ(CryptoRealloc(Old, 40), nullptr);
  }
  // Equal usage shows both that the old block is still held and that the failed attempt left
  // nothing behind.
  EXPECT_EQ(CountingPool::Usage(), Before);
  uint8_t Expected[10];
  Fill(Expected, sizeof(Expected));
  EXPECT_EQ(std::memcmp(Old, Expected, sizeof(Expected)), 0);
  EXPECT_EQ(Word(Old, -4), 10u);
  CryptoFree(Old);
}

TEST(CryptoAllocator, ReturnsNullWhenThePoolRefusesOrTheSizeCannotCarryItsHeader) {
  const POOL_USAGE Before = CountingPool::Usage();
  {
    ScopedPoolLimit Empty(0);
    EXPECT_EQ(CryptoAlloc(16), nullptr);
    EXPECT_EQ(CountingPool::Refusals(), 1u);
  }
  // Too large to carry the 12-byte header: the pool is not even asked.
  const size_t Requests = CountingPool::Requests();
  // 0xFFFFFFF8 + 12 is 0x100000004, which in the 32 bits of the stored size would wrap to 4.
  EXPECT_EQ(CryptoAlloc(0xFFFFFFF8u), nullptr);
  EXPECT_EQ(CountingPool::Requests(), Requests);
  // Fits the arithmetic, not the heap.
  EXPECT_EQ(CryptoAlloc(0x7FFFFFF0u), nullptr);
  // 0x7FFFFFF0 + 12 is 0x7FFFFFFC, still within 32 bits, so the request goes out and the refusal
  // comes from the core.
  EXPECT_EQ(CountingPool::Requests(), Requests + 1);
  EXPECT_EQ(CountingPool::Usage(), Before);
}

} // namespace
