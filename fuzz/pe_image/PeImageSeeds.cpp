// Seeds of the loader: the partition's own kinds of image as the image tool
// writes them, PE32 and TE, with and without a CodeView record, with a .data
// section larger in memory than in the file, linked away from where it loads.
#include "ImageWriter.h"
#include "fuzz/firmware_volume/VolumeDrivers.h"
#include "fuzz/support/Seeds.h"

SeedSet PeImageSeeds() {
  auto Image = [](bool Te, bool CodeView, uint32_t DataVirtualSize) {
    ImageTools::ImageSpec Spec;
    Spec.Name = VolumeDriverNames[0];
    Spec.Te = Te;
    Spec.CodeView = CodeView;
    Spec.DataVirtualSize = DataVirtualSize;
    return ImageTools::WriteImage(Spec);
  };
  return {
      {"pe32", Image(false, false, 0)},
      {"te", Image(true, false, 0)},
      {"pe32-codeview", Image(false, true, 0x1800)},
      {"te-codeview", Image(true, true, 0)},
  };
}
