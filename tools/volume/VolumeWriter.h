// Firmware volumes as the partition's core reads them: a "_FVH" header with
// revision 2, a valid 16-bit checksum, one run of equal blocks, the FFS2 file
// system (FFS3 when a file needs the large header), an optional extension
// header naming the volume, the files 8-byte aligned, and erased bytes up to
// the volume's end. PE32 and TE images start on 4 KiB boundaries of the
// volume: pad files move a file forward until its first image does.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "FfsWriter.h"

namespace VolumeTools {

struct VolumeSpec {
  std::vector<FileSpec> Files;
  std::optional<EFI_GUID> FvName; // written as an extension header when set
  uint32_t BlockSize = 0x1000;
  uint64_t Size = 0; // 0: the smallest whole number of blocks that holds the files
  bool ErasePolarity = true;
};

// The attributes every volume gets besides the erase polarity: readable,
// writable, memory mapped, 4 KiB aligned.
inline constexpr EFI_FVB_ATTRIBUTES_2 VOLUME_ATTRIBUTES =
    EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS |
    EFI_FVB2_WRITE_DISABLED_CAP | EFI_FVB2_WRITE_ENABLED_CAP | EFI_FVB2_WRITE_STATUS |
    EFI_FVB2_LOCK_CAP | EFI_FVB2_LOCK_STATUS | EFI_FVB2_STICKY_WRITE | EFI_FVB2_MEMORY_MAPPED |
    EFI_FVB2_READ_LOCK_CAP | EFI_FVB2_READ_LOCK_STATUS | EFI_FVB2_WRITE_LOCK_CAP |
    EFI_FVB2_WRITE_LOCK_STATUS | EFI_FVB2_ALIGNMENT_4K;

// Throws Host::Error when the files do not fit Size or a block size is not a
// power of two of at least 8 bytes.
std::vector<uint8_t> WriteVolume(const VolumeSpec &Volume);

// The 16-bit word that makes the header's words sum to zero (Checksum counted as 0).
uint16_t VolumeHeaderChecksum(std::span<const uint8_t> Header);

} // namespace VolumeTools
