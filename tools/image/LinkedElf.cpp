/*
 * Turns a linked 32-bit Arm ELF executable into a LinkedImage: PE sections, base relocation sites,
 * entry point and name. ElfReader checks the header and hands out sections, strings and symbols
 * through bounds-checked reads of the caller's bytes. ReadLinkedElf first finds the link base,
 * then builds the sections, then derives the relocation sites and reads the name, both of which
 * look into the section bytes just built. RVAs here are link addresses minus that base.
 */
#include "LinkedElf.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "HexText.h"
#include "ImageDescriptor.h"
#include "ImageDescriptorCheck.h"
#include "PeImage.h"

namespace ImageTools {

namespace {

constexpr uint32_t THUMB_BIT = 1;
constexpr uint32_t MOVW_MOVT_SIZE = 8;

// The output sections the link script makes, as PE sections.
struct KnownSection {
  // Known looks these up by exact name. The characteristics come from this table, not from the ELF
  // section's flags.
  const char *Name;
  uint32_t Characteristics;
};
constexpr KnownSection KNOWN_SECTIONS[] = {
    {".text", IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ},
    {".rdata", IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ},
    {".data", IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE},
};
// Zero-initialised data extends .data in memory.
constexpr const char *BSS = ".bss";
// The global offset table of position-independent objects extends .rdata:
// each of its words is an absolute address.
constexpr const char *GOT = ".got";

// Relocation kinds whose place does not move against its target when the
// whole image moves: nothing to redo at load time.
bool IsRelative(uint32_t Type) {
  // A branch from 0x40001000 to 0x40001100 spans 0x100 wherever the image loads. Types not listed
  // give false and reach the switch in BaseRelocations, which throws for those it cannot handle; a
  // type wrongly listed here would lose its relocation without an error.
  switch (Type) {
  case R_ARM_NONE:
  case R_ARM_REL32:
  case R_ARM_THM_PC22: // R_ARM_THM_CALL
  case R_ARM_THM_PC8:
  case R_ARM_PREL31:
  case R_ARM_THM_JUMP24:
  case R_ARM_THM_MOVW_PREL_NC:
  case R_ARM_THM_MOVT_PREL:
  case R_ARM_THM_JUMP19:
  case R_ARM_THM_ALU_PREL_11_0:
  case R_ARM_THM_PC12:
  case R_ARM_THM_PC11: // R_ARM_THM_JUMP11
  case R_ARM_THM_PC9:  // R_ARM_THM_JUMP8
  case R_ARM_V4BX:
  // The compiler's builtins are Arm code.
  case R_ARM_PC24:
  case R_ARM_CALL:
  case R_ARM_JUMP24:
  // Offsets from the global offset table, which moves with the image; the
  // table's own words are relocated from the table itself.
  case R_ARM_GOTPC: // R_ARM_BASE_PREL
  case R_ARM_GOT32: // R_ARM_GOT_BREL
    return true;
  default:
    return false;
  }
}

// A bounds-checked reader of the ELF file's bytes.
class ElfBytes {
public:
  explicit ElfBytes(const std::vector<uint8_t> &Contents) : Bytes(Contents) {}

  template <typename T>
  T Read(uint64_t Offset, const std::string &What) const {
    // Copied instead of cast, because Offset need not be aligned for T.
    T Value;
    std::memcpy(&Value, Slice(Offset, sizeof(T), What), sizeof(T));
    return Value;
  }

  const uint8_t *Slice(uint64_t Offset, uint64_t Size, const std::string &What) const {
    // Offset is tested first, so the subtraction cannot wrap.
    if (Offset > Bytes.size() || Size > Bytes.size() - Offset) {
      throw ImageError("the link's " + What + " lies outside the file");
    }
    return Bytes.data() + Offset;
  }

private:
  // A reference, not a copy: the file's vector must outlive this object and the ElfReader that
  // holds it.
  const std::vector<uint8_t> &Bytes;
};

class ElfReader {
public:
  explicit ElfReader(const std::vector<uint8_t> &Bytes) : File(Bytes) {
    Header = File.Read<Elf32_Ehdr>(0, "header");
    if (std::memcmp(Header.e_ident, ELFMAG, SELFMAG) != 0 ||
        Header.e_ident[EI_CLASS] != ELFCLASS32 || Header.e_ident[EI_DATA] != ELFDATA2LSB ||
        Header.e_type != ET_EXEC || Header.e_machine != EM_ARM) {
      throw ImageError("the link is not a 32-bit little-endian Arm ELF executable");
    }
    // The loop below steps by sizeof(Elf32_Shdr), so another entry size would misread the table.
    if (Header.e_shentsize != sizeof(Elf32_Shdr)) {
      throw ImageError("the link's section headers have an unknown size");
    }
    // The offset is computed in 64 bits, so a large e_shoff cannot wrap round to a valid place;
    // Slice refuses it instead.
    for (uint32_t Index = 0; Index < Header.e_shnum; Index++) {
      Sections.push_back(File.Read<Elf32_Shdr>(
          Header.e_shoff + uint64_t{Index} * sizeof(Elf32_Shdr), "section header table"));
    }
  }

  const std::vector<Elf32_Shdr> &SectionHeaders() const { return Sections; }
  uint32_t Entry() const { return Header.e_entry; }

  std::string SectionName(const Elf32_Shdr &Section) const {
    return StringAt(At(Header.e_shstrndx), Section.sh_name);
  }

  // Indexes come from the file itself (e_shstrndx, sh_link, sh_info), so each lookup is checked.
  // The reference stays valid because Sections does not change after construction.
  const Elf32_Shdr &At(uint32_t Index) const {
    if (Index >= Sections.size()) {
      throw ImageError("the link names section " + std::to_string(Index) + ", which it lacks");
    }
    return Sections[Index];
  }

  std::vector<uint8_t> Contents(const Elf32_Shdr &Section) const {
    // A NOBITS section has a size but no bytes in the file, so its offset must not be read.
    if (Section.sh_type == SHT_NOBITS) {
      return {};
    }
    const uint8_t *Start = File.Slice(Section.sh_offset, Section.sh_size, "section contents");
    return {Start, Start + Section.sh_size};
  }

  // Read in place: a link names tens of thousands of symbols, and a copy of
  // the table for each name would cost its size every time.
  std::string StringAt(const Elf32_Shdr &Table, uint32_t Offset) const {
    if (Table.sh_type == SHT_NOBITS || Offset >= Table.sh_size) {
      throw ImageError("the link names a string outside its string table");
    }
    const auto *Strings =
        reinterpret_cast<const char *>(File.Slice(Table.sh_offset, Table.sh_size, "string table"));
    // Bounded by the rest of the table, so a last string without a NUL ends with the table.
    return {Strings + Offset, strnlen(Strings + Offset, Table.sh_size - Offset)};
  }

  // The symbols of the symbol table at Index.
  std::vector<Elf32_Sym> Symbols(uint32_t Index) const {
    const Elf32_Shdr &Table = At(Index);
    if (Table.sh_type != SHT_SYMTAB || Table.sh_entsize != sizeof(Elf32_Sym)) {
      throw ImageError("the link's relocations name no symbol table");
    }
    std::vector<Elf32_Sym> Found;
    for (uint32_t Offset = 0; Offset + sizeof(Elf32_Sym) <= Table.sh_size;
         Offset += sizeof(Elf32_Sym)) {
      Found.push_back(File.Read<Elf32_Sym>(uint64_t{Table.sh_offset} + Offset, "symbol table"));
    }
    return Found;
  }

  // The value of the symbol Name, which the link must define.
  uint32_t SymbolValue(const std::string &Name) const {
    // Returns the first match in table order. Each symbol table names its own string table in
    // sh_link.
    for (uint32_t Index = 0; Index < Sections.size(); Index++) {
      if (Sections[Index].sh_type != SHT_SYMTAB) {
        continue;
      }
      for (const Elf32_Sym &Symbol : Symbols(Index)) {
        if (StringAt(At(Sections[Index].sh_link), Symbol.st_name) == Name) {
          return Symbol.st_value;
        }
      }
    }
    throw ImageError("the link defines no " + Name);
  }

private:
  ElfBytes File;
  Elf32_Ehdr Header;
  std::vector<Elf32_Shdr> Sections;
};

const KnownSection *Known(const std::string &Name) {
  for (const KnownSection &Section : KNOWN_SECTIONS) {
    if (Name == Section.Name) {
      return &Section;
    }
  }
  return nullptr;
}

// The PE sections, from the link's allocated sections in address order.
std::vector<LinkedSection> ImageSections(const ElfReader &Elf, uint32_t LinkBase) {
  std::vector<const Elf32_Shdr *> Allocated;
  for (const Elf32_Shdr &Section : Elf.SectionHeaders()) {
    // Leaves out what is not loaded, such as symbol and debug sections, and empty sections, which
    // need no place in the image.
    if ((Section.sh_flags & SHF_ALLOC) != 0 && Section.sh_size != 0) {
      Allocated.push_back(&Section);
    }
  }
  // The merging below looks only at Result.back(), so address order must put .rdata right before
  // .got and .data right before .bss.
  std::sort(Allocated.begin(), Allocated.end(),
            [](const Elf32_Shdr *Left, const Elf32_Shdr *Right) {
              return Left->sh_addr < Right->sh_addr;
            });
  std::vector<LinkedSection> Result;
  for (const Elf32_Shdr *Section : Allocated) {
    const std::string Name = Elf.SectionName(*Section);
    if (Section->sh_addr < LinkBase) {
      throw ImageError(Name + " lies below the image base");
    }
    const uint32_t Rva = Section->sh_addr - LinkBase;
    if (Name == GOT) {
      // The last test keeps the resize below from cutting bytes off .rdata.
      if (Result.empty() || Result.back().Name != ".rdata" || Section->sh_type != SHT_PROGBITS ||
          Rva < Result.back().Rva + Result.back().VirtualSize) {
        throw ImageError(".got does not follow .rdata");
      }
      LinkedSection &ReadOnly = Result.back();
      // Zeros fill the gap before the table, so offsets in Bytes stay equal to RVA differences:
      // .rdata at 0x2000 with 0x123 bytes and .got at 0x2124 grows to 0x124 bytes, and the table
      // follows.
      ReadOnly.Bytes.resize(Rva - ReadOnly.Rva);
      const std::vector<uint8_t> Table = Elf.Contents(*Section);
      ReadOnly.Bytes.insert(ReadOnly.Bytes.end(), Table.begin(), Table.end());
      ReadOnly.VirtualSize = static_cast<uint32_t>(ReadOnly.Bytes.size());
      continue;
    }
    if (Name == BSS) {
      // A link without initialised data gets a .data with no bytes that starts where .bss starts.
      if (Result.empty() || Result.back().Name != ".data") {
        Result.push_back({".data", Known(".data")->Characteristics, Rva, {}, 0});
      }
      LinkedSection &Data = Result.back();
      if (Rva < Data.Rva + Data.VirtualSize) {
        throw ImageError(".bss overlaps .data");
      }
      // Only the virtual size grows, any gap included: .data at 0x3000 with 0x10 bytes and .bss at
      // 0x3010 with 0x200 bytes give 0x210, while Bytes keeps its 0x10.
      Data.VirtualSize = Rva + Section->sh_size - Data.Rva;
      continue;
    }
    const KnownSection *Kind = Known(Name);
    // An unknown loaded section is an error and not dropped, since the code may refer to it.
    if (Kind == nullptr || Section->sh_type != SHT_PROGBITS) {
      throw ImageError("the link holds section " + Name +
                       ", which an image does not carry (only .text, .rdata, .data and .bss)");
    }
    LinkedSection Linked{Name, Kind->Characteristics, Rva, Elf.Contents(*Section),
                         Section->sh_size};
    Result.push_back(std::move(Linked));
  }
  return Result;
}

// The section and offset of a link address, or nullptr.
const LinkedSection *Containing(const std::vector<LinkedSection> &Sections, uint32_t Rva,
                                uint32_t Size) {
  for (const LinkedSection &Section : Sections) {
    // Measured against Bytes, not VirtualSize, so zero-initialised memory does not count. For 0x20
    // bytes at 0x1000, 8 bytes at 0x1018 fit and 8 at 0x101C do not. Each subtraction is guarded
    // by the comparison before it.
    if (Rva >= Section.Rva && Rva - Section.Rva <= Section.Bytes.size() &&
        Size <= Section.Bytes.size() - (Rva - Section.Rva)) {
      return &Section;
    }
  }
  return nullptr;
}

const uint8_t *BytesAt(const std::vector<LinkedSection> &Sections, uint32_t Rva, uint32_t Size,
                       const std::string &What) {
  // The returned pointer leads into the section's Bytes, so it holds only while Sections is
  // unchanged.
  const LinkedSection *Section = Containing(Sections, Rva, Size);
  if (Section == nullptr) {
    throw ImageError(What + " at RVA " + HostText::Hex32(Rva) + " lies outside the image's bytes");
  }
  return Section->Bytes.data() + (Rva - Section->Rva);
}

// Adds VirtualSize, so .bss is included, and does not round up to a page. Without sections the
// result is 0.
uint32_t ImageEnd(const std::vector<LinkedSection> &Sections) {
  uint32_t End = 0;
  for (const LinkedSection &Section : Sections) {
    End = std::max(End, Section.Rva + Section.VirtualSize);
  }
  return End;
}

// Every absolute address the link wrote, as a base relocation; each must land
// inside the image, where it still lands once the loader moved it.
std::vector<RelocationSite> BaseRelocations(const ElfReader &Elf,
                                            const std::vector<LinkedSection> &Sections,
                                            uint32_t LinkBase) {
  const uint32_t End = LinkBase + ImageEnd(Sections);
  auto CheckTarget = [&](uint32_t Value, uint32_t Rva) {
    // End is the first address past the image and still passes, so a pointer just behind the last
    // object is accepted.
    if (Value < LinkBase || Value > End) {
      throw ImageError("the address at RVA " + HostText::Hex32(Rva) + " (" +
                       HostText::Hex32(Value) + ") lands outside the image");
    }
  };
  std::vector<RelocationSite> Sites;
  for (const Elf32_Shdr &Table : Elf.SectionHeaders()) {
    // The table's words are read directly, as IsRelative drops the relocations that refer to the
    // table. ImageSections placed the same bytes in .rdata at the same RVA.
    if (Elf.SectionName(Table) != GOT || (Table.sh_flags & SHF_ALLOC) == 0) {
      continue;
    }
    const std::vector<uint8_t> Words = Elf.Contents(Table);
    for (uint32_t Offset = 0; Offset + sizeof(uint32_t) <= Words.size();
         Offset += sizeof(uint32_t)) {
      uint32_t Value;
      std::memcpy(&Value, Words.data() + Offset, sizeof(Value));
      const uint32_t Rva = Table.sh_addr + Offset - LinkBase;
      // An undefined weak symbol's slot holds 0 wherever the image loads.
      if (Value != 0) {
        CheckTarget(Value, Rva);
        Sites.push_back({IMAGE_REL_BASED_HIGHLOW, Rva});
      }
    }
  }
  // Both maps serve as sets of RVAs, with 0 stored as the value; the address is decoded later from
  // the instructions. Collecting first lets the two halves of a pair turn up in any order.
  std::map<uint32_t, uint32_t> Movw; // RVA -> the link address it loads the low half of
  std::map<uint32_t, uint32_t> Movt;
  for (const Elf32_Shdr &Table : Elf.SectionHeaders()) {
    if (Table.sh_type == SHT_RELA) {
      throw ImageError("the link holds RELA relocations, which Arm links do not make");
    }
    // sh_info names the section a table applies to. Tables for sections that are not loaded, such
    // as debug data, need no base relocations.
    if (Table.sh_type != SHT_REL || (Elf.At(Table.sh_info).sh_flags & SHF_ALLOC) == 0) {
      continue;
    }
    if (Table.sh_entsize != sizeof(Elf32_Rel)) {
      throw ImageError("the link's relocations have an unknown size");
    }
    const std::vector<Elf32_Sym> Symbols = Elf.Symbols(Table.sh_link);
    const std::vector<uint8_t> Entries = Elf.Contents(Table);
    for (size_t Offset = 0; Offset + sizeof(Elf32_Rel) <= Entries.size();
         Offset += sizeof(Elf32_Rel)) {
      Elf32_Rel Relocation;
      std::memcpy(&Relocation, Entries.data() + Offset, sizeof(Relocation));
      const uint32_t Type = ELF32_R_TYPE(Relocation.r_info);
      const uint32_t SymbolIndex = ELF32_R_SYM(Relocation.r_info);
      if (IsRelative(Type)) {
        continue;
      }
      if (SymbolIndex >= Symbols.size()) {
        throw ImageError("a relocation names a symbol the link lacks");
      }
      // An absolute symbol is where it is wherever the image loads.
      if (Symbols[SymbolIndex].st_shndx == SHN_ABS) {
        continue;
      }
      // Keeps the subtraction below from wrapping to a huge RVA.
      if (Relocation.r_offset < LinkBase) {
        throw ImageError("a relocation lies below the image base");
      }
      const uint32_t Rva = Relocation.r_offset - LinkBase;
      switch (Type) {
      case R_ARM_ABS32: {
        uint32_t Value;
        // The link has already stored the final address here, addend included, so it is read from
        // the bytes and not computed from the symbol.
        std::memcpy(&Value, BytesAt(Sections, Rva, sizeof(Value), "an absolute address"),
                    sizeof(Value));
        CheckTarget(Value, Rva);
        Sites.push_back({IMAGE_REL_BASED_HIGHLOW, Rva});
        break;
      }
      case R_ARM_THM_MOVW_ABS_NC:
        Movw[Rva] = 0;
        break;
      case R_ARM_THM_MOVT_ABS:
        Movt[Rva] = 0;
        break;
      default:
        throw ImageError("the link holds a relocation of type " + std::to_string(Type) +
                         " at RVA " + HostText::Hex32(Rva) +
                         ", which the loader cannot redo at another address");
      }
    }
  }
  // The loader redoes a MOVW and the MOVT right after it as one: every MOVT
  // must be the second half of such a pair.
  for (const auto &[Rva, Unused] : Movw) {
    uint32_t Value = 0;
    unsigned Register = 0;
    // A MOVW at 0x1100 needs a MOVT at 0x1104. Erasing the match leaves in Movt just those without
    // a partner, which the check after the loop refuses. DecodeMovwMovt also requires the same
    // register in both and yields the full address for CheckTarget.
    if (Movt.erase(Rva + 4) != 1 ||
        !DecodeMovwMovt(BytesAt(Sections, Rva, MOVW_MOVT_SIZE, "a MOVW/MOVT pair"), &Value,
                        &Register)) {
      throw ImageError("the MOVW at RVA " + HostText::Hex32(Rva) +
                       " is not followed by the MOVT of the same address");
    }
    CheckTarget(Value, Rva);
    Sites.push_back({IMAGE_REL_BASED_THUMB_MOV32, Rva});
  }
  if (!Movt.empty()) {
    throw ImageError("the MOVT at RVA " + HostText::Hex32(Movt.begin()->first) +
                     " follows no MOVW of the same address");
  }
  // Sites from the global offset table were added first and the pairs last, so the list is put in
  // RVA order here; RelocationBlocks keeps that order within a page.
  std::sort(
      Sites.begin(), Sites.end(),
      [](const RelocationSite &Left, const RelocationSite &Right) { return Left.Rva < Right.Rva; });
  return Sites;
}

// The name in the code descriptor right before the entry point.
std::string DescriptorName(const std::vector<LinkedSection> &Sections, uint32_t LinkBase,
                           uint32_t EntryRva) {
  if ((EntryRva & THUMB_BIT) == 0) {
    throw ImageError("the entry point is not Thumb code");
  }
  const uint32_t Code = EntryRva & ~THUMB_BIT;
  // Without this the subtraction below would wrap to an address near 4 GiB.
  if (Code < sizeof(IMAGE_DESCRIPTOR)) {
    throw ImageError("no room for the image descriptor before the entry point");
  }
  const uint32_t At = Code - static_cast<uint32_t>(sizeof(IMAGE_DESCRIPTOR));
  uint32_t First = 0;
  std::memcpy(&First, BytesAt(Sections, Code, sizeof(First), "the entry point"), sizeof(First));
  // The binding tells the kinds apart by this signature.
  if (First == IMAGE_DESCRIPTOR_SIGNATURE) {
    throw ImageError("the entry point's code reads as a bound image's descriptor");
  }
  std::string Name;
  std::string Problem;
  // The image has not been moved yet, so the address its descriptor must name is the link address,
  // LinkBase + At.
  if (!CheckImageDescriptor(BytesAt(Sections, At, sizeof(IMAGE_DESCRIPTOR), "the descriptor"),
                            LinkBase + At, &Name, &Problem, IMAGE_CODE_DESCRIPTOR_SIGNATURE)) {
    throw ImageError(Problem);
  }
  return Name;
}

} // namespace

LinkedImage ReadLinkedElf(const std::vector<uint8_t> &Bytes) {
  const ElfReader Elf(Bytes);
  LinkedImage Image;
  // Fetched first, as the RVAs below are measured from it.
  Image.LinkBase = Elf.SymbolValue("__ImageBase");
  if (Elf.Entry() < Image.LinkBase) {
    throw ImageError("the entry point lies below the image base");
  }
  // The Thumb bit stays set: DescriptorName insists on it, and BuildLinkedImage masks it for its
  // range check.
  Image.EntryPointRva = Elf.Entry() - Image.LinkBase;
  Image.Sections = ImageSections(Elf, Image.LinkBase);
  Image.Relocations = BaseRelocations(Elf, Image.Sections, Image.LinkBase);
  Image.Name = DescriptorName(Image.Sections, Image.LinkBase, Image.EntryPointRva);
  return Image;
}

} // namespace ImageTools
