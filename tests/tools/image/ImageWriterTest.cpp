// The image writer's own guarantees: its images hold link-time addresses at
// every relocation site and its TE form is its PE form stripped.
#include <gtest/gtest.h>

#include <cstring>

#include "ImageDescriptor.h"
#include "ImageWriter.h"
#include "PeImage.h"

namespace {

using namespace ImageTools;

TEST(ImageWriter, EveryRelocationSiteHoldsALinkTimeAddressInsideTheImage) {
  ImageSpec Spec;
  Spec.Name = "Ferrow";
  Spec.CodeView = true;
  const auto Written = BuildImage(Spec);
  const auto &Layout = Written.Layout;
  // Because both layouts agree, an RVA can serve directly as an index into Bytes below.
  ASSERT_EQ(Written.Bytes.size(), Layout.SizeOfImage); // file layout = memory layout
  size_t Mov32 = 0;
  for (const auto &Site : Layout.Relocations) {
    uint32_t Value = 0;
    if (Site.Type == IMAGE_REL_BASED_HIGHLOW) {
      std::memcpy(&Value, Written.Bytes.data() + Site.Rva, 4);
    } else {
      // A site is either a plain 32-bit word or a MOVW/MOVT pair; another type ends the test here.
      ASSERT_EQ(Site.Type, IMAGE_REL_BASED_THUMB_MOV32);
      ASSERT_TRUE(DecodeMovwMovt(Written.Bytes.data() + Site.Rva, &Value));
      Mov32++;
    }
    // The lower bound excludes addresses that point into the headers, and the upper one is
    // exclusive.
    EXPECT_GE(Value, Spec.LinkBase + Layout.SizeOfHeaders);
    EXPECT_LT(Value, Spec.LinkBase + Layout.SizeOfImage);
  }
  // Two of the five sites are instruction pairs, which leaves three plain words.
  EXPECT_EQ(Mov32, 2u);
  EXPECT_EQ(Layout.Relocations.size(), 5u);
  std::string Name;
  // Nothing has been relocated yet, so the descriptor is valid exactly when the link address is
  // taken as the run address.
  EXPECT_TRUE(CheckImageDescriptor(Written.Bytes.data() + Layout.DescriptorRva,
                                   Spec.LinkBase + Layout.DescriptorRva, &Name));
  EXPECT_EQ(Name, "Ferrow");
  // Bit 0 marks a Thumb entry point; the descriptor itself is at the even address.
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
  // The TE header takes the place of the last stripped bytes, so the file shrinks by less than
  // StrippedSize. With a 40-byte header and 440 bytes stripped, TeAdjust is 400, and byte 440 of
  // the PE form is byte 40 of the TE form.
  EXPECT_EQ(Header.StrippedSize, TeAdjust + sizeof(Header));
  EXPECT_EQ(Header.ImageBase, Spec.LinkBase);
  // Addresses in the TE header keep their PE values; a reader has to subtract TeAdjust to get a
  // file offset.
  EXPECT_EQ(Header.AddressOfEntryPoint, Pe.Layout.EntryPointRva);
  EXPECT_EQ(Header.DataDirectory[0].VirtualAddress, Pe.Layout.RelocationRva);
  EXPECT_EQ(Header.DataDirectory[1].VirtualAddress, Pe.Layout.DebugEntryRva);
  EXPECT_TRUE(std::equal(Te.Bytes.begin() + sizeof(Header), Te.Bytes.end(),
                         Pe.Bytes.begin() + TeAdjust + sizeof(Header)));
}

TEST(ImageWriter, RefusesNamesTheDescriptorCannotHold) {
  // In turn: an empty name, one of 16 characters, and one with a control character.
  for (const char *Name : {"", "ABCDEFGHIJKLMNOP", "Tab\there"}) {
    ImageSpec Spec;
    Spec.Name = Name;
    EXPECT_THROW(BuildImage(Spec), ImageError) << Name;
  }
}

} // namespace
