// A firmware volume kept inside a file of type FIRMWARE_VOLUME_IMAGE: decoded
// by a GUID-defined section handler of the section extraction table and then
// scanned for drivers like the volume that holds it. No handler is registered
// in this system, so every such file is passed on.
#pragma once

#include "EfiStatus.h"
#include "PiFirmwareVolume.h"

namespace Halvard {

// What became of one volume-image file.
enum NESTED_VOLUME_OUTCOME : UINT8 {
  // No handler for its first section, or the handler cannot size the output:
  // the scan stops looking at such files and goes on with the drivers.
  NestedVolumePassedOn,
  // The inner volume was scanned; it lives in its output pages from now on.
  NestedVolumeScanned,
  // Allocating, decoding, walking the decoded sections or scanning the inner
  // volume failed (Status); the pages taken are free again.
  NestedVolumeFailed,
};

struct NESTED_VOLUME_RESULT {
  NESTED_VOLUME_OUTCOME Outcome;
  EFI_STATUS Status; // EFI_SUCCESS unless Outcome is NestedVolumeFailed
};

// File is a file of type EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE found by the
// volume walk. Failures: EFI_OUT_OF_RESOURCES (no pages for the scratch area
// or the output), the decode's status, EFI_VOLUME_CORRUPTED (a decoded
// section smaller than its header or reaching past the output, or an inner
// volume larger than its section), EFI_NOT_FOUND (no volume section in the
// output), or the inner scan's status.
[[nodiscard]] NESTED_VOLUME_RESULT ScanNestedVolume(EFI_FFS_FILE_HEADER *File);

} // namespace Halvard
