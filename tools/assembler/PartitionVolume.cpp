/*
 * Turns a table of files into a firmware volume and lists the contents of an existing one.
 * Building first checks the caller's images against the table, then gives each file its sections
 * and hands the whole description to the volume writer. Building and printing share one set of
 * GUID names, so a listing can show the names the dependency expressions were written with.
 */
#include "PartitionVolume.h"

#include <algorithm>

#include "Depex.h"
#include "ImageWriter.h"
#include "VolumeReader.h"
#include "VolumeWriter.h"

namespace PartitionAssembler {

HostText::GuidNames PartitionGuidNames() {
  HostText::GuidNames Names = {
      {"MM_FVB_PROTOCOL_GUID", HostText::ParseGuid("D326D041-BD31-4C01-B5A8-628BE87F0653")},
      {"MM_FTW_PROTOCOL_GUID", HostText::ParseGuid("3868FC3B-7E45-43A7-906C-4BA47DE1754D")},
  };
  for (const PartitionFile &File : PARTITION_FILES)
    Names.emplace(std::string(File.Name), HostText::ParseGuid(File.FileGuid));
  return Names;
}

std::vector<uint8_t> BuildPartitionVolume(const OwnCodeImages &Images) {
  return BuildPartitionVolume(PARTITION_FILES, Images);
}

std::vector<uint8_t> BuildPartitionVolume(std::span<const PartitionFile> Files,
                                          const OwnCodeImages &Images) {
  // Without this check, an image under a misspelt name would be dropped silently and the volume
  // would hold the bound image instead.
  for (const auto &[Name, Image] : Images) {
    const auto Named = [&](const PartitionFile &File) { return File.Name == Name; };
    if (std::none_of(Files.begin(), Files.end(), Named))
      throw ImageTools::ImageError("the volume has no file " + Name + " for its image");
  }
  // The names come from PARTITION_FILES even when Files is another list, so expressions in Files
  // can use just those names.
  HostText::GuidNames Names = PartitionGuidNames();
  VolumeTools::VolumeSpec Volume;
  Volume.FvName = HostText::ParseGuid(PARTITION_VOLUME_NAME);
  for (const PartitionFile &File : Files) {
    ImageTools::ImageSpec Image;
    Image.Name = std::string(File.Name);
    Image.Te = false;
    VolumeTools::FileSpec Spec;
    Spec.Name = HostText::ParseGuid(File.FileGuid);
    Spec.Type = File.Type;
    // An empty expression gives no dependency section at all, rather than an empty one.
    if (!File.Dependency.empty())
      Spec.Sections.push_back(
          VolumeTools::DepexSection(VolumeTools::EncodeDepex(File.Dependency, Names)));
    const auto Own = Images.find(File.Name);
    Spec.Sections.push_back(VolumeTools::Pe32Section(
        Own != Images.end() ? Own->second : ImageTools::WriteImage(Image)));
    Spec.Sections.push_back(VolumeTools::UserInterfaceSection(File.Name));
    Volume.Files.push_back(std::move(Spec));
  }
  return VolumeTools::WriteVolume(Volume);
}

std::string PrintPartitionVolume(std::span<const uint8_t> Volume) {
  return VolumeTools::PrintVolume(
      VolumeTools::ReadVolume(Volume), PartitionGuidNames(), [](std::span<const uint8_t> Image) {
        return std::string("kind ") + ImageTools::ImageKindName(ImageTools::KindOfImage(Image));
      });
}

} // namespace PartitionAssembler
