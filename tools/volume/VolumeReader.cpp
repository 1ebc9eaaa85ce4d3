#include "VolumeReader.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <sstream>

#include "Bytes.h"
#include "Depex.h"
#include "FfsWriter.h"
#include "HexText.h"
#include "HostError.h"
#include "PrintableText.h"
#include "VolumeWriter.h"

namespace VolumeTools {

namespace {

using HostText::Hex;

std::vector<ParsedSection> ReadSections(std::span<const uint8_t> Volume, uint64_t Start,
                                        uint64_t End) {
  std::vector<ParsedSection> Sections;
  for (uint64_t Offset = Start; Offset < End; Offset = AlignUp(Offset, 4)) {
    std::string Where = "section at " + Hex(Offset);
    if (End - Offset < sizeof(EFI_COMMON_SECTION_HEADER))
      throw Host::Error(Where + ": " + std::to_string(End - Offset) +
                        " bytes left in the file, too few for a header");
    ParsedSection Section;
    Section.Offset = Offset;
    Section.Type = static_cast<uint8_t>(GetLe(Volume, Offset + 3, 1));
    Section.Size = static_cast<uint32_t>(GetLe(Volume, Offset, 3));
    Section.HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
    if (Section.Size == MAX_SECTION_SIZE) {
      if (End - Offset < sizeof(EFI_COMMON_SECTION_HEADER2))
        throw Host::Error(Where + ": large section header cut off by the file's end");
      Section.Size = static_cast<uint32_t>(GetLe(Volume, Offset + 4, 4));
      Section.HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
    }
    if (Section.Size < Section.HeaderSize)
      throw Host::Error(Where + ": size " + Hex(Section.Size) + " is smaller than its header");
    if (Section.Size > End - Offset)
      throw Host::Error(Where + ": size " + Hex(Section.Size) + " reaches past the file's end at " +
                        Hex(End));
    Section.Data.assign(Volume.begin() + Offset + Section.HeaderSize,
                        Volume.begin() + Offset + Section.Size);
    Offset += Section.Size;
    Sections.push_back(std::move(Section));
  }
  return Sections;
}

} // namespace

ParsedVolume ReadVolume(std::span<const uint8_t> Bytes) {
  if (Bytes.size() < EFI_FV_HEADER_SIZE_ONE_BLOCK_RUN)
    throw Host::Error("not a firmware volume: " + std::to_string(Bytes.size()) +
                      " bytes, too short for a header");
  if (GetLe(Bytes, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), 4) != EFI_FVH_SIGNATURE)
    throw Host::Error("not a firmware volume: no _FVH signature at offset 0x28");

  ParsedVolume Volume;
  Volume.FileSystemGuid =
      HostText::GuidFromBytes(Bytes.subspan(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid)));
  Volume.FvLength = GetLe(Bytes, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), 8);
  Volume.Attributes =
      static_cast<uint32_t>(GetLe(Bytes, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes), 4));
  Volume.HeaderLength =
      static_cast<uint16_t>(GetLe(Bytes, offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), 2));
  Volume.Revision = Bytes[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision)];
  if (Volume.FvLength > Bytes.size())
    throw Host::Error("volume length " + Hex(Volume.FvLength) + " is larger than the " +
                      Hex(Bytes.size()) + " bytes given");
  if (Volume.HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) ||
      Volume.HeaderLength > Volume.FvLength || Volume.HeaderLength % 2 != 0)
    throw Host::Error("volume header length " + Hex(Volume.HeaderLength) + " is out of range");
  std::span<const uint8_t> Fv = Bytes.first(Volume.FvLength);
  uint16_t Stored =
      static_cast<uint16_t>(GetLe(Fv, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), 2));
  Volume.HeaderChecksumValid = VolumeHeaderChecksum(Fv.first(Volume.HeaderLength)) == Stored;

  for (uint64_t Offset = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);;
       Offset += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    if (Offset + sizeof(EFI_FV_BLOCK_MAP_ENTRY) > Volume.HeaderLength)
      throw Host::Error("volume block map has no terminating entry inside the header");
    EFI_FV_BLOCK_MAP_ENTRY Entry{static_cast<UINT32>(GetLe(Fv, Offset, 4)),
                                 static_cast<UINT32>(GetLe(Fv, Offset + 4, 4))};
    if (Entry.NumBlocks == 0 && Entry.Length == 0)
      break;
    Volume.BlockMap.push_back(Entry);
  }

  uint64_t Offset = Volume.HeaderLength;
  if (uint16_t ExtOffset = static_cast<uint16_t>(
          GetLe(Fv, offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset), 2));
      ExtOffset != 0) {
    if (ExtOffset < Volume.HeaderLength ||
        Fv.size() - ExtOffset < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER))
      throw Host::Error("volume extension header at " + Hex(ExtOffset) + " is out of range");
    uint32_t ExtSize = static_cast<uint32_t>(GetLe(Fv, ExtOffset + 16, 4));
    if (ExtSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) || ExtSize > Fv.size() - ExtOffset)
      throw Host::Error("volume extension header size " + Hex(ExtSize) + " is out of range");
    Volume.FvName = HostText::GuidFromBytes(Fv.subspan(ExtOffset));
    Offset = ExtOffset + ExtSize;
  }

  const uint8_t Erased = Volume.ErasePolarity() ? 0xFF : 0x00;
  for (Offset = AlignUp(Offset, 8);
       Offset < Fv.size() && Fv.size() - Offset >= sizeof(EFI_FFS_FILE_HEADER);
       Offset = AlignUp(Offset, 8)) {
    std::span<const uint8_t> Header = Fv.subspan(Offset, sizeof(EFI_FFS_FILE_HEADER));
    if (std::all_of(Header.begin(), Header.end(), [&](uint8_t Byte) { return Byte == Erased; }))
      break; // free space

    std::string Where = "file at " + Hex(Offset);
    ParsedFile File;
    File.Offset = Offset;
    File.Name = HostText::GuidFromBytes(Header);
    File.Type = Header[offsetof(EFI_FFS_FILE_HEADER, Type)];
    File.Attributes = Header[offsetof(EFI_FFS_FILE_HEADER, Attributes)];
    File.StateByte = Header[offsetof(EFI_FFS_FILE_HEADER, State)];
    uint8_t Bits = Volume.ErasePolarity() ? static_cast<uint8_t>(~File.StateByte) : File.StateByte;
    File.State = Bits == 0 ? 0 : static_cast<uint8_t>(1u << (std::bit_width(Bits) - 1));
    File.HeaderSize = sizeof(EFI_FFS_FILE_HEADER);
    File.Size = static_cast<uint32_t>(GetLe(Header, offsetof(EFI_FFS_FILE_HEADER, Size), 3));
    if (File.Attributes & FFS_ATTRIB_LARGE_FILE) {
      if (Fv.size() - Offset < sizeof(EFI_FFS_FILE_HEADER2))
        throw Host::Error(Where + ": large file header cut off by the volume's end");
      File.HeaderSize = sizeof(EFI_FFS_FILE_HEADER2);
      File.Size = static_cast<uint32_t>(
          GetLe(Fv, Offset + offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize), 4));
    }
    if (File.Size < File.HeaderSize)
      throw Host::Error(Where + ": size " + Hex(File.Size) + " is smaller than its header");
    if (File.Size > Fv.size() - Offset)
      throw Host::Error(Where + ": size " + Hex(File.Size) + " reaches past the volume's end");

    std::span<const uint8_t> Whole = Fv.subspan(Offset, File.Size);
    File.HeaderChecksumValid = HeaderChecksum(Whole.first(File.HeaderSize)) ==
                               Whole[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck)];
    uint8_t FileChecksum = Whole[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1];
    if (File.Attributes & FFS_ATTRIB_CHECKSUM) {
      uint8_t Sum = FileChecksum;
      for (uint8_t Byte : Whole.subspan(File.HeaderSize))
        Sum = static_cast<uint8_t>(Sum + Byte);
      File.DataChecksumValid = Sum == 0;
    } else {
      File.DataChecksumValid = FileChecksum == FFS_FIXED_CHECKSUM;
    }
    // Sections are read from files that hold them, whatever their state.
    if (HasSections(File.Type))
      File.Sections = ReadSections(Fv, Offset + File.HeaderSize, Offset + File.Size);
    Offset += File.Size;
    Volume.Files.push_back(std::move(File));
  }
  return Volume;
}

// Unlisted types give "UNKNOWN" instead of an error; PrintVolume writes the number beside the
// name, so the value is not lost.
std::string FileTypeName(EFI_FV_FILETYPE Type) {
  switch (Type) {
  case EFI_FV_FILETYPE_RAW:
    return "RAW";
  case EFI_FV_FILETYPE_FREEFORM:
    return "FREEFORM";
  case EFI_FV_FILETYPE_SECURITY_CORE:
    return "SECURITY_CORE";
  case EFI_FV_FILETYPE_PEI_CORE:
    return "PEI_CORE";
  case EFI_FV_FILETYPE_DXE_CORE:
    return "DXE_CORE";
  case EFI_FV_FILETYPE_PEIM:
    return "PEIM";
  case EFI_FV_FILETYPE_DRIVER:
    return "DRIVER";
  case EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER:
    return "COMBINED_PEIM_DRIVER";
  case EFI_FV_FILETYPE_APPLICATION:
    return "APPLICATION";
  case EFI_FV_FILETYPE_MM:
    return "MM";
  case EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
    return "FIRMWARE_VOLUME_IMAGE";
  case EFI_FV_FILETYPE_COMBINED_MM_DXE:
    return "COMBINED_MM_DXE";
  case EFI_FV_FILETYPE_MM_CORE:
    return "MM_CORE";
  case EFI_FV_FILETYPE_MM_STANDALONE:
    return "MM_STANDALONE";
  case EFI_FV_FILETYPE_MM_CORE_STANDALONE:
    return "MM_CORE_STANDALONE";
  case EFI_FV_FILETYPE_FFS_PAD:
    return "FFS_PAD";
  default:
    return "UNKNOWN";
  }
}

// Falls back to "UNKNOWN" in the same way as FileTypeName.
std::string SectionTypeName(EFI_SECTION_TYPE Type) {
  switch (Type) {
  case EFI_SECTION_COMPRESSION:
    return "COMPRESSION";
  case EFI_SECTION_GUID_DEFINED:
    return "GUID_DEFINED";
  case EFI_SECTION_DISPOSABLE:
    return "DISPOSABLE";
  case EFI_SECTION_PE32:
    return "PE32";
  case EFI_SECTION_PIC:
    return "PIC";
  case EFI_SECTION_TE:
    return "TE";
  case EFI_SECTION_DXE_DEPEX:
    return "DXE_DEPEX";
  case EFI_SECTION_VERSION:
    return "VERSION";
  case EFI_SECTION_USER_INTERFACE:
    return "USER_INTERFACE";
  case EFI_SECTION_COMPATIBILITY16:
    return "COMPATIBILITY16";
  case EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
    return "FIRMWARE_VOLUME_IMAGE";
  case EFI_SECTION_FREEFORM_SUBTYPE_GUID:
    return "FREEFORM_SUBTYPE_GUID";
  case EFI_SECTION_RAW:
    return "RAW";
  case EFI_SECTION_PEI_DEPEX:
    return "PEI_DEPEX";
  case EFI_SECTION_MM_DEPEX:
    return "MM_DEPEX";
  default:
    return "UNKNOWN";
  }
}

// Expects a single bit, as ReadVolume leaves in ParsedFile::State. A raw combination such as 0x07
// matches no case and gives "INVALID".
std::string FileStateName(EFI_FFS_FILE_STATE State) {
  switch (State) {
  case EFI_FILE_HEADER_CONSTRUCTION:
    return "HEADER_CONSTRUCTION";
  case EFI_FILE_HEADER_VALID:
    return "HEADER_VALID";
  case EFI_FILE_DATA_VALID:
    return "DATA_VALID";
  case EFI_FILE_MARKED_FOR_UPDATE:
    return "MARKED_FOR_UPDATE";
  case EFI_FILE_DELETED:
    return "DELETED";
  case EFI_FILE_HEADER_INVALID:
    return "HEADER_INVALID";
  // No state bit is set: the state byte still has its erased value.
  case 0:
    return "ERASED";
  default:
    return "INVALID";
  }
}

std::string PrintVolume(const ParsedVolume &Volume, const HostText::GuidNames &Names,
                        const ImageDescriber &DescribeImage) {
  std::ostringstream Out;
  std::string FileSystem =
      HostText::SameGuid(Volume.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM2_GUID)   ? "FFS2"
      : HostText::SameGuid(Volume.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM3_GUID) ? "FFS3"
                                                                                  : "unknown";
  Out << "volume length " << Hex(Volume.FvLength) << ", file system "
      << HostText::FormatGuid(Volume.FileSystemGuid) << " (" << FileSystem << "), revision "
      << int(Volume.Revision) << ", attributes " << Hex(Volume.Attributes) << ", erase polarity "
      << (Volume.ErasePolarity() ? 1 : 0) << ", header checksum "
      << (Volume.HeaderChecksumValid ? "valid" : "INVALID") << "\n";
  for (const EFI_FV_BLOCK_MAP_ENTRY &Entry : Volume.BlockMap)
    Out << "  blocks " << Entry.NumBlocks << " x " << Hex(Entry.Length) << "\n";
  if (Volume.FvName)
    Out << "  name " << HostText::FormatGuid(*Volume.FvName) << "\n";

  for (const ParsedFile &File : Volume.Files) {
    std::string Known = HostText::NameOrGuid(File.Name, Names);
    Out << "file " << HostText::FormatGuid(File.Name)
        << (Known != HostText::FormatGuid(File.Name) ? " (" + Known + ")" : "") << " type "
        << FileTypeName(File.Type) << " (" << Hex(File.Type) << ") state "
        << FileStateName(File.State) << " size " << Hex(File.Size) << " at " << Hex(File.Offset)
        << (File.HeaderSize == sizeof(EFI_FFS_FILE_HEADER2) ? " large" : "") << ", header checksum "
        << (File.HeaderChecksumValid ? "valid" : "INVALID") << ", data checksum "
        << (File.DataChecksumValid ? "valid" : "INVALID") << "\n";
    for (const ParsedSection &Section : File.Sections) {
      Out << "  section " << SectionTypeName(Section.Type) << " (" << Hex(Section.Type) << ") size "
          << Hex(Section.Size) << " at " << Hex(Section.Offset);
      if (Section.Type == EFI_SECTION_MM_DEPEX || Section.Type == EFI_SECTION_DXE_DEPEX ||
          Section.Type == EFI_SECTION_PEI_DEPEX) {
        try {
          Out << ": " << DecodeDepex(Section.Data, Names);
        } catch (const Host::Error &Error) {
          Out << ": cannot decode (" << Error.what() << ")";
        }
      } else if (Section.Type == EFI_SECTION_USER_INTERFACE) {
        std::u16string Name;
        for (size_t Index = 0; Index + 1 < Section.Data.size(); Index += 2) {
          const auto Unit =
              static_cast<char16_t>(Section.Data[Index] | Section.Data[Index + 1] << 8);
          if (Unit == 0)
            break;
          Name += Unit;
        }
        // The name is the volume's: escaped, it cannot take over the terminal.
        Out << ": \"" << HostText::Printable(Name) << "\"";
      } else if (IsImageSection(Section.Type)) {
        uint64_t Image = Section.Offset + Section.HeaderSize;
        Out << ", image at " << Hex(Image)
            << (Image % IMAGE_ALIGNMENT == 0 ? " (4 KiB aligned)" : " (unaligned)");
        if (DescribeImage)
          Out << ", " << DescribeImage(Section.Data);
      }
      Out << "\n";
    }
  }
  return Out.str();
}

} // namespace VolumeTools
