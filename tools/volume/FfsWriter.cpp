#include "FfsWriter.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "Bytes.h"
#include "HostError.h"

namespace VolumeTools {

namespace {

// The integrity field is two bytes: the header's checksum, then the file's.
constexpr size_t FILE_CHECKSUM_OFFSET = offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1;

uint8_t Sum8(std::span<const uint8_t> Bytes) {
  return static_cast<uint8_t>(std::accumulate(Bytes.begin(), Bytes.end(), 0u));
}

// MAX_SECTION_SIZE in the three-byte field marks an extended header, so a section of exactly that
// size already needs the longer form.
uint32_t SectionHeaderSize(uint64_t DataSize) {
  return DataSize + sizeof(EFI_COMMON_SECTION_HEADER) >= MAX_SECTION_SIZE
             ? sizeof(EFI_COMMON_SECTION_HEADER2)
             : sizeof(EFI_COMMON_SECTION_HEADER);
}

std::vector<uint8_t> Encapsulate(EFI_FV_FILETYPE Type, EFI_FFS_FILE_STATE State,
                                 const EFI_GUID &Name, std::span<const uint8_t> Body,
                                 uint32_t HeaderSize, bool DataChecksum, bool ErasePolarity) {
  uint64_t Total = HeaderSize + Body.size();
  if (Total > UINT32_MAX)
    throw Host::Error("file " + std::to_string(Total) + " bytes long does not fit a 32-bit size");
  bool Large = HeaderSize == sizeof(EFI_FFS_FILE_HEADER2);

  std::vector<uint8_t> File(HeaderSize, 0);
  std::copy_n(reinterpret_cast<const uint8_t *>(&Name), sizeof(Name), File.begin());
  File[offsetof(EFI_FFS_FILE_HEADER, Type)] = Type;
  File[offsetof(EFI_FFS_FILE_HEADER, Attributes)] =
      (Large ? FFS_ATTRIB_LARGE_FILE : 0) | (DataChecksum ? FFS_ATTRIB_CHECKSUM : 0);
  if (Large)
    PutLe(File, offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize), Total, 4);
  else
    PutLe(File, offsetof(EFI_FFS_FILE_HEADER, Size), Total, 3);
  // State and the file checksum are left out of the header sum.
  File[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck)] = HeaderChecksum(File);
  File[FILE_CHECKSUM_OFFSET] =
      DataChecksum ? static_cast<uint8_t>(0x100 - Sum8(Body)) : FFS_FIXED_CHECKSUM;
  File[offsetof(EFI_FFS_FILE_HEADER, State)] = ErasePolarity ? static_cast<uint8_t>(~State) : State;
  File.insert(File.end(), Body.begin(), Body.end());
  return File;
}

// A RAW section of exactly Size bytes (a multiple of 4, at least 4) that
// moves the next section forward.
std::vector<uint8_t> PadSection(uint64_t Size) {
  // Size also has to fit the three-byte field; the caller passes less than one alignment step.
  // With Size 4 the section is a bare header.
  std::vector<uint8_t> Pad(Size, 0);
  PutLe(Pad, 0, Size, 3);
  Pad[offsetof(EFI_COMMON_SECTION_HEADER, Type)] = EFI_SECTION_RAW;
  return Pad;
}

} // namespace

bool IsImageSection(EFI_SECTION_TYPE Type) {
  return Type == EFI_SECTION_PE32 || Type == EFI_SECTION_TE;
}

bool HasSections(EFI_FV_FILETYPE Type) {
  return Type != EFI_FV_FILETYPE_RAW && Type != EFI_FV_FILETYPE_FFS_PAD &&
         Type != EFI_FV_FILETYPE_ALL;
}

SectionSpec Pe32Section(std::vector<uint8_t> Image) {
  return {EFI_SECTION_PE32, std::move(Image)};
}
SectionSpec TeSection(std::vector<uint8_t> Image) {
  return {EFI_SECTION_TE, std::move(Image)};
}
SectionSpec DepexSection(std::vector<uint8_t> Expression) {
  return {EFI_SECTION_MM_DEPEX, std::move(Expression)};
}

SectionSpec UserInterfaceSection(std::string_view Name) {
  SectionSpec Section{EFI_SECTION_USER_INTERFACE, {}};
  for (char Character : Name) {
    if (Character < 0x20 || Character > 0x7E)
      throw Host::Error("file name '" + std::string(Name) + "' must be printable ASCII");
    Section.Data.push_back(static_cast<uint8_t>(Character));
    Section.Data.push_back(0);
  }
  Section.Data.insert(Section.Data.end(), {0, 0});
  return Section;
}

std::vector<uint8_t> EncodeSection(const SectionSpec &Section) {
  uint32_t HeaderSize = SectionHeaderSize(Section.Data.size());
  uint64_t Total = HeaderSize + Section.Data.size();
  if (Total > UINT32_MAX)
    throw Host::Error("section of " + std::to_string(Total) + " bytes does not fit a 32-bit size");
  std::vector<uint8_t> Bytes(static_cast<size_t>(Total), 0);
  PutLe(Bytes, 0, HeaderSize == sizeof(EFI_COMMON_SECTION_HEADER2) ? MAX_SECTION_SIZE : Total, 3);
  Bytes[offsetof(EFI_COMMON_SECTION_HEADER, Type)] = Section.Type;
  if (HeaderSize == sizeof(EFI_COMMON_SECTION_HEADER2))
    PutLe(Bytes, offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize), Total, 4);
  std::copy(Section.Data.begin(), Section.Data.end(), Bytes.begin() + HeaderSize);
  return Bytes;
}

// Pass the header alone, in its full length, so that a large file's extended size is covered too.
// The three skipped bytes may hold anything.
uint8_t HeaderChecksum(std::span<const uint8_t> Header) {
  uint8_t Sum = 0;
  for (size_t Index = 0; Index < Header.size(); ++Index)
    if (Index != offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) && Index != FILE_CHECKSUM_OFFSET &&
        Index != offsetof(EFI_FFS_FILE_HEADER, State))
      Sum = static_cast<uint8_t>(Sum + Header[Index]);
  return static_cast<uint8_t>(0x100 - Sum);
}

EncodedFile EncodeFile(const FileSpec &File, bool ErasePolarity, std::optional<uint64_t> FileOffset,
                       bool ForceLargeHeader) {
  if (FileOffset && *FileOffset % 8 != 0)
    throw Host::Error("internal: files start on 8-byte boundaries");
  if (!HasSections(File.Type) && !File.Sections.empty())
    throw Host::Error("a file of type " + std::to_string(File.Type) + " holds no sections");

  for (uint32_t HeaderSize = ForceLargeHeader ? sizeof(EFI_FFS_FILE_HEADER2)
                                              : sizeof(EFI_FFS_FILE_HEADER);
       ; HeaderSize = sizeof(EFI_FFS_FILE_HEADER2)) {
    EncodedFile Result;
    Result.HeaderSize = HeaderSize;
    std::vector<uint8_t> Body = File.Body;
    for (const SectionSpec &Section : File.Sections) {
      Body.resize(AlignUp(Body.size(), 4), 0);
      std::vector<uint8_t> Encoded = EncodeSection(Section);
      if (IsImageSection(Section.Type)) {
        uint64_t DataOffset = HeaderSize + Body.size() + SectionHeaderSize(Section.Data.size());
        uint64_t Alignment = FileOffset ? IMAGE_ALIGNMENT : 8;
        uint64_t Where = FileOffset.value_or(0) + DataOffset;
        uint64_t Padding = AlignUp(Where, Alignment) - Where;
        if (Padding != 0) {
          std::vector<uint8_t> Pad = PadSection(Padding);
          Body.insert(Body.end(), Pad.begin(), Pad.end());
        }
        Result.Images.push_back(DataOffset + Padding);
      }
      Body.insert(Body.end(), Encoded.begin(), Encoded.end());
    }
    if (HeaderSize == sizeof(EFI_FFS_FILE_HEADER) && HeaderSize + Body.size() > MAX_FFS_SIZE)
      continue;
    Result.Bytes = Encapsulate(File.Type, File.State, File.Name, Body, HeaderSize,
                               File.DataChecksum, ErasePolarity);
    return Result;
  }
}

std::vector<uint8_t> EncodePadFile(uint64_t Size, bool ErasePolarity) {
  if (Size < sizeof(EFI_FFS_FILE_HEADER) || Size > MAX_FFS_SIZE)
    throw Host::Error("internal: a pad file of " + std::to_string(Size) + " bytes");
  std::vector<uint8_t> Body(Size - sizeof(EFI_FFS_FILE_HEADER), ErasePolarity ? 0xFF : 0x00);
  EFI_GUID Name;
  std::fill_n(reinterpret_cast<uint8_t *>(&Name), sizeof(Name), 0xFF);
  return Encapsulate(EFI_FV_FILETYPE_FFS_PAD,
                     EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID,
                     Name, Body, sizeof(EFI_FFS_FILE_HEADER), false, ErasePolarity);
}

} // namespace VolumeTools
