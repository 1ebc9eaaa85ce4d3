// Loading a scheduled driver's image from its PE32 section into pages of its
// own: copied, relocated and given its page permissions.
#pragma once

#include "core/dispatch/DriverRecords.h"

namespace Halvard {

// On success the record's EntryPoint, ImageBuffer and NumberOfPages describe
// the loaded image. On failure the pages are freed again and the loader's
// status is returned.
[[nodiscard]] EFI_STATUS LoadDriverImage(MM_DRIVER_RECORD *Driver);

} // namespace Halvard
