// The descriptor check and its Thumb-2 pair: the encoding is the
// architecture's (vectors from an outside assembler), and the check catches
// every field the loader did not relocate to where the image runs.
#include "ImageDescriptorCheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ImageDescriptor.h"
#include "ImageWriter.h"

namespace {

using namespace ImageTools;

// The MOVW half takes the first four bytes and the MOVT half the last four, which is how the tests
// below cut the pair apart.
std::vector<uint8_t> Encoded(unsigned Register, uint32_t Value) {
  std::vector<uint8_t> Pair(8);
  EncodeMovwMovt(Pair.data(), Register, Value);
  return Pair;
}

TEST(MovwMovt, EncodesAsTheAssemblerDoes) {
  // llvm-mc -triple=thumbv7: movw r0,#0x1234 / movt r0,#0xabcd; movw r3,#0xffff; movt r7,#0x8001.
  EXPECT_EQ(Encoded(0, 0xABCD1234),
            (std::vector<uint8_t>{0x41, 0xF2, 0x34, 0x20, 0xCA, 0xF6, 0xCD, 0x30}));
  // MOVW carries the low 16 bits of the value and MOVT the high 16, so one half is compared here
  // and the other half for r7.
  const auto R3 = Encoded(3, 0x0000FFFF);
  EXPECT_EQ(std::vector<uint8_t>(R3.begin(), R3.begin() + 4),
            (std::vector<uint8_t>{0x4F, 0xF6, 0xFF, 0x73}));
  const auto R7 = Encoded(7, 0x80010000);
  EXPECT_EQ(std::vector<uint8_t>(R7.begin() + 4, R7.end()),
            (std::vector<uint8_t>{0xC8, 0xF2, 0x01, 0x07}));
}

TEST(MovwMovt, DecodesWhatItEncodesAndNothingElse) {
  // The instruction scatters its 16-bit immediate over several fields. 0x0800 sets just the single
  // i bit and 0xF000 just the four-bit field at the top, so a misplaced field shows up on its own.
  for (uint32_t Value : {0u, 1u, 0x0800u, 0xF000u, 0x12345678u, 0x8000FFFFu, 0xFFFFFFFFu}) {
    for (unsigned Register : {0u, 5u, 12u}) {
      auto Pair = Encoded(Register, Value);
      uint32_t Decoded = 0;
      // 99 is no register number, so the comparison below also proves that the decoder wrote its
      // result.
      unsigned DecodedRegister = 99;
      ASSERT_TRUE(DecodeMovwMovt(Pair.data(), &Decoded, &DecodedRegister));
      EXPECT_EQ(Decoded, Value);
      EXPECT_EQ(DecodedRegister, Register);
    }
  }
  uint32_t Value;
  auto Swapped = Encoded(0, 0x12345678);
  // Rotating by four bytes puts MOVT ahead of MOVW, an order the decoder must not accept.
  std::rotate(Swapped.begin(), Swapped.begin() + 4, Swapped.end());
  EXPECT_FALSE(DecodeMovwMovt(Swapped.data(), &Value));
  auto Mixed = Encoded(0, 0x12345678);
  // Both halves are valid here but name different registers, r0 and then r1, so they do not form
  // one 32-bit load.
  std::memcpy(Mixed.data() + 4, Encoded(1, 0x12345678).data() + 4, 4);
  EXPECT_FALSE(DecodeMovwMovt(Mixed.data(), &Value));
}

TEST(CheckImageDescriptor, RefusesEveryFieldNotRelocatedToTheRunAddress) {
  ImageSpec Spec;
  Spec.Name = "Ostrel";
  const auto Written = BuildImage(Spec);
  IMAGE_DESCRIPTOR Descriptor;
  std::memcpy(&Descriptor, Written.Bytes.data() + Written.Layout.DescriptorRva, sizeof(Descriptor));
  const uint32_t Run = 0x80001000;
  // The candidate lives on the host's stack, while Run is the address it is checked against.
  // Taking it by value leaves the caller's descriptor unchanged.
  auto Check = [&](IMAGE_DESCRIPTOR Candidate, std::string *Problem) {
    std::string Name;
    return CheckImageDescriptor(reinterpret_cast<const uint8_t *>(&Candidate), Run, &Name, Problem);
  };
  IMAGE_DESCRIPTOR Relocated = Descriptor;
  // Done by hand, this is the loader's work: the descriptor's address occurs twice, once as plain
  // data and once inside the instruction pair. The cases below start from this good copy and spoil
  // one field at a time.
  Relocated.SelfAddress = Run;
  EncodeMovwMovt(reinterpret_cast<uint8_t *>(Relocated.LoadSelf), 0, Run);
  std::string Problem;
  EXPECT_TRUE(Check(Relocated, &Problem)) << Problem;

  IMAGE_DESCRIPTOR Bad = Relocated;
  Bad.SelfAddress = Descriptor.SelfAddress;
  EXPECT_FALSE(Check(Bad, &Problem));
  EXPECT_NE(Problem.find("not relocated"), std::string::npos) << Problem;
  Bad = Relocated;
  std::memcpy(Bad.LoadSelf, Descriptor.LoadSelf, sizeof(Bad.LoadSelf));
  EXPECT_FALSE(Check(Bad, &Problem));
  EXPECT_NE(Problem.find("MOVW/MOVT pair loads"), std::string::npos) << Problem;
  Bad = Relocated;
  // The address is right but goes to r1 instead of r0, so the register is part of the check.
  EncodeMovwMovt(reinterpret_cast<uint8_t *>(Bad.LoadSelf), 1, Run);
  EXPECT_FALSE(Check(Bad, &Problem));
  Bad = Relocated;
  Bad.Signature ^= 1;
  EXPECT_FALSE(Check(Bad, &Problem));
  Bad = Relocated;
  Bad.Version = 2;
  EXPECT_FALSE(Check(Bad, &Problem));
  Bad = Relocated;
  // Filling the whole array leaves no terminating zero in the name.
  std::memset(Bad.Name, 'x', sizeof(Bad.Name));
  EXPECT_FALSE(Check(Bad, &Problem));
}

} // namespace
