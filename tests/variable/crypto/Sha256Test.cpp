// SHA-256 over the one shared context.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "variable/crypto/CryptoServices.h"

using namespace Ostrel;

namespace {

// Taking the array by reference keeps its size in the type, so a buffer of another length does not
// compile.
std::string Hex(const UINT8 (&Digest)[SHA256_DIGEST_SIZE]) {
  static const char Digits[] = "0123456789abcdef";
  std::string Text;
  for (UINT8 Byte : Digest) {
    // High half first: 0xE3 gives "e", then "3".
    Text += Digits[Byte >> 4];
    Text += Digits[Byte & 15];
  }
  return Text;
}

TEST(CryptoSha256, DigestsKnownMessagesInAnyNumberOfUpdates) {
  struct Case {
    std::vector<std::string> Pieces;
    const char *Digest;
  };
  // The split at 333 falls inside a block: 333 is five 64-byte blocks and 13 bytes, so the second
  // update has to continue a part-filled block.
  const std::string Long = std::string(1000, 'a');
  const Case Cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {{Long.substr(0, 333), Long.substr(333)},
       "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  // The context may hold anything before it is started.
  alignas(8) UINT8 Context[SHA256_CONTEXT_SIZE];
  std::memset(Context, 0xA5, sizeof(Context));
  // The filler is written once only. Each later case starts over what the previous Finish left in
  // the context.
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Digest);
    ASSERT_TRUE(CryptoSha256Start(Context));
    for (const std::string &Piece : Each.Pieces) {
      ASSERT_TRUE(CryptoSha256Update(Context, Piece.data(), Piece.size()));
    }
    UINT8 Digest[SHA256_DIGEST_SIZE];
    ASSERT_TRUE(CryptoSha256Finish(Context, Digest));
    EXPECT_EQ(Hex(Digest), Each.Digest);
  }
}

TEST(CryptoSha256, RefusesANullBufferWithALengthAndANullContext) {
  alignas(8) UINT8 Context[SHA256_CONTEXT_SIZE];
  UINT8 Digest[SHA256_DIGEST_SIZE];
  ASSERT_TRUE(CryptoSha256Start(Context));
  // A null buffer is refused for its length, not for being null: with length 0 it counts as an
  // empty piece.
  EXPECT_FALSE(CryptoSha256Update(Context, nullptr, 1));
  EXPECT_TRUE(CryptoSha256Update(Context, nullptr, 0));
  EXPECT_FALSE(CryptoSha256Update(Context, "x", 0x80000000u));
  // The refused updates neither added bytes nor spoiled the context, so the digest is that of the
  // empty message.
  ASSERT_TRUE(CryptoSha256Finish(Context, Digest));
  EXPECT_EQ(Hex(Digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(CryptoSha256Start(nullptr));
  EXPECT_FALSE(CryptoSha256Update(nullptr, "x", 1));
  EXPECT_FALSE(CryptoSha256Finish(nullptr, Digest));
}

} // namespace
