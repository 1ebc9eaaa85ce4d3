// The link tool's reading of an image's link: what it takes from a sound link,
// and each link it refuses rather than write an image that breaks where the
// loader puts it. The links are small ELF files built here, shaped as lld
// writes them with --emit-relocs.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ImageDescriptor.h"
#include "ImageDescriptorCheck.h"
#include "ImageWriter.h"
#include "LinkedElf.h"
#include "PeImage.h"

namespace {

using namespace ImageTools;

// Link address that RVAs count from: an RVA below is a link address less this value, so TEXT is
// RVA 0x1000.
constexpr uint32_t LINK_BASE = 0x40000000;
constexpr uint32_t TEXT = LINK_BASE + 0x1000;
// The descriptor takes 36 bytes, so the entry function starts at RVA 0x1024. The constructor must
// append that function first, before any case adds code, or e_entry would point elsewhere.
constexpr uint32_t ENTRY_CODE = TEXT + sizeof(IMAGE_DESCRIPTOR);
// Thumb instructions are stored as little-endian halfwords: 0x4770 here, 0xF3AF 0x8000 for the
// wide NOP below.
constexpr uint8_t BX_LR[2] = {0x70, 0x47};
constexpr uint8_t NOP_W[4] = {0xAF, 0xF3, 0x00, 0x80};

// One section as a case describes it. Type, Flags and Address go unchanged into the ELF section
// header; Build works out the file offset and size.
struct FixtureSection {
  std::string Name;
  uint32_t Type;
  uint32_t Flags;
  uint32_t Address;
  std::vector<uint8_t> Bytes;
};

// A link of one image: an allocated .text holding the code descriptor and an
// entry function that loads the descriptor's address through MOVW/MOVT,
// with the relocations of both, and whatever a case adds or changes.
struct FixtureLink {
  // .text must stay first: Text() takes element 0, and Build names section header 1 as the one
  // that symbol 2 and the relocations belong to.
  std::vector<FixtureSection> Sections;
  std::vector<Elf32_Rel> TextRelocations;

  FixtureLink() {
    IMAGE_DESCRIPTOR Descriptor{};
    Descriptor.Signature = IMAGE_CODE_DESCRIPTOR_SIGNATURE;
    Descriptor.Version = IMAGE_DESCRIPTOR_VERSION;
    std::memcpy(Descriptor.Name, "Fixture", 7);
    Descriptor.SelfAddress = TEXT;
    // Elf32_Rel has no addend field, so the relocated bytes themselves must already hold the
    // linked value, here and in the entry function.
    EncodeMovwMovt(reinterpret_cast<uint8_t *>(Descriptor.LoadSelf), 0, TEXT);
    std::vector<uint8_t> Text(sizeof(Descriptor));
    std::memcpy(Text.data(), &Descriptor, sizeof(Descriptor));
    Sections.push_back({".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, TEXT, Text});
    Relocate(TEXT + offsetof(IMAGE_DESCRIPTOR, SelfAddress), R_ARM_ABS32);
    Relocate(TEXT + offsetof(IMAGE_DESCRIPTOR, LoadSelf), R_ARM_THM_MOVW_ABS_NC);
    Relocate(TEXT + offsetof(IMAGE_DESCRIPTOR, LoadSelf) + 4, R_ARM_THM_MOVT_ABS);
    // Eight zero bytes reserve room for the pair, so that its address is known before it is
    // encoded in place.
    const uint32_t Pair = AppendCode(std::vector<uint8_t>(8));
    EncodeMovwMovt(&this->Text()[Pair - TEXT], 1, TEXT);
    // This becomes element 3 of TextRelocations, after the descriptor's three. The case of a MOVT
    // with no MOVW erases it by that index, so a relocation added earlier would make that case
    // drop the wrong one.
    Relocate(Pair, R_ARM_THM_MOVW_ABS_NC);
    Relocate(Pair + 4, R_ARM_THM_MOVT_ABS);
    AppendCode({BX_LR[0], BX_LR[1]});
  }

  // Fetch this anew after adding a section: growing Sections can move its elements and leave an
  // older reference dangling.
  std::vector<uint8_t> &Text() { return Sections[0].Bytes; }

  // Appends code to .text; returns its link address.
  uint32_t AppendCode(const std::vector<uint8_t> &Code) {
    const auto Address = static_cast<uint32_t>(TEXT + Text().size());
    Text().insert(Text().end(), Code.begin(), Code.end());
    return Address;
  }

  // Symbol 2 is a local at the start of .text, as the relocations of a
  // section's own addresses name it.
  void Relocate(uint32_t Address, uint32_t Type) {
    TextRelocations.push_back({Address, ELF32_R_INFO(2, Type)});
  }

  // Lays the file out as room for the ELF header, the section contents, then the section header
  // table. The ELF header is filled in last, because the table's offset and size are known only
  // then.
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> File(sizeof(Elf32_Ehdr));
    // Header 0 is the null section ELF reserves, so the first section added gets index 1.
    std::vector<Elf32_Shdr> Headers(1);
    std::string Names(1, '\0');
    // Appends a section's bytes and header and returns its index. Callers keep the index, not a
    // reference, since a later call may reallocate Headers.
    auto Add = [&](const std::string &Name, uint32_t Type, uint32_t Flags, uint32_t Address,
                   const void *Bytes, size_t Size) {
      while (File.size() % 4 != 0)
        File.push_back(0);
      Elf32_Shdr Header{};
      // The name starts where the table ends before it is appended. With the leading NUL, .text
      // gets offset 1 and the next name offset 7.
      Header.sh_name = static_cast<uint32_t>(Names.size());
      Names += Name + '\0';
      Header.sh_type = Type;
      Header.sh_flags = Flags;
      Header.sh_addr = Address;
      Header.sh_offset = static_cast<uint32_t>(File.size());
      Header.sh_size = static_cast<uint32_t>(Size);
      Header.sh_addralign = 4;
      const auto *From = static_cast<const uint8_t *>(Bytes);
      File.insert(File.end(), From, From + Size);
      Headers.push_back(Header);
      return static_cast<uint32_t>(Headers.size() - 1);
    };
    for (const FixtureSection &Section : Sections)
      Add(Section.Name, Section.Type, Section.Flags, Section.Address, Section.Bytes.data(),
          Section.Bytes.size());
    // The explicit length of 13 keeps the leading NUL, which would otherwise end the string at
    // once. __ImageBase thus starts at offset 1, the st_name below.
    const std::string Strings = std::string("\0__ImageBase\0", 13);
    // Symbol 0 is the null symbol ELF reserves; the indices 1 and 2 used here and in Relocate
    // depend on it.
    std::vector<Elf32_Sym> Symbols(3);
    Symbols[1].st_name = 1;
    Symbols[1].st_value = LINK_BASE;
    Symbols[1].st_shndx = SHN_ABS;
    Symbols[2].st_value = TEXT;
    Symbols[2].st_shndx = 1;
    const uint32_t StringTable = Add(".strtab", SHT_STRTAB, 0, 0, Strings.data(), Strings.size());
    const uint32_t SymbolTable =
        Add(".symtab", SHT_SYMTAB, 0, 0, Symbols.data(), Symbols.size() * sizeof(Elf32_Sym));
    Headers[SymbolTable].sh_link = StringTable;
    Headers[SymbolTable].sh_entsize = sizeof(Elf32_Sym);
    const uint32_t Relocations = Add(".rel.text", SHT_REL, 0, 0, TextRelocations.data(),
                                     TextRelocations.size() * sizeof(Elf32_Rel));
    // For a relocation section, sh_link names the symbol table and sh_info the section the
    // relocations apply to, here .text.
    Headers[Relocations].sh_link = SymbolTable;
    Headers[Relocations].sh_info = 1;
    Headers[Relocations].sh_entsize = sizeof(Elf32_Rel);
    // Added empty because this call itself appends ".shstrtab" to Names. Size and bytes follow
    // once the table is complete; nothing may be added to File in between, or sh_offset would no
    // longer point at the names.
    const uint32_t SectionNames = Add(".shstrtab", SHT_STRTAB, 0, 0, nullptr, 0);
    Headers[SectionNames].sh_size = static_cast<uint32_t>(Names.size());
    File.insert(File.end(), Names.begin(), Names.end());
    while (File.size() % 4 != 0)
      File.push_back(0);

    Elf32_Ehdr Header{};
    std::memcpy(Header.e_ident, ELFMAG, SELFMAG);
    Header.e_ident[EI_CLASS] = ELFCLASS32;
    Header.e_ident[EI_DATA] = ELFDATA2LSB;
    Header.e_ident[EI_VERSION] = EV_CURRENT;
    Header.e_type = ET_EXEC;
    Header.e_machine = EM_ARM;
    Header.e_version = EV_CURRENT;
    // Bit 0 marks the entry as Thumb code; it is not part of the address.
    Header.e_entry = ENTRY_CODE | 1;
    Header.e_ehsize = sizeof(Elf32_Ehdr);
    Header.e_shentsize = sizeof(Elf32_Shdr);
    Header.e_shnum = static_cast<uint16_t>(Headers.size());
    Header.e_shstrndx = static_cast<uint16_t>(SectionNames);
    Header.e_shoff = static_cast<uint32_t>(File.size());
    std::memcpy(File.data(), &Header, sizeof(Header));
    const auto *Table = reinterpret_cast<const uint8_t *>(Headers.data());
    File.insert(File.end(), Table, Table + Headers.size() * sizeof(Elf32_Shdr));
    return File;
  }
};

TEST(LinkedElf, ASoundLinkBecomesAnImageWithItsCodeAndRelocations) {
  const LinkedImage Image = ReadLinkedElf(FixtureLink().Build());
  EXPECT_EQ(Image.Name, "Fixture");
  EXPECT_EQ(Image.LinkBase, LINK_BASE);
  // The Thumb bit survives the conversion: the expected value is 0x1025.
  EXPECT_EQ(Image.EntryPointRva, (ENTRY_CODE - LINK_BASE) | 1);
  // The symbol, string and relocation sections lack SHF_ALLOC and do not become image sections.
  ASSERT_EQ(Image.Sections.size(), 1u);
  EXPECT_EQ(Image.Sections[0].Name, ".text");
  const uint32_t Descriptor = TEXT - LINK_BASE;
  // Five ELF relocations give three sites, as each MOVW/MOVT pair counts once, at its MOVW. The
  // sites are RVAs 0x1018, 0x101C and 0x1024, the last being the entry function's pair.
  const std::vector<RelocationSite> Expected = {
      {IMAGE_REL_BASED_HIGHLOW, Descriptor + 24},
      {IMAGE_REL_BASED_THUMB_MOV32, Descriptor + 28},
      {IMAGE_REL_BASED_THUMB_MOV32, Descriptor + 36},
  };
  ASSERT_EQ(Image.Relocations.size(), Expected.size());
  for (size_t Index = 0; Index < Expected.size(); Index++) {
    EXPECT_EQ(Image.Relocations[Index].Type, Expected[Index].Type);
    EXPECT_EQ(Image.Relocations[Index].Rva, Expected[Index].Rva);
  }
  const WrittenImage Written = BuildLinkedImage(Image);
  EXPECT_EQ(KindOfImage(Written.Bytes), ImageKind::OwnCode);
  EXPECT_EQ(KindOfImage(WriteImage(ImageSpec{.Name = "Bound"})), ImageKind::Bound);
  EXPECT_EQ(KindOfImage(std::vector<uint8_t>(64)), ImageKind::Unknown);
}

// A .rdata page, and a global offset table right after it holding the
// address of .text and an undefined weak symbol's 0.
void AddReadOnlyDataAndOffsetTable(FixtureLink &Link, uint32_t Entry) {
  // .rdata holds 4 bytes at RVA 0x2000 and the table starts at 0x2008, which leaves a 4-byte gap
  // that the reader has to fill.
  const uint32_t ReadOnly = TEXT + 0x1000;
  Link.Sections.push_back({".rdata", SHT_PROGBITS, SHF_ALLOC, ReadOnly, {'r', 'o', 0, 0}});
  std::vector<uint8_t> Table(8);
  // Only the first word is set; the second stays 0 for the weak symbol and must not be relocated.
  std::memcpy(Table.data(), &Entry, sizeof(Entry));
  Link.Sections.push_back({".got", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, ReadOnly + 8, Table});
  // Code reads the table relative to itself and to the table: nothing to redo.
  const uint32_t Load = Link.AppendCode(std::vector<uint8_t>(4));
  Link.Relocate(Load, R_ARM_GOT32);
  Link.Relocate(Load, R_ARM_GOTPC);
}

TEST(LinkedElf, TheGlobalOffsetTableExtendsReadOnlyDataAndEachAddressInItIsRelocated) {
  FixtureLink Link;
  AddReadOnlyDataAndOffsetTable(Link, TEXT + 4);
  const LinkedImage Image = ReadLinkedElf(Link.Build());
  ASSERT_EQ(Image.Sections.size(), 2u);
  const LinkedSection &ReadOnly = Image.Sections[1];
  EXPECT_EQ(ReadOnly.Name, ".rdata");
  // The 4 data bytes, 4 zero bytes for the gap, then the table: 0x40001004 in little-endian order
  // and the zero word.
  EXPECT_EQ(ReadOnly.Bytes,
            (std::vector<uint8_t>{'r', 'o', 0, 0, 0, 0, 0, 0, 4, 0x10, 0, 0x40, 0, 0, 0, 0}));
  EXPECT_EQ(ReadOnly.VirtualSize, 16u);
  // The fixture's three sites plus one for the table's first word. The zero word and the two
  // table-relative relocations add none.
  ASSERT_EQ(Image.Relocations.size(), 4u);
  EXPECT_EQ(Image.Relocations.back().Type, IMAGE_REL_BASED_HIGHLOW);
  EXPECT_EQ(Image.Relocations.back().Rva, 0x2008u);
  EXPECT_EQ(KindOfImage(BuildLinkedImage(Image).Bytes), ImageKind::OwnCode);
}

struct RefusedLink {
  const char *What;
  std::function<void(FixtureLink &)> Change;
  const char *Problem; // part of what the tool says
};

TEST(LinkedElf, RefusesALinkTheLoaderCannotMove) {
  // Each case changes a fresh, sound link whose .text ends at RVA 0x102E. Code a case appends
  // starts there, and a site at TEXT + 0x800 falls in no section.
  const RefusedLink Cases[] = {
      {"a relocation kind the loader does not redo",
       [](FixtureLink &Link) {
         const uint32_t Word = Link.AppendCode({0, 0, 0, 0});
         Link.Relocate(Word, R_ARM_ABS16);
       },
       "type 5 at RVA 0x0000102E, which the loader cannot redo"},
      {"a MOVW whose MOVT is one instruction further",
       [](FixtureLink &Link) {
         uint8_t Pair[8];
         EncodeMovwMovt(Pair, 2, TEXT);
         const uint32_t Movw = Link.AppendCode({Pair, Pair + 4});
         // The NOP sits between the halves, so the MOVT lands 8 bytes after the MOVW instead of 4.
         // Both relocations match their instructions; only the distance is wrong.
         Link.AppendCode({NOP_W, NOP_W + 4});
         Link.AppendCode({Pair + 4, Pair + 8});
         Link.Relocate(Movw, R_ARM_THM_MOVW_ABS_NC);
         Link.Relocate(Movw + 8, R_ARM_THM_MOVT_ABS);
       },
       "is not followed by the MOVT"},
      {"a MOVT with no MOVW",
       [](FixtureLink &Link) { Link.TextRelocations.erase(Link.TextRelocations.begin() + 3); },
       "follows no MOVW"},
      {"an absolute address outside the image",
       [](FixtureLink &Link) {
         // The word reads 0x50000000 in little-endian order, far above the image linked at
         // 0x40000000.
         const uint32_t Word = Link.AppendCode({0x00, 0x00, 0x00, 0x50});
         Link.Relocate(Word, R_ARM_ABS32);
       },
       "(0x50000000) lands outside the image"},
      {"a relocation site outside the image's bytes",
       [](FixtureLink &Link) { Link.Relocate(TEXT + 0x800, R_ARM_ABS32); },
       "lies outside the image's bytes"},
      {"an address in the global offset table outside the image",
       [](FixtureLink &Link) { AddReadOnlyDataAndOffsetTable(Link, 0x50000000); },
       "(0x50000000) lands outside the image"},
      {"a global offset table that does not follow read-only data",
       [](FixtureLink &Link) {
         // This link has no .rdata at all, so the table has nothing to extend.
         Link.Sections.push_back(
             {".got", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, TEXT + 0x1000, std::vector<uint8_t>(4)});
       },
       ".got does not follow .rdata"},
      {"a section no image carries",
       [](FixtureLink &Link) {
         Link.Sections.push_back({".init_array", SHT_INIT_ARRAY, SHF_ALLOC | SHF_WRITE,
                                  LINK_BASE + 0x2000, std::vector<uint8_t>(4)});
       },
       "section .init_array, which an image does not carry"},
  };
  for (const RefusedLink &Case : Cases) {
    SCOPED_TRACE(Case.What);
    FixtureLink Link;
    Case.Change(Link);
    try {
      // Reading and building share the try block, so a refusal by either step counts.
      BuildLinkedImage(ReadLinkedElf(Link.Build()));
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "the link was taken";
    } catch (const ImageError &Error) {
      // Matching the message shows that the link was refused for the intended reason and not for
      // some other flaw in the fixture.
      EXPECT_NE(std::string(Error.what()).find(Case.Problem), std::string::npos) << Error.what();
    }
  }
}

} // namespace
