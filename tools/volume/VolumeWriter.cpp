#include "VolumeWriter.h"

#include <algorithm>
#include <string>

#include "Bytes.h"
#include "HostError.h"

namespace VolumeTools {

namespace {

// Where File goes at or after Offset so that its first image is aligned, and
// the file as laid out there.
struct Placement {
  // Either the requested offset or at least 24 bytes past it, so that a pad file fits in between.
  uint64_t Offset;
  EncodedFile File;
};

Placement Place(const FileSpec &File, uint64_t Offset, bool ErasePolarity) {
  for (bool Large : {false, true}) {
    EncodedFile Natural = EncodeFile(File, ErasePolarity, std::nullopt, Large);
    if (Natural.Images.empty())
      return {Offset, std::move(Natural)};
    // Natural.Images[0] is a multiple of 8, so the aligned start is too.
    uint64_t Start = AlignUp(Offset + Natural.Images[0], IMAGE_ALIGNMENT) - Natural.Images[0];
    while (Start != Offset && Start - Offset < sizeof(EFI_FFS_FILE_HEADER))
      Start += IMAGE_ALIGNMENT; // a gap too small for a pad file
    EncodedFile Placed = EncodeFile(File, ErasePolarity, Start,
                                    Large || Natural.HeaderSize > sizeof(EFI_FFS_FILE_HEADER));
    // Later images may pad the file past the small header's limit, moving
    // the first image; lay it out again with the large header then.
    if (Placed.Images[0] == Natural.Images[0])
      return {Start, std::move(Placed)};
  }
  throw Host::Error("internal: cannot align the images of a file");
}

} // namespace

// Skips the stored checksum word, so the same function serves to fill the field and to verify it.
// A sum of 0x1234 gives 0xEDCC; a sum of 0 gives 0x10000, which the cast turns into 0.
uint16_t VolumeHeaderChecksum(std::span<const uint8_t> Header) {
  uint16_t Sum = 0;
  for (size_t Offset = 0; Offset + 1 < Header.size(); Offset += 2)
    if (Offset != offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum))
      Sum = static_cast<uint16_t>(Sum + GetLe(Header, Offset, 2));
  return static_cast<uint16_t>(0x10000 - Sum);
}

std::vector<uint8_t> WriteVolume(const VolumeSpec &Volume) {
  if (Volume.BlockSize < 8 || (Volume.BlockSize & (Volume.BlockSize - 1)) != 0)
    throw Host::Error("block size " + std::to_string(Volume.BlockSize) +
                      " is not a power of two of at least 8");
  const uint8_t Erased = Volume.ErasePolarity ? 0xFF : 0x00;

  uint64_t HeaderLength = EFI_FV_HEADER_SIZE_ONE_BLOCK_RUN;
  uint64_t Offset = HeaderLength;
  if (Volume.FvName)
    Offset += sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER);

  std::vector<uint8_t> Content; // everything from offset 0, the header filled in last
  Content.resize(Offset, 0);
  bool LargeFiles = false;
  for (const FileSpec &File : Volume.Files) {
    Offset = AlignUp(Offset, 8);
    Content.resize(Offset, Erased);
    Placement Placed = Place(File, Offset, Volume.ErasePolarity);
    if (Placed.Offset != Offset) {
      std::vector<uint8_t> Pad = EncodePadFile(Placed.Offset - Offset, Volume.ErasePolarity);
      Content.insert(Content.end(), Pad.begin(), Pad.end());
    }
    LargeFiles |= Placed.File.HeaderSize == sizeof(EFI_FFS_FILE_HEADER2);
    Content.insert(Content.end(), Placed.File.Bytes.begin(), Placed.File.Bytes.end());
    Offset = Content.size();
  }

  uint64_t Size = Volume.Size != 0
                      ? Volume.Size
                      : AlignUp(std::max<uint64_t>(Content.size(), 1), Volume.BlockSize);
  if (Size % Volume.BlockSize != 0)
    throw Host::Error("volume size " + std::to_string(Size) +
                      " is not a multiple of the block size " + std::to_string(Volume.BlockSize));
  if (Content.size() > Size)
    throw Host::Error("the files need " + std::to_string(Content.size()) +
                      " bytes; the volume holds " + std::to_string(Size));
  if (Size / Volume.BlockSize > UINT32_MAX)
    throw Host::Error("volume of " + std::to_string(Size) + " bytes has too many blocks");
  Content.resize(Size, Erased);

  const EFI_GUID &FileSystem =
      LargeFiles ? EFI_FIRMWARE_FILE_SYSTEM3_GUID : EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  std::copy_n(reinterpret_cast<const uint8_t *>(&FileSystem), sizeof(EFI_GUID),
              Content.begin() + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid));
  PutLe(Content, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), Size, 8);
  PutLe(Content, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), EFI_FVH_SIGNATURE, 4);
  PutLe(Content, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes),
        VOLUME_ATTRIBUTES | (Volume.ErasePolarity ? EFI_FVB2_ERASE_POLARITY : 0), 4);
  PutLe(Content, offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), HeaderLength, 2);
  PutLe(Content, offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset),
        Volume.FvName ? HeaderLength : 0, 2);
  Content[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision)] = EFI_FVH_REVISION;
  PutLe(Content, offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap), Size / Volume.BlockSize, 4);
  PutLe(Content, offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) + 4, Volume.BlockSize, 4);
  // The terminating block-map entry stays zero.
  PutLe(Content, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum),
        VolumeHeaderChecksum(std::span(Content).first(HeaderLength)), 2);

  if (Volume.FvName) {
    std::copy_n(reinterpret_cast<const uint8_t *>(&*Volume.FvName), sizeof(EFI_GUID),
                Content.begin() + HeaderLength);
    PutLe(Content, HeaderLength + offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize),
          sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER), 4);
  }
  return Content;
}

} // namespace VolumeTools
