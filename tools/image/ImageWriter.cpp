/*
 * Builds PE32 or TE image files as byte vectors, together with a layout that records where each
 * part landed. BuildImage makes its own content: the Place functions fill .rdata, .text and then
 * .data, whose pointers need the addresses the first two stored in the shared ImageLayout. They
 * also collect relocation sites there, which RelocationBlocks turns into .reloc. BuildLinkedImage
 * takes finished sections instead and adds .reloc. Both go through LaySections, which assigns
 * addresses, and WritePeFile, which writes headers and bytes; StripToTe can then cut a PE file
 * down to TE.
 */
#include "ImageWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "ImageDescriptor.h"
#include "PeImage.h"

namespace ImageTools {

namespace {

constexpr uint32_t SECTION_ALIGNMENT = 0x1000;
constexpr uint32_t FILE_ALIGNMENT = SECTION_ALIGNMENT; // file layout = memory layout
constexpr uint32_t PE_HEADER_OFFSET = sizeof(IMAGE_DOS_HEADER);
constexpr uint32_t SECTION_COUNT = 4; // of an image with a descriptor of its own
// With the standard header sizes of 64 and 248 bytes the table starts at offset 312. StripToTe
// strips this many bytes, so the table must follow the NT headers directly.
constexpr uint32_t SECTION_TABLE = PE_HEADER_OFFSET + sizeof(IMAGE_NT_HEADERS32);
constexpr uint32_t SIZE_OF_HEADERS = SECTION_ALIGNMENT;
// (4096 - 312) / 40 = 94 headers fit in the first page; a 95th would run into .text at 0x1000.
constexpr uint32_t MOST_SECTIONS = (SIZE_OF_HEADERS - SECTION_TABLE) / sizeof(IMAGE_SECTION_HEADER);
static_assert(SECTION_COUNT <= MOST_SECTIONS);

// With an alignment of 0x1000, 1 gives 0x1000, 0x1000 stays, 0x1001 gives 0x2000 and 0 stays 0.
// Value + Alignment - 1 must fit in 32 bits.
constexpr uint32_t AlignUp(uint32_t Value, uint32_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

template <typename T>
void Put(std::vector<uint8_t> &Bytes, size_t Offset, const T &Value) {
  // The offset is tested first so that the subtraction cannot wrap.
  if (Offset > Bytes.size() || sizeof(T) > Bytes.size() - Offset) {
    throw ImageError("internal: write past the end of the image");
  }
  std::memcpy(Bytes.data() + Offset, &Value, sizeof(T));
}

// One section's bytes as it is being built.
struct SectionContent {
  // Borrowed, not owned: the string must outlive this object. BuildLinkedImage points it into the
  // caller's LinkedImage.
  const char *Name;
  uint32_t Characteristics;
  std::vector<uint8_t> Bytes;
  uint32_t VirtualSize = 0; // 0: the size of Bytes

  // Returns where the data starts after padding, not the old end: with 13 bytes present and an
  // alignment of 4, three zero bytes are added and the result is 16. Callers add the section's RVA
  // to it.
  uint32_t Append(const void *Data, size_t Size, uint32_t Alignment = 1) {
    Bytes.resize(AlignUp(static_cast<uint32_t>(Bytes.size()), Alignment));
    const auto Offset = static_cast<uint32_t>(Bytes.size());
    const auto *Raw = static_cast<const uint8_t *>(Data);
    Bytes.insert(Bytes.end(), Raw, Raw + Size);
    return Offset;
  }
};

// A deterministic GUID for the CodeView record, from the PDB name.
void NameGuid(const std::string &Text, uint8_t Guid[16]) {
  // Two running hashes over the same characters, with different start values and steps. Nothing
  // random or time-based enters, so the same PDB name gives the same GUID on each build.
  uint64_t First = 0xcbf29ce484222325ull, Second = 0x84222325cbf29ce4ull;
  for (unsigned char Character : Text) {
    First = (First ^ Character) * 0x100000001b3ull;
    Second = (Second ^ Character) * 0x100000001b3ull + 1;
  }
  std::memcpy(Guid, &First, 8);
  std::memcpy(Guid + 8, &Second, 8);
}

std::vector<uint8_t> RelocationBlocks(const std::vector<RelocationSite> &Sites) {
  // An ordered map, so the blocks come out by ascending page whatever the order of the sites.
  // Within a page the entries keep the order of Sites.
  std::map<uint32_t, std::vector<uint16_t>> Pages;
  for (const RelocationSite &Site : Sites) {
    // The upper 4 bits hold the type and the lower 12 the offset in the page: a HIGHLOW site (type
    // 3) at RVA 0x1018 goes to page 0x1000 as 0x3018.
    Pages[Site.Rva & ~0xFFFu].push_back(
        static_cast<uint16_t>((Site.Type << 12) | (Site.Rva & 0xFFF)));
  }
  std::vector<uint8_t> Blocks;
  for (auto &[Page, Entries] : Pages) {
    // Blocks stay 32-bit aligned: an odd count gets an ABSOLUTE entry.
    if (Entries.size() % 2 != 0) {
      // SizeOfBlock counts this filler too: three entries become four, so the block takes 8 + 2 *
      // 4 = 16 bytes.
      Entries.push_back(IMAGE_REL_BASED_ABSOLUTE << 12);
    }
    IMAGE_BASE_RELOCATION Block = {
        Page, static_cast<uint32_t>(sizeof(IMAGE_BASE_RELOCATION) + 2 * Entries.size())};
    const size_t Offset = Blocks.size();
    Blocks.resize(Offset + Block.SizeOfBlock);
    std::memcpy(Blocks.data() + Offset, &Block, sizeof(Block));
    std::memcpy(Blocks.data() + Offset + sizeof(Block), Entries.data(), 2 * Entries.size());
  }
  return Blocks;
}

void CheckSpec(const ImageSpec &Spec) {
  if (Spec.Name.empty() || Spec.Name.size() >= IMAGE_DESCRIPTOR_NAME_SIZE) {
    throw ImageError("image name \"" + Spec.Name + "\" must have 1 to " +
                     std::to_string(IMAGE_DESCRIPTOR_NAME_SIZE - 1) + " characters");
  }
  for (unsigned char Character : Spec.Name) {
    if (Character < 0x20 || Character > 0x7E) {
      throw ImageError("image name \"" + Spec.Name + "\" must be printable ASCII");
    }
  }
  // A page-aligned base keeps the low 12 bits of an address equal to those of its RVA.
  if ((Spec.LinkBase & (SECTION_ALIGNMENT - 1)) != 0) {
    throw ImageError("link base must be a multiple of 4 KiB");
  }
}

// The four sections as they are being filled.
struct ImageSections {
  SectionContent Text{".text", IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ, {}};
  SectionContent Rdata{".rdata", IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ, {}};
  SectionContent Data{
      ".data", IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE, {}};
  SectionContent Reloc{".reloc",
                       IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_DISCARDABLE |
                           IMAGE_SCN_MEM_READ,
                       {}};
};

// Section RVAs are fixed by their order and sizes; .text, .rdata and .data
// have a known size, so their addresses come first.
constexpr uint32_t TEXT_RVA = SIZE_OF_HEADERS;
// These addresses hold only while .text and .rdata take one page each. The Place functions write
// them into the bytes before LaySections has run, so BuildImage compares .data's final address
// with DATA_RVA.
constexpr uint32_t RDATA_RVA = TEXT_RVA + SECTION_ALIGNMENT;
constexpr uint32_t DATA_RVA = RDATA_RVA + SECTION_ALIGNMENT;

// .rdata: the name string, then the debug entry and its CodeView record.
void PlaceReadOnlyData(const ImageSpec &Spec, SectionContent &Rdata, ImageLayout &Layout) {
  const std::string Title = Spec.Name + " image";
  Layout.NameStringRva = RDATA_RVA + Rdata.Append(Title.c_str(), Title.size() + 1);
  if (Spec.CodeView) {
    const std::string Pdb = Spec.PdbName.empty() ? Spec.Name + ".pdb" : Spec.PdbName;
    // The fixed part of the record, with an age of 1; the PDB name and its NUL follow it directly.
    CODEVIEW_RSDS_ENTRY Rsds = {CODEVIEW_SIGNATURE_RSDS, {}, 1};
    NameGuid(Pdb, Rsds.Guid);
    std::vector<uint8_t> Record(sizeof(Rsds));
    std::memcpy(Record.data(), &Rsds, sizeof(Rsds));
    Record.insert(Record.end(), Pdb.begin(), Pdb.end());
    Record.push_back(0);
    IMAGE_DEBUG_DIRECTORY_ENTRY Entry = {};
    // The entry goes in empty to reserve its place, because the record's offset is known only
    // after the second Append. The filled entry is copied over it by offset, as that Append may
    // have moved the vector's storage.
    const uint32_t EntryOffset = Rdata.Append(&Entry, sizeof(Entry), 4);
    const uint32_t RecordOffset = Rdata.Append(Record.data(), Record.size(), 4);
    Entry.Type = IMAGE_DEBUG_TYPE_CODEVIEW;
    Entry.SizeOfData = static_cast<uint32_t>(Record.size());
    Entry.AddressOfRawData = RDATA_RVA + RecordOffset;
    Entry.PointerToRawData = RDATA_RVA + RecordOffset; // file offset = RVA
    std::memcpy(Rdata.Bytes.data() + EntryOffset, &Entry, sizeof(Entry));
    Layout.DebugEntryRva = RDATA_RVA + EntryOffset;
    Layout.CodeViewRva = Entry.AddressOfRawData;
    Layout.CodeViewSize = Entry.SizeOfData;
  }
  // A second page would push .data away from DATA_RVA.
  if (Rdata.Bytes.size() > SECTION_ALIGNMENT) {
    throw ImageError("PDB name too long for .rdata");
  }
}

// .text: the descriptor at the entry point, then a function returning .data's
// first pointer.
void PlaceDescriptorAndCode(const ImageSpec &Spec, SectionContent &Text, ImageLayout &Layout) {
  // Zeroed first, so the name copied below needs no NUL of its own: CheckSpec leaves at least one
  // byte of the field untouched.
  IMAGE_DESCRIPTOR Descriptor = {};
  Descriptor.Signature = IMAGE_DESCRIPTOR_SIGNATURE;
  Descriptor.Version = IMAGE_DESCRIPTOR_VERSION;
  std::memcpy(Descriptor.Name, Spec.Name.data(), Spec.Name.size());
  Layout.DescriptorRva = TEXT_RVA;
  // By default 0x40000000 + 0x1000 = 0x40001000, which the pair loads as MOVW r0,#0x1000 and MOVT
  // r0,#0x4000. Both places get a relocation, because CheckImageDescriptor wants both equal to the
  // address the image runs at.
  Descriptor.SelfAddress = Spec.LinkBase + Layout.DescriptorRva;
  EncodeMovwMovt(reinterpret_cast<uint8_t *>(Descriptor.LoadSelf), 0, Descriptor.SelfAddress);
  Text.Append(&Descriptor, sizeof(Descriptor));
  Layout.Relocations.push_back(
      {IMAGE_REL_BASED_HIGHLOW,
       TEXT_RVA + static_cast<uint32_t>(offsetof(IMAGE_DESCRIPTOR, SelfAddress))});
  Layout.Relocations.push_back(
      {IMAGE_REL_BASED_THUMB_MOV32,
       TEXT_RVA + static_cast<uint32_t>(offsetof(IMAGE_DESCRIPTOR, LoadSelf))});
  Layout.EntryPointRva = Layout.DescriptorRva | 1;

  Layout.DataPointersRva = DATA_RVA;
  // 8 bytes for the MOVW/MOVT pair and 4 for two 16-bit instructions. The function loads the
  // address of .data's first pointer, then the pointer itself, so its result is right only if both
  // the pair and the pointer were relocated.
  uint8_t Function[12];
  EncodeMovwMovt(Function, 0, Spec.LinkBase + Layout.DataPointersRva);
  const uint16_t LoadAndReturn[2] = {0x6800 /* ldr r0, [r0] */, 0x4770 /* bx lr */};
  std::memcpy(Function + 8, LoadAndReturn, sizeof(LoadAndReturn));
  Layout.CodeMov32Rva = TEXT_RVA + Text.Append(Function, sizeof(Function), 4);
  Layout.Relocations.push_back({IMAGE_REL_BASED_THUMB_MOV32, Layout.CodeMov32Rva});
}

// .data: a pointer to the constant string and one to the descriptor.
void PlaceDataPointers(const ImageSpec &Spec, SectionContent &Data, ImageLayout &Layout) {
  // Needs NameStringRva and DescriptorRva, so this runs after the other two Place functions; a
  // field still 0 would point at the headers.
  const uint32_t Pointers[2] = {Spec.LinkBase + Layout.NameStringRva,
                                Spec.LinkBase + Layout.DescriptorRva};
  Data.Append(Pointers, sizeof(Pointers));
  Layout.Relocations.push_back({IMAGE_REL_BASED_HIGHLOW, DATA_RVA});
  Layout.Relocations.push_back({IMAGE_REL_BASED_HIGHLOW, DATA_RVA + 4});
  // Zero leaves VirtualSize at 0, which LaySections replaces with the 8 bytes present. A value
  // from 1 to 7 is refused.
  if (Spec.DataVirtualSize != 0) {
    if (Spec.DataVirtualSize < Data.Bytes.size()) {
      throw ImageError(".data's virtual size is below its initialised bytes");
    }
    Data.VirtualSize = Spec.DataVirtualSize;
  }
}

// Each section at the next multiple of the alignment after the one before,
// raw data at the same offset in the file as in memory.
void LaySections(const std::vector<const SectionContent *> &Contents, ImageLayout &Layout) {
  uint32_t NextRva = TEXT_RVA;
  for (const SectionContent *Content : Contents) {
    SectionLayout Section;
    Section.Name = Content->Name;
    Section.VirtualAddress = NextRva;
    Section.VirtualSize = Content->VirtualSize != 0 ? Content->VirtualSize
                                                    : static_cast<uint32_t>(Content->Bytes.size());
    Section.SizeOfRawData = AlignUp(static_cast<uint32_t>(Content->Bytes.size()), FILE_ALIGNMENT);
    Section.PointerToRawData = NextRva;
    Section.Characteristics = Content->Characteristics;
    // The larger size decides: .data at 0x3000 with 8 bytes and a virtual size of 0x5000 has
    // 0x1000 raw bytes, yet the next section starts at 0x8000. Its raw data starts there too, so
    // the file carries the gap as zeros.
    NextRva += AlignUp(std::max(Section.VirtualSize, Section.SizeOfRawData), SECTION_ALIGNMENT);
    Layout.Sections.push_back(Section);
  }
  Layout.SizeOfImage = NextRva;
}

// Only reads the layout, so it can run for the PE file and again in StripToTe. The sections,
// SizeOfImage, entry point and relocation range must be set before.
IMAGE_NT_HEADERS32 NtHeaders(const ImageSpec &Spec, const ImageLayout &Layout) {
  IMAGE_NT_HEADERS32 Nt = {};
  Nt.Signature = IMAGE_NT_SIGNATURE;
  Nt.FileHeader.Machine = Spec.Machine;
  Nt.FileHeader.NumberOfSections = static_cast<uint16_t>(Layout.Sections.size());
  Nt.FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER32);
  Nt.FileHeader.Characteristics = IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_32BIT_MACHINE;
  IMAGE_OPTIONAL_HEADER32 &Optional = Nt.OptionalHeader;
  Optional.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
  Optional.MajorLinkerVersion = 1;
  for (const SectionLayout &Section : Layout.Sections) {
    const bool Code = (Section.Characteristics & IMAGE_SCN_CNT_CODE) != 0;
    (Code ? Optional.SizeOfCode : Optional.SizeOfInitializedData) += Section.SizeOfRawData;
    uint32_t &Base = Code ? Optional.BaseOfCode : Optional.BaseOfData;
    // Zero means not set yet, which works because sections start at 0x1000 or above. The first
    // section of each sort wins: in BuildImage .rdata, not .data, gives BaseOfData.
    if (Base == 0) {
      Base = Section.VirtualAddress;
    }
  }
  Optional.AddressOfEntryPoint = Layout.EntryPointRva;
  Optional.ImageBase = Spec.LinkBase;
  Optional.SectionAlignment = SECTION_ALIGNMENT;
  Optional.FileAlignment = FILE_ALIGNMENT;
  Optional.MajorSubsystemVersion = 1;
  Optional.SizeOfImage = Layout.SizeOfImage;
  Optional.SizeOfHeaders = SIZE_OF_HEADERS;
  Optional.Subsystem = Spec.Subsystem;
  Optional.SizeOfStackReserve = Optional.SizeOfStackCommit = 0x1000;
  Optional.SizeOfHeapReserve = Optional.SizeOfHeapCommit = 0x1000;
  Optional.NumberOfRvaAndSizes = IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;
  Optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC] = {Layout.RelocationRva,
                                                             Layout.RelocationSize};
  if (Spec.CodeView) {
    Optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG] = {Layout.DebugEntryRva,
                                                           sizeof(IMAGE_DEBUG_DIRECTORY_ENTRY)};
  }
  return Nt;
}

// The PE file: headers, then each section's bytes at its RVA.
std::vector<uint8_t> WritePeFile(const ImageSpec &Spec,
                                 const std::vector<const SectionContent *> &Contents,
                                 const ImageLayout &Layout) {
  // Raw offsets ascend in layout order, so the last section's end is the end of the file. The zero
  // fill supplies the padding of the sections and the unused rest of the header page.
  const SectionLayout &LastSection = Layout.Sections.back();
  std::vector<uint8_t> Pe(LastSection.PointerToRawData + LastSection.SizeOfRawData, 0);
  // Contents and Layout.Sections must match index by index, as LaySections leaves them.
  for (size_t Index = 0; Index < Contents.size(); Index++) {
    std::copy(Contents[Index]->Bytes.begin(), Contents[Index]->Bytes.end(),
              Pe.begin() + Layout.Sections[Index].PointerToRawData);
  }

  IMAGE_DOS_HEADER Dos = {};
  Dos.e_magic = IMAGE_DOS_SIGNATURE;
  Dos.e_lfanew = PE_HEADER_OFFSET;
  Put(Pe, 0, Dos);
  Put(Pe, PE_HEADER_OFFSET, NtHeaders(Spec, Layout));

  for (size_t Index = 0; Index < Layout.Sections.size(); Index++) {
    const SectionLayout &Section = Layout.Sections[Index];
    IMAGE_SECTION_HEADER Header = {};
    // The field has 8 bytes: a longer name is cut, one of exactly 8 has no NUL, and a shorter one
    // ends in the header's zeros.
    std::memcpy(Header.Name, Section.Name.data(), std::min<size_t>(Section.Name.size(), 8));
    Header.VirtualSize = Section.VirtualSize;
    Header.VirtualAddress = Section.VirtualAddress;
    Header.SizeOfRawData = Section.SizeOfRawData;
    Header.PointerToRawData = Section.PointerToRawData;
    Header.Characteristics = Section.Characteristics;
    Put(Pe, SECTION_TABLE + Index * sizeof(Header), Header);
  }
  return Pe;
}

// TE: everything before the section table goes, the TE header takes the
// last 40 bytes of it, and every RVA and file offset stays as it was.
std::vector<uint8_t> StripToTe(const ImageSpec &Spec, const std::vector<uint8_t> &Pe,
                               ImageLayout &Layout) {
  constexpr uint32_t StrippedSize = SECTION_TABLE;
  // With the standard sizes 312 - 40 = 272, or 0x110, so .text at RVA 0x1000 lies at offset 0xEF0
  // of the TE file.
  constexpr uint32_t TeAdjust = StrippedSize - sizeof(EFI_TE_IMAGE_HEADER);
  const IMAGE_OPTIONAL_HEADER32 Optional = NtHeaders(Spec, Layout).OptionalHeader;
  EFI_TE_IMAGE_HEADER Te = {};
  Te.Signature = TE_IMAGE_SIGNATURE;
  Te.Machine = Spec.Machine;
  Te.NumberOfSections = static_cast<uint8_t>(Layout.Sections.size());
  Te.Subsystem = static_cast<uint8_t>(Spec.Subsystem);
  Te.StrippedSize = StrippedSize;
  Te.AddressOfEntryPoint = Layout.EntryPointRva;
  Te.BaseOfCode = Optional.BaseOfCode;
  Te.ImageBase = Spec.LinkBase;
  Te.DataDirectory[TE_DIRECTORY_ENTRY_BASERELOC] =
      Optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  Te.DataDirectory[TE_DIRECTORY_ENTRY_DEBUG] = Optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  // The copy starts 40 bytes before the section table, so the TE header written next replaces the
  // tail of the NT headers and the table follows it directly.
  std::vector<uint8_t> TeFile(Pe.begin() + TeAdjust, Pe.end());
  Put(TeFile, 0, Te);
  Layout.HeaderOffset = 0;
  Layout.TeAdjust = TeAdjust;
  Layout.SizeOfHeaders = TEXT_RVA - TeAdjust;
  return TeFile;
}

} // namespace

WrittenImage BuildImage(const ImageSpec &Spec) {
  CheckSpec(Spec);
  ImageLayout Layout = {};
  ImageSections Sections;
  PlaceReadOnlyData(Spec, Sections.Rdata, Layout);
  PlaceDescriptorAndCode(Spec, Sections.Text, Layout);
  PlaceDataPointers(Spec, Sections.Data, Layout);
  // Must come after the Place functions, which collect the sites. Three sites in page 0x1000,
  // padded to four, take 16 bytes and two in page 0x3000 take 12, so .reloc has 28 bytes.
  Sections.Reloc.Bytes = RelocationBlocks(Layout.Relocations);

  const std::vector<const SectionContent *> Contents = {&Sections.Text, &Sections.Rdata,
                                                        &Sections.Data, &Sections.Reloc};
  LaySections(Contents, Layout);
  // Index 2 is .data and 3 is .reloc, by the order of Contents. A mismatch means an earlier
  // section outgrew its page and the addresses already written are wrong.
  if (Layout.Sections[2].VirtualAddress != DATA_RVA) {
    throw ImageError("internal: section addresses moved");
  }
  // Set before WritePeFile, which copies both values into the relocation directory.
  Layout.RelocationRva = Layout.Sections[3].VirtualAddress;
  Layout.RelocationSize = static_cast<uint32_t>(Sections.Reloc.Bytes.size());

  std::vector<uint8_t> Pe = WritePeFile(Spec, Contents, Layout);
  if (Spec.Te) {
    std::vector<uint8_t> Te = StripToTe(Spec, Pe, Layout);
    return {std::move(Te), std::move(Layout)};
  }
  Layout.HeaderOffset = PE_HEADER_OFFSET;
  Layout.SizeOfHeaders = SIZE_OF_HEADERS;
  return {std::move(Pe), std::move(Layout)};
}

WrittenImage BuildLinkedImage(const LinkedImage &Image) {
  // Te and CodeView stay false, so the result is a PE32 file with no debug directory.
  ImageSpec Spec;
  Spec.Name = Image.Name;
  Spec.LinkBase = Image.LinkBase;
  if ((Spec.LinkBase & (SECTION_ALIGNMENT - 1)) != 0) {
    throw ImageError("link base must be a multiple of 4 KiB");
  }
  std::vector<SectionContent> Sections;
  for (const LinkedSection &Linked : Image.Sections) {
    if (Linked.VirtualSize < Linked.Bytes.size()) {
      throw ImageError(Linked.Name + "'s virtual size is below its initialised bytes");
    }
    // Linked is a reference into Image, so the name pointer stays valid as long as the caller's
    // object; a per-iteration copy would leave it dangling.
    Sections.push_back({Linked.Name.c_str(), Linked.Characteristics, Linked.Bytes,
                        static_cast<uint32_t>(Linked.VirtualSize)});
  }
  Sections.push_back(
      {".reloc", IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_DISCARDABLE | IMAGE_SCN_MEM_READ,
       RelocationBlocks(Image.Relocations)});
  if (Sections.size() > MOST_SECTIONS) {
    throw ImageError("too many sections for the headers");
  }
  // Pointers are taken only once Sections is complete, since a push_back could move its elements.
  std::vector<const SectionContent *> Contents;
  for (const SectionContent &Section : Sections) {
    Contents.push_back(&Section);
  }

  ImageLayout Layout = {};
  Layout.Relocations = Image.Relocations;
  Layout.EntryPointRva = Image.EntryPointRva;
  LaySections(Contents, Layout);
  // The PE layout must be the one the link fixed, or every address in the
  // code would be off.
  for (size_t Index = 0; Index < Image.Sections.size(); Index++) {
    // If .text at 0x1000 takes 0x2345 bytes, LaySections rounds that to 0x3000, and the next
    // section must have been linked at 0x4000.
    if (Layout.Sections[Index].VirtualAddress != Image.Sections[Index].Rva) {
      throw ImageError(Image.Sections[Index].Name + " was linked at RVA " +
                       std::to_string(Image.Sections[Index].Rva) + ", not at " +
                       std::to_string(Layout.Sections[Index].VirtualAddress) +
                       ": each section must start at the 4 KiB page after the one before");
    }
  }
  Layout.RelocationRva = Layout.Sections.back().VirtualAddress;
  Layout.RelocationSize = static_cast<uint32_t>(Sections.back().Bytes.size());
  Layout.HeaderOffset = PE_HEADER_OFFSET;
  Layout.SizeOfHeaders = SIZE_OF_HEADERS;
  // The Thumb bit is masked before the comparison, which needs the SizeOfImage that LaySections
  // set.
  if ((Image.EntryPointRva & ~1u) >= Layout.SizeOfImage) {
    throw ImageError("the entry point lies outside the image");
  }
  std::vector<uint8_t> Pe = WritePeFile(Spec, Contents, Layout);
  return {std::move(Pe), std::move(Layout)};
}

std::vector<uint8_t> WriteImage(const ImageSpec &Spec) {
  return BuildImage(Spec).Bytes;
}

} // namespace ImageTools
