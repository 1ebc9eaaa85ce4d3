// The image's state. Plain zero-initialised data: the image runs no
// constructors.

#include "ftw/FtwImage.h"

namespace Ferrow {

constinit EFI_MM_SYSTEM_TABLE *gMmst = nullptr;
constinit VOID *gHobList = nullptr;
constinit FTW_DRIVER_DATA *gFtwDevice = nullptr;
constinit UINT8 EndOfDxeSeen = 0;

} // namespace Ferrow
