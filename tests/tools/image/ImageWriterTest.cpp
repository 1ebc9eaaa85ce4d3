// The image writer's own guarantees: its Thumb-2 encoding is the
// architecture's (vectors from an outside assembler), its images hold
// link-time addresses at every relocation site, its TE form is its PE form
// stripped, and the descriptor check catches every unrelocated field.
#include <gtest/gtest.h>

#include <cstring>

#include "ImageDescriptor.h"
#include "ImageWriter.h"
#include "PeImage.h"

namespace {

using namespace ImageTools;

std::vector<uint8_t> Encoded(unsigned Register, uint32_t Value) {
  std::vector<uint8_t> Pair(8);
  EncodeMovwMovt(Pair.data(), Register, Value);
  return Pair;
}

TEST(MovwMovt, EncodesAsTheAssemblerDoes) {
  // llvm-mc -triple=thumbv7: movw r0,#0x1234 / movt r0,#0xabcd; movw r3,#0xffff; movt r7,#0x8001.
  EXPECT_EQ(Encoded(0, 0xABCD1234),
            (std::vector<uint8_t>{0x41, 0xF2, 0x34, 0x20, 0xCA, 0xF6, 0xCD, 0x30}));
  const auto R3 = Encoded(3, 0x0000FFFF);
  EXPECT_EQ(std::vector<uint8_t>(R3.begin(), R3.begin() + 4),
            (std::vector<uint8_t>{0x4F, 0xF6, 0xFF, 0x73}));
  const auto R7 = Encoded(7, 0x80010000);
  EXPECT_EQ(std::vector<uint8_t>(R7.begin() + 4, R7.end()),
            (std::vector<uint8_t>{0xC8, 0xF2, 0x01, 0x07}));
}

TEST(MovwMovt, DecodesWhatItEncodesAndNothingElse) {
  for (uint32_t Value : {0u, 1u, 0x0800u, 0xF000u, 0x12345678u, 0x8000FFFFu, 0xFFFFFFFFu}) {
    for (unsigned Register : {0u, 5u, 12u}) {
      auto Pair = Encoded(Register, Value);
      uint32_t Decoded = 0;
      unsigned DecodedRegister = 99;
      ASSERT_TRUE(DecodeMovwMovt(Pair.data(), &Decoded, &DecodedRegister));
      EXPECT_EQ(Decoded, Value);
      EXPECT_EQ(DecodedRegister, Register);
    }
  }
  uint32_t Value;
  auto Swapped = Encoded(0, 0x12345678);
  std::rotate(Swapped.begin(), Swapped.begin() + 4, Swapped.end());
  EXPECT_FALSE(DecodeMovwMovt(Swapped.data(), &Value));
  auto Mixed = Encoded(0, 0x12345678);
  std::memcpy(Mixed.data() + 4, Encoded(1, 0x12345678).data() + 4, 4);
  EXPECT_FALSE(DecodeMovwMovt(Mixed.data(), &Value));
}

TEST(ImageWriter, EveryRelocationSiteHoldsALinkTimeAddressInsideTheImage) {
  ImageSpec Spec;
  Spec.Name = "Ferrow";
  Spec.CodeView = true;
  const auto Written = BuildImage(Spec);
  const auto &Layout = Written.Layout;
  ASSERT_EQ(Written.Bytes.size(), Layout.SizeOfImage); // file layout = memory layout
  size_t Mov32 = 0;
  for (const auto &Site : Layout.Relocations) {
    uint32_t Value = 0;
    if (Site.Type == IMAGE_REL_BASED_HIGHLOW) {
      std::memcpy(&Value, Written.Bytes.data() + Site.Rva, 4);
    } else {
      ASSERT_EQ(Site.Type, IMAGE_REL_BASED_THUMB_MOV32);
      ASSERT_TRUE(DecodeMovwMovt(Written.Bytes.data() + Site.Rva, &Value));
      Mov32++;
    }
    EXPECT_GE(Value, Spec.LinkBase + Layout.SizeOfHeaders);
    EXPECT_LT(Value, Spec.LinkBase + Layout.SizeOfImage);
  }
  EXPECT_EQ(Mov32, 2u);
  EXPECT_EQ(Layout.Relocations.size(), 5u);
  std::string Name;
  EXPECT_TRUE(CheckImageDescriptor(Written.Bytes.data() + Layout.DescriptorRva,
                                   Spec.LinkBase + Layout.DescriptorRva, &Name));
  EXPECT_EQ(Name, "Ferrow");
  EXPECT_EQ(Layout.EntryPointRva, Layout.DescriptorRva | 1);
}

TEST(ImageWriter, TeFormIsThePeFormWithoutItsHeaders) {
  ImageSpec Spec;
  Spec.Name = "Halvard";
  Spec.CodeView = true;
  const auto Pe = BuildImage(Spec);
  Spec.Te = true;
  const auto Te = BuildImage(Spec);
  const uint32_t TeAdjust = Te.Layout.TeAdjust;
  ASSERT_EQ(Te.Bytes.size(), Pe.Bytes.size() - TeAdjust);
  EFI_TE_IMAGE_HEADER Header;
  std::memcpy(&Header, Te.Bytes.data(), sizeof(Header));
  EXPECT_EQ(Header.Signature, TE_IMAGE_SIGNATURE);
  EXPECT_EQ(Header.StrippedSize, TeAdjust + sizeof(Header));
  EXPECT_EQ(Header.ImageBase, Spec.LinkBase);
  EXPECT_EQ(Header.AddressOfEntryPoint, Pe.Layout.EntryPointRva);
  EXPECT_EQ(Header.DataDirectory[0].VirtualAddress, Pe.Layout.RelocationRva);
  EXPECT_EQ(Header.DataDirectory[1].VirtualAddress, Pe.Layout.DebugEntryRva);
  EXPECT_TRUE(std::equal(Te.Bytes.begin() + sizeof(Header), Te.Bytes.end(),
                         Pe.Bytes.begin() + TeAdjust + sizeof(Header)));
}

TEST(ImageWriter, RefusesNamesTheDescriptorCannotHold) {
  for (const char *Name : {"", "ABCDEFGHIJKLMNOP", "Tab\there"}) {
    ImageSpec Spec;
    Spec.Name = Name;
    EXPECT_THROW(BuildImage(Spec), ImageError) << Name;
  }
}

TEST(CheckImageDescriptor, RefusesEveryFieldNotRelocatedToTheRunAddress) {
  ImageSpec Spec;
  Spec.Name = "Ostrel";
  const auto Written = BuildImage(Spec);
  IMAGE_DESCRIPTOR Descriptor;
  std::memcpy(&Descriptor, Written.Bytes.data() + Written.Layout.DescriptorRva, sizeof(Descriptor));
  const uint32_t Run = 0x80001000;
  auto Check = [&](IMAGE_DESCRIPTOR Candidate, std::string *Problem) {
    std::string Name;
    return CheckImageDescriptor(reinterpret_cast<const uint8_t *>(&Candidate), Run, &Name, Problem);
  };
  IMAGE_DESCRIPTOR Relocated = Descriptor;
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
  EncodeMovwMovt(reinterpret_cast<uint8_t *>(Bad.LoadSelf), 1, Run);
  EXPECT_FALSE(Check(Bad, &Problem));
  Bad = Relocated;
  Bad.Signature ^= 1;
  EXPECT_FALSE(Check(Bad, &Problem));
  Bad = Relocated;
  Bad.Version = 2;
  EXPECT_FALSE(Check(Bad, &Problem));
  Bad = Relocated;
  std::memset(Bad.Name, 'x', sizeof(Bad.Name));
  EXPECT_FALSE(Check(Bad, &Problem));
}

} // namespace
