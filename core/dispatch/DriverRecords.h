// What the dispatcher keeps about the volumes it scanned and the drivers it
// found in them. Records come from pool and are never freed.
#pragma once

#include "EfiStatus.h"
#include "ListEntry.h"
#include "PiFirmwareVolume.h"

namespace Halvard {

inline constexpr UINT32 KNOWN_FV_SIGNATURE = 0x776F6E6B;  // "know"
inline constexpr UINT32 MM_DRIVER_SIGNATURE = 0x76726473; // "sdrv"
static_assert(KNOWN_FV_SIGNATURE == FourCharacterSignature("know"));
static_assert(MM_DRIVER_SIGNATURE == FourCharacterSignature("sdrv"));

struct KNOWN_FV_RECORD {
  UINT32 Signature;
  LIST_ENTRY Link;
  EFI_FIRMWARE_VOLUME_HEADER *FwVolHeader;
};
static_assert(sizeof(KNOWN_FV_RECORD) == 16);

struct MM_DRIVER_RECORD {
  UINT32 Signature;
  LIST_ENTRY Link;
  LIST_ENTRY ScheduledLink;
  EFI_FIRMWARE_VOLUME_HEADER *FirmwareVolume;
  EFI_GUID FileName;
  VOID *Pe32Data;
  UINT32 Pe32Size;
  VOID *Depex;
  UINT32 DepexSize;
  UINT8 Before;
  UINT8 After;
  EFI_GUID BeforeAfterGuid;
  UINT8 Dependent;
  UINT8 Scheduled;
  UINT8 Initialized;
  VOID *ImageHandle;
  UINT64 EntryPoint;
  UINT64 ImageBuffer;
  UINT32 NumberOfPages;
  // Bytes of the two sections after their headers: the image and the
  // expression are never read past them.
  UINT32 Pe32DataLength;
  UINT32 DepexDataLength;
};

// Lists of the dispatcher, and its two flags.
extern LIST_ENTRY KnownFvList;
extern LIST_ENTRY DiscoveredList;
extern LIST_ENTRY ScheduledQueue;
extern BOOLEAN RequestDispatch;
extern BOOLEAN DispatcherRunning;

} // namespace Halvard
