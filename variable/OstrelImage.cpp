/*
 * Holds the single definitions of two pointers shared across the image.
 */
#include "variable/OstrelImage.h"

namespace Ostrel {

EFI_MM_SYSTEM_TABLE *gMmst = nullptr;
VOID *gHobList = nullptr;

} // namespace Ostrel
