/*
 * Turns a list of partition files into the bytes of a firmware volume. Each file gets a dependency
 * section if it has an expression, then an image made from its name, then a user-interface
 * section. The files keep the order of the list. Names in expressions are resolved through one map
 * of protocol and file GUIDs.
 */
#include "PartitionVolume.h"

#include "Depex.h"
#include "ImageWriter.h"
#include "VolumeWriter.h"

namespace PartitionAssembler {

VolumeTools::GuidNames PartitionGuidNames() {
  VolumeTools::GuidNames Names = {
      {"MM_FVB_PROTOCOL_GUID", VolumeTools::ParseGuid("D326D041-BD31-4C01-B5A8-628BE87F0653")},
      {"MM_FTW_PROTOCOL_GUID", VolumeTools::ParseGuid("3868FC3B-7E45-43A7-906C-4BA47DE1754D")},
  };
  for (const PartitionFile &File : PARTITION_FILES)
    Names.emplace(std::string(File.Name), VolumeTools::ParseGuid(File.FileGuid));
  return Names;
}

std::vector<uint8_t> BuildPartitionVolume() {
  return BuildPartitionVolume(PARTITION_FILES);
}

std::vector<uint8_t> BuildPartitionVolume(std::span<const PartitionFile> Files) {
  // Built from the full table, not from Files, so a reordered or shorter list resolves the same
  // names.
  VolumeTools::GuidNames Names = PartitionGuidNames();
  VolumeTools::VolumeSpec Volume;
  Volume.FvName = VolumeTools::ParseGuid(PARTITION_VOLUME_NAME);
  for (const PartitionFile &File : Files) {
    ImageTools::ImageSpec Image;
    Image.Name = std::string(File.Name);
    Image.Te = false;
    VolumeTools::FileSpec Spec;
    Spec.Name = VolumeTools::ParseGuid(File.FileGuid);
    Spec.Type = File.Type;
    // An empty expression means no section at all: Halvard's file begins with its PE32 section.
    if (!File.Dependency.empty())
      Spec.Sections.push_back(
          VolumeTools::DepexSection(VolumeTools::EncodeDepex(File.Dependency, Names)));
    Spec.Sections.push_back(VolumeTools::Pe32Section(ImageTools::WriteImage(Image)));
    Spec.Sections.push_back(VolumeTools::UserInterfaceSection(File.Name));
    Volume.Files.push_back(std::move(Spec));
  }
  return VolumeTools::WriteVolume(Volume);
}

} // namespace PartitionAssembler
