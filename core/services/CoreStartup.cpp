#include "core/services/CoreStartup.h"

#include "Hob.h"
#include "MmConfiguration.h"
#include "base/BaseMemory.h"
#include "base/ByteView.h"
#include "base/CheckedMath.h"
#include "core/dispatch/Dispatcher.h"
#include "core/dispatch/SectionExtraction.h"
#include "core/services/Allocator.h"
#include "core/services/CoreMmiHandlers.h"
#include "core/services/CoreRequestEntry.h"
#include "core/services/CoreServices.h"
#include "core/services/CoreState.h"
#include "core/services/HobPrimitives.h"

namespace Halvard {

namespace {

// The core state record a CORE_DATA_HOB_GUID HOB hands over: FALSE when there
// is no such HOB or its data cannot hold the record's address.
[[nodiscard]] BOOLEAN HandedOverCoreState(VOID *HobList, MM_CORE_STATE **State) {
  ByteView Data;
  UINT64 Address = 0;
  if (EFI_ERROR(FindGuidHobData(OwnHobList(HobList), &CORE_DATA_HOB_GUID, &Data)) ||
      EFI_ERROR(Data.Read64(0, &Address))) {
    return FALSE;
  }
  *State = PointerAt<MM_CORE_STATE>(Address);
  return TRUE;
}

// The MMRAM ranges as a handed-over core state record names them, or as the
// MMRAM ranges HOB lists them.
void GiveMemoryToAllocator(VOID *HobList) {
  InitializeMemoryServices();
  MM_CORE_STATE *State = nullptr;
  ByteView Ranges;
  if (HandedOverCoreState(HobList, &State)) {
    AddMmramRangesToAllocator(PointerAt<EFI_MMRAM_DESCRIPTOR>(State->Ranges),
                              static_cast<UINTN>(State->RangeCount));
  } else if (!EFI_ERROR(FindGuidHobData(OwnHobList(HobList), &MMRAM_RANGES_HOB_GUID, &Ranges)) &&
             Ranges.Length() >= sizeof(EFI_MMRAM_HOB_DESCRIPTOR_BLOCK)) {
    auto *Block = reinterpret_cast<const EFI_MMRAM_HOB_DESCRIPTOR_BLOCK *>(Ranges.Bytes());
    // Never more descriptors than the HOB carries.
    const UINTN Room = (Ranges.Length() - offsetof(EFI_MMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor)) /
                       sizeof(EFI_MMRAM_DESCRIPTOR);
    const UINTN Count =
        Block->NumberOfMmReservedRegions < Room ? Block->NumberOfMmReservedRegions : Room;
    AddMmramRangesToAllocator(Block->Descriptor, Count);
  }
  gMmst = &gMmCoreMmst;
}

// Where the HOB list may still grow once the allocator has the free heap: up
// to the first page boundary after the list, because the allocator takes the
// free heap in whole pages from there on and keeps its bookkeeping in them.
UINT64 HobListRoomEnd(VOID *HobList) {
  const auto *Handoff = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(HobList);
  const UINT64 PageEnd = AlignUp64(Handoff->EfiFreeMemoryBottom, EFI_PAGE_SIZE);
  return PageEnd < Handoff->EfiFreeMemoryTop ? PageEnd : Handoff->EfiFreeMemoryTop;
}

void CreateSectionExtractionHob(UINT64 RoomEnd) {
  VOID *Guids = AllocatePool(SECTION_EXTRACTION_HANDLER_ROOM * sizeof(EFI_GUID));
  VOID *Decoders = AllocatePool(SECTION_EXTRACTION_HANDLER_ROOM * sizeof(VOID *));
  VOID *Informers = AllocatePool(SECTION_EXTRACTION_HANDLER_ROOM * sizeof(VOID *));
  auto FreeAll = [&] {
    VOID *Allocated[] = {Guids, Decoders, Informers};
    for (VOID *Buffer : Allocated) {
      if (Buffer != nullptr) {
        FreePool(Buffer);
      }
    }
  };
  if (Guids == nullptr || Decoders == nullptr || Informers == nullptr) {
    FreeAll();
    return;
  }
  // The HOB and the end-of-list HOB after it must stay out of the pages the
  // allocator now owns.
  const auto *Handoff = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(gHobList);
  const UINT64 Needed =
      sizeof(EFI_HOB_GUID_TYPE) + sizeof(SECTION_EXTRACTION_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);
  if (Handoff->EfiEndOfHobList > RoomEnd || RoomEnd - Handoff->EfiEndOfHobList < Needed) {
    FreeAll();
    return;
  }
  auto *Table = static_cast<SECTION_EXTRACTION_TABLE *>(
      CreateGuidHob(&SECTION_EXTRACTION_HOB_GUID, sizeof(SECTION_EXTRACTION_TABLE)));
  if (Table == nullptr) {
    FreeAll();
    return;
  }
  Table->HandlerCount = 0;
  Table->HandlerGuids = static_cast<EFI_GUID *>(Guids);
  Table->DecodeHandlers = static_cast<EXTRACT_GUIDED_SECTION_DECODE_HANDLER *>(Decoders);
  Table->InfoHandlers = static_cast<EXTRACT_GUIDED_SECTION_GET_INFO_HANDLER *>(Informers);
}

void SetUpCoreState(VOID *HobList) {
  ByteView Ranges;
  const ByteView List = OwnHobList(HobList);
  if (!HandedOverCoreState(HobList, &gMmCoreState) &&
      !EFI_ERROR(FindGuidHobData(List, &MMRAM_RANGES_HOB_GUID, &Ranges))) {
    // Unreported, as every start-up allocation: a record without ranges still serves.
    (void)CreateCoreState(reinterpret_cast<const EFI_MMRAM_HOB_DESCRIPTOR_BLOCK *>(Ranges.Bytes()),
                          Ranges.Length());
  }
  if (gMmCoreState == nullptr) {
    return;
  }
  gMmCoreState->FirmwareVolumeBase = 0;
  UINTN Offset = 0;
  EFI_HOB_FIRMWARE_VOLUME Fv;
  if (!EFI_ERROR(FindHob(List, 0, EFI_HOB_TYPE_FV, sizeof(Fv), &Offset)) &&
      !EFI_ERROR(List.Read(Offset, &Fv))) {
    gMmCoreState->FirmwareVolumeBase = Fv.BaseAddress;
  }
  gMmCoreState->SystemTable = AddressOf(&gMmCoreMmst);
  gMmCoreState->EntryPoint = AddressOf(reinterpret_cast<VOID *>(&CoreRequestEntry));
}

// Drivers find their HOBs in a pool copy of the list as it stands now.
void PublishHobList(VOID *HobList) {
  const ByteView List = OwnHobList(HobList);
  UINTN End = 0;
  if (EFI_ERROR(FindHob(List, 0, EFI_HOB_TYPE_END_OF_HOB_LIST, 0, &End))) {
    return;
  }
  const UINTN Size = End + sizeof(EFI_HOB_GENERIC_HEADER);
  VOID *Copy = AllocatePool(Size);
  if (Copy == nullptr) {
    return;
  }
  CopyMem(Copy, HobList, Size);
  // Unreported: without it the drivers find no HOB list and say so.
  (void)MmInstallConfigurationTable(&gMmCoreMmst, &EFI_HOB_LIST_GUID, Copy, Size);
}

} // namespace

void CoreStartup(VOID *HobList) {
  InitializeProtocolDatabase();
  InitializeMmiRegistry();
  InitializeConfigurationTables();
  InitializeCoreState();
  InitializeCoreMmiHandlers();
  InitializeDispatcher();
  gHobList = HobList;

  const UINT64 RoomEnd = HobListRoomEnd(HobList);
  GiveMemoryToAllocator(HobList);
  CreateSectionExtractionHob(RoomEnd);
  MaxBufferAddress = 0xFFFFFFFFu;
  SetUpCoreState(HobList);
  PublishHobList(HobList);

  VOID *Registration = nullptr;
  // Unreported: without it no CPU driver learns the core entry.
  (void)gMmst->MmRegisterProtocolNotify(&EFI_MM_CONFIGURATION_PROTOCOL_GUID, OnMmConfiguration,
                                        &Registration);

  if (gMmCoreState != nullptr && gMmCoreState->FirmwareVolumeBase != 0) {
    // Ignored: the drivers listed before a failure still run.
    (void)ScanFirmwareVolume(
        PointerAt<EFI_FIRMWARE_VOLUME_HEADER>(gMmCoreState->FirmwareVolumeBase));
    if (RequestDispatch && !DispatcherRunning) {
      RunDispatcher();
    }
  }

  RegisterCoreMmiHandlers();
}

} // namespace Halvard
