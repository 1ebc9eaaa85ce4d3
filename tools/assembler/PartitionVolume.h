// The partition's firmware volume: the core and the four drivers, their file
// names and the dependency expressions that fix the drivers' start order.
//
// Volume order is Halvard, Quillon, Ostrel, Ferrow, Pellin. The drivers are
// listed against their start order on purpose: the order comes from the
// expressions and the protocol database alone, never from the volume.
//   Quillon  TRUE
//   Pellin   TRUE                       installs MM_FVB_PROTOCOL_GUID
//   Ferrow   PUSH MM_FVB_PROTOCOL_GUID  installs MM_FTW_PROTOCOL_GUID
//   Ostrel   PUSH MM_FTW_PROTOCOL_GUID
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "GuidText.h"
#include "PiFirmwareVolume.h"

namespace PartitionAssembler {

struct PartitionFile {
  std::string_view Name;     // image name and user-interface name
  std::string_view FileGuid; // the file's Name
  EFI_FV_FILETYPE Type;
  std::string_view Dependency; // empty for the core, which is not dispatched
};

// The one table of the partition's files.
inline constexpr std::array<PartitionFile, 5> PARTITION_FILES = {{
    {"Halvard", "5B7A1C3E-9D24-4F6B-8E51-2C0A7F3D9B61", EFI_FV_FILETYPE_SECURITY_CORE, ""},
    {"Quillon", "8E3F4A21-6C7D-4B09-A2E5-91D0C8B7F35A", EFI_FV_FILETYPE_MM_STANDALONE, "TRUE"},
    {"Ostrel", "7A6F0B39-E15C-4D82-8C4E-B9231F6D0A78", EFI_FV_FILETYPE_MM_STANDALONE,
     "PUSH MM_FTW_PROTOCOL_GUID"},
    {"Ferrow", "C41E8D57-2B6A-4F93-9D08-5A7F1E3C6B24", EFI_FV_FILETYPE_MM_STANDALONE,
     "PUSH MM_FVB_PROTOCOL_GUID"},
    {"Pellin", "2D9C6B13-F48E-4A7C-B3D1-7E05A9C2864F", EFI_FV_FILETYPE_MM_STANDALONE, "TRUE"},
}};

// The volume's own name, in its extension header.
inline constexpr std::string_view PARTITION_VOLUME_NAME = "3F8B2D64-A71C-4E59-9B36-0C5E8D1A7F42";

// The GUIDs the expressions and the printer know by name: the two protocols
// and the five files.
HostText::GuidNames PartitionGuidNames();

// PE32 images with their own code, by the name of their file, in place of
// the bound images the volume holds otherwise.
using OwnCodeImages = std::map<std::string, std::vector<uint8_t>, std::less<>>;

// The whole volume, images included.
std::vector<uint8_t> BuildPartitionVolume(const OwnCodeImages &Images = {});

// The same files in another order (for the tests that show the order plays
// no part in how the drivers start).
std::vector<uint8_t> BuildPartitionVolume(std::span<const PartitionFile> Files,
                                          const OwnCodeImages &Images = {});

// partition-image print: the listing of a volume, with the kind of each
// image (own code or bound) on its section's line.
std::string PrintPartitionVolume(std::span<const uint8_t> Volume);

} // namespace PartitionAssembler
