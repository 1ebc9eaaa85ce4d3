/*
 * Feeds images held in memory to the loader and takes their files apart for the tests. An
 * ImageFile supplies the record through which the loader reads; GetImageInfo then measures the
 * image, pages are provided for that size, and LoadImageSections fills them once LoadAddress is
 * set. Records point into the ImageFile they came from, so it must outlive them. The remaining
 * functions work on the file bytes alone, turning PE32 headers into PE32+ and finding sections and
 * relocations.
 */
#include "tests/core/loader/LoaderTestSupport.h"

#include "base/AsanPoison.h"

namespace LoaderTest {

size_t SectionHeaderOffset(const ImageTools::ImageLayout &Layout, size_t Index) {
  return Pe::SectionTable - Layout.TeAdjust + Index * sizeof(IMAGE_SECTION_HEADER);
}

// Allocates exactly the content's size, so a read past the end leaves the allocation, where
// AddressSanitizer can report it. Empty content still gets one byte, with Length 0.
ImageFile::ImageFile(const Bytes &Content)
    : Data(new uint8_t[Content.empty() ? 1 : Content.size()]), Length(Content.size()) {
  if (!Content.empty()) {
    std::memcpy(Data.get(), Content.data(), Content.size());
  }
  Source = {Data.get(), static_cast<UINTN>(Length)};
}

IMAGE_LOAD_RECORD ImageFile::Record() const {
  IMAGE_LOAD_RECORD Record = {};
  Record.ReadImage = Halvard::ReadFromMemory;
  Record.ReadHandle = &Source;
  return Record;
}

ImagePages::ImagePages(uint64_t Size, uint32_t Alignment) {
  const uint64_t Page = 0x1000;
  const uint64_t Align = Alignment > Page ? Alignment : Page;
  // The size in whole pages, two more for guards, and Align for rounding the start: 0x5000 bytes
  // at alignment 0x1000 take 0x8000.
  const uint64_t Mapping = ((Size + Page - 1) / Page + 2) * Page + Align;
  Memory = std::make_unique<TestMemory>(static_cast<size_t>(Mapping), 0xCC);
  const uint64_t Base = Memory->Address();
  // Rounds up from one page past Base, which keeps at least a page in front of the image and, by
  // the sum above, one behind it.
  Start = static_cast<uint32_t>((Base + Page + Align - 1) / Align * Align);
  PoisonMemory(Memory->Bytes(), Start - Base);
  PoisonMemory(Bytes() + Size, static_cast<UINTN>(Base + Mapping - Start - Size));
}

ImagePages::~ImagePages() = default;

// Loads into the caller's pages, whose size and alignment are not compared with what the image
// needs.
EFI_STATUS LoadImageInto(const ImageFile &File, const ImagePages &Pages,
                         IMAGE_LOAD_RECORD *Record) {
  *Record = File.Record();
  RETURN_IF_ERROR(Halvard::GetImageInfo(Record));
  Record->LoadAddress = Pages.Address();
  return Halvard::LoadImageSections(Record);
}

LoadOutcome LoadImage(const ImageFile &File, uint64_t MaxSize) {
  LoadOutcome Outcome = {EFI_SUCCESS, File.Record(), nullptr};
  Outcome.Status = Halvard::GetImageInfo(&Outcome.Record);
  if (EFI_ERROR(Outcome.Status)) {
    return Outcome;
  }
  // The mapping grows with both values, so both are limited before anything is allocated. Pages
  // stays null on this return and the one above.
  if (Outcome.Record.ImageSize > MaxSize || Outcome.Record.SectionAlignment > MaxSize) {
    Outcome.Status = EFI_OUT_OF_RESOURCES;
    return Outcome;
  }
  Outcome.Pages =
      std::make_unique<ImagePages>(Outcome.Record.ImageSize, Outcome.Record.SectionAlignment);
  Outcome.Record.LoadAddress = Outcome.Pages->Address();
  Outcome.Status = Halvard::LoadImageSections(&Outcome.Record);
  return Outcome;
}

// Puts the file in the pages it is to run from and stops after measuring it; loading the sections
// is left to the caller.
EFI_STATUS InPlaceImage::Place(const LoaderTest::Bytes &File) {
  if (File.size() > Capacity) {
    throw std::length_error("image larger than its in-place pages");
  }
  std::memcpy(Bytes(), File.data(), File.size());
  Source = {Bytes(), static_cast<UINTN>(File.size())};
  Record = {};
  Record.ReadImage = Halvard::ReadFromMemory;
  Record.ReadHandle = &Source;
  RETURN_IF_ERROR(Halvard::GetImageInfo(&Record));
  Record.LoadAddress = Address();
  return EFI_SUCCESS;
}

Bytes ToPe32Plus(const Bytes &Pe32) {
  const auto Old = Get<IMAGE_OPTIONAL_HEADER32>(Pe32, Pe::Optional);
  // Fields without a copy below stay zero. BaseOfData has no place in PE32+, where ImageBase takes
  // its room.
  IMAGE_OPTIONAL_HEADER64 New = {};
  New.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  New.SizeOfCode = Old.SizeOfCode;
  New.SizeOfInitializedData = Old.SizeOfInitializedData;
  New.AddressOfEntryPoint = Old.AddressOfEntryPoint;
  New.BaseOfCode = Old.BaseOfCode;
  New.ImageBase = Old.ImageBase;
  New.SectionAlignment = Old.SectionAlignment;
  New.FileAlignment = Old.FileAlignment;
  New.SizeOfImage = Old.SizeOfImage;
  New.SizeOfHeaders = Old.SizeOfHeaders;
  New.Subsystem = Old.Subsystem;
  New.NumberOfRvaAndSizes = Old.NumberOfRvaAndSizes;
  std::memcpy(New.DataDirectory, Old.DataDirectory, sizeof(New.DataDirectory));

  Bytes Result = Pe32;
  const auto File = Get<IMAGE_FILE_HEADER>(Pe32, Pe::File);
  const size_t TableSize = File.NumberOfSections * sizeof(IMAGE_SECTION_HEADER);
  // Saved before the clearing below. The larger optional header moves the table 16 bytes on, so
  // the header padding must have room for it.
  Bytes Table(Pe32.begin() + Pe::SectionTable, Pe32.begin() + Pe::SectionTable + TableSize);
  std::fill(Result.begin() + Pe::Optional, Result.begin() + Pe::SectionTable + TableSize, 0);
  Set<uint16_t>(Result, Pe::File + offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader),
                sizeof(IMAGE_OPTIONAL_HEADER64));
  std::memcpy(Result.data() + Pe::Optional, &New, sizeof(New));
  std::copy(Table.begin(), Table.end(), Result.begin() + Pe::Optional + sizeof(New));
  return Result;
}

size_t PeFileOffsetOf(const Bytes &PeFile, uint32_t Rva) {
  const uint32_t Header = Get<uint32_t>(PeFile, offsetof(IMAGE_DOS_HEADER, e_lfanew));
  const auto File = Get<IMAGE_FILE_HEADER>(PeFile, Header + 4);
  // 24 is the 4-byte signature plus the 20-byte file header. Using SizeOfOptionalHeader makes this
  // work for PE32 and PE32+.
  const size_t Table = Header + 24 + File.SizeOfOptionalHeader;
  for (size_t Index = 0; Index < File.NumberOfSections; Index++) {
    const auto Section = Get<IMAGE_SECTION_HEADER>(PeFile, Table + Index * 40);
    // Only bytes present in the file count, so an RVA in a zero-filled tail or in the headers ends
    // in the exception.
    if (Rva >= Section.VirtualAddress && Rva < Section.VirtualAddress + Section.SizeOfRawData) {
      return Rva - Section.VirtualAddress + Section.PointerToRawData;
    }
  }
  throw std::out_of_range("RVA outside every section's file data");
}

std::vector<ImageTools::RelocationSite> ReadRelocations(const Bytes &PeFile) {
  const uint32_t Header = Get<uint32_t>(PeFile, offsetof(IMAGE_DOS_HEADER, e_lfanew));
  // Entry 5 is the base relocation directory. Its offset is that of the PE32 header, so PE32+
  // files do not fit here.
  const auto Directory = Get<IMAGE_DATA_DIRECTORY>(
      PeFile, Header + 24 + offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) + 8 * 5);
  std::vector<ImageTools::RelocationSite> Sites;
  size_t Offset = PeFileOffsetOf(PeFile, Directory.VirtualAddress);
  const size_t End = Offset + Directory.Size;
  while (Offset < End) {
    const auto Block = Get<IMAGE_BASE_RELOCATION>(PeFile, Offset);
    for (size_t Entry = 8; Entry + 2 <= Block.SizeOfBlock; Entry += 2) {
      // The top 4 bits are the type and the rest the offset in the page: 0x3010 in the block for
      // 0x1000 is type 3 at RVA 0x1010. ABSOLUTE entries only pad a block.
      const uint16_t Value = Get<uint16_t>(PeFile, Offset + Entry);
      if (Value >> 12 != IMAGE_REL_BASED_ABSOLUTE) {
        Sites.push_back(
            {static_cast<uint16_t>(Value >> 12), Block.VirtualAddress + (Value & 0xFFF)});
      }
    }
    Offset += Block.SizeOfBlock;
  }
  return Sites;
}

} // namespace LoaderTest
