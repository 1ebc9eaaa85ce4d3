// A machine that cannot run Thumb code: images with their own code are
// refused by the image binding, and only bound images start.
#include "platform/partition/ImageCode.h"

namespace PartitionProgram {

bool RunsImageCode() {
  return false;
}

MM_IMAGE_ENTRY_POINT ImageCodeEntry(EFI_PHYSICAL_ADDRESS) {
  return nullptr;
}

} // namespace PartitionProgram
