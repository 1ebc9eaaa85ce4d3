// An image from an independent producer (clang and lld-link for Thumb-2,
// built with the tests): loaded away from its base, every relocated value
// must be where the code and data expect it.
#include <gtest/gtest.h>

#include <set>

#include "tests/core/loader/LoaderTestSupport.h"
#include "tests/support/FileBytes.h"
#include "tests/support/TestConduit.h"

namespace {

using namespace LoaderTest;

TEST(ProducerImage, RunsWhereItWasLoaded) {
  RecordingConduit Conduit;
  Bytes File = ReadFileBytes(THUMB_FIXTURE_PATH);
  const uint32_t Header = Get<uint32_t>(File, offsetof(IMAGE_DOS_HEADER, e_lfanew));
  // The linker names plain Thumb-2 "ARMNT"; the partition's images say 0x01C2.
  ASSERT_EQ(Get<uint16_t>(File, Header + 4), IMAGE_FILE_MACHINE_ARMNT);
  Set<uint16_t>(File, Header + 4, IMAGE_FILE_MACHINE_ARMTHUMB_MIXED);
  const auto Optional = Get<IMAGE_OPTIONAL_HEADER32>(File, Header + 24);
  const uint32_t LinkBase = Optional.ImageBase;

  ImageFile Image(File);
  LoadOutcome Loaded = LoadImage(Image);
  ASSERT_EQ(Loaded.Status, EFI_SUCCESS) << "error code " << Loaded.Record.ErrorCode;
  const uint8_t *Memory = Loaded.Pages->Bytes();
  const uint32_t Load = Loaded.Pages->Address();
  const uint32_t Adjust = Load - LinkBase;
  ASSERT_NE(Adjust, 0u);
  EXPECT_EQ(Loaded.Record.Subsystem, IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER);
  EXPECT_EQ(Loaded.Record.EntryPoint, Load + Optional.AddressOfEntryPoint);
  EXPECT_EQ(Get<uint32_t>(Memory, Header + 24 + offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase)),
            Load);
  ASSERT_NE(Loaded.Record.PdbName, nullptr);
  EXPECT_STREQ(Loaded.Record.PdbName, "ThumbFixture.pdb");

  const auto Sites = ReadRelocations(File);
  std::set<uint32_t> Changed; // image offsets the relocations rewrote
  std::set<uint32_t> Pointers, Loads;
  for (const auto &Site : Sites) {
    SCOPED_TRACE(Site.Rva);
    const size_t At = PeFileOffsetOf(File, Site.Rva);
    if (Site.Type == IMAGE_REL_BASED_HIGHLOW) {
      const uint32_t Value = Get<uint32_t>(Memory, Site.Rva);
      EXPECT_EQ(Value, Get<uint32_t>(File, At) + Adjust);
      Pointers.insert(Value);
      for (uint32_t Byte = 0; Byte < 4; Byte++) {
        Changed.insert(Site.Rva + Byte);
      }
    } else {
      ASSERT_EQ(Site.Type, IMAGE_REL_BASED_THUMB_MOV32);
      uint32_t Linked = 0, Value = 0;
      ASSERT_TRUE(ImageTools::DecodeMovwMovt(File.data() + At, &Linked));
      ASSERT_TRUE(ImageTools::DecodeMovwMovt(Memory + Site.Rva, &Value));
      EXPECT_EQ(Value, Linked + Adjust);
      Loads.insert(Value);
      for (uint32_t Byte = 0; Byte < 8; Byte++) {
        Changed.insert(Site.Rva + Byte);
      }
    }
  }
  // Two pointers in .data, and a MOVW/MOVT pair for each address the code takes.
  EXPECT_EQ(Pointers.size(), 2u);
  EXPECT_GE(Loads.size(), 3u);
  for (uint32_t Address : Pointers) {
    EXPECT_GE(Address, Load);
    EXPECT_LT(Address, Load + Loaded.Record.ImageSize);
  }
  // GreetingPointer and AddressOfGreeting reach the loaded string; the
  // code's other addresses are those of the two pointers and the counter.
  uint32_t Greeting = 0;
  for (uint32_t Address : Pointers) {
    if (std::strcmp(PointerAt<const char>(Address), "fixture greeting") == 0) {
      Greeting = Address;
    }
  }
  ASSERT_NE(Greeting, 0u);
  EXPECT_EQ(Loads.count(Greeting), 1u);
  for (uint32_t Address : Loads) {
    EXPECT_GE(Address, Load);
    EXPECT_LT(Address, Load + Loaded.Record.ImageSize);
  }

  // Everything else is the file's bytes, and the rest of each section is clear.
  const size_t Table = Header + 24 + Get<uint16_t>(File, Header + 4 + 16);
  for (size_t Index = 0; Index < Get<uint16_t>(File, Header + 6); Index++) {
    const auto Section = Get<IMAGE_SECTION_HEADER>(File, Table + Index * 40);
    const uint32_t Copied = std::min(Section.VirtualSize, Section.SizeOfRawData);
    for (uint32_t Offset = 0; Offset < Section.VirtualSize; Offset++) {
      const uint32_t Rva = Section.VirtualAddress + Offset;
      if (Changed.count(Rva) != 0) {
        continue;
      }
      const uint8_t Expected = Offset < Copied ? File[Section.PointerToRawData + Offset] : 0;
      ASSERT_EQ(Memory[Rva], Expected) << "at RVA 0x" << std::hex << Rva;
    }
  }
}

} // namespace
