// The variable service's state: the limits it is built with, the service
// state record, the search cursor, and the store list every search walks.
//
// Start-up allocates the state record and the stores and sets the pointers
// here; until then they are NULL and the store list is empty. Only the
// variable service writes any of it, on the partition's one thread. The
// normal world's runtime caches are registered into RuntimeCache: the service
// writes them and reads nothing from them but the Size of their headers.
#pragma once

#include "EfiStatus.h"
#include "FirmwareVolumeBlock.h"
#include "PiFirmwareVolume.h"
#include "RpmbStore.h"
#include "VariableRecord.h"
#include "VariableStoreHeader.h"
#include "variable/store/format/VariableStoreFormat.h"
#include "variable/store/format/VariableStoreSearch.h"

namespace Ostrel {

// The store format's names, as the service reads its own stores through them.
using StoreFormat::ClassifyStore;
using StoreFormat::EndOfRecords;
using StoreFormat::LastRecordOffset;
using StoreFormat::ReadRecord;
using StoreFormat::RecordHeaderSize;
using StoreFormat::STORE_STATUS_INVALID;
using StoreFormat::STORE_STATUS_RAW;
using StoreFormat::STORE_STATUS_VALID;
using StoreFormat::StoreArea;
using StoreFormat::StoredRecordSize;
using StoreFormat::StoreRecords;
using StoreFormat::VARIABLE_RECORD;
using StoreFormat::VARIABLE_STORE_AREA;
using StoreFormat::VARIABLE_STORE_HOB;
using StoreFormat::VARIABLE_STORE_NV_CACHE;
using StoreFormat::VARIABLE_STORE_SLOT;
using StoreFormat::VARIABLE_STORE_SLOT_COUNT;
using StoreFormat::VARIABLE_STORE_STATUS;
using StoreFormat::VARIABLE_STORE_VOLATILE;

// Size limits of header, name and data together.
inline constexpr UINT32 MAX_VARIABLE_SIZE = 0x2000;
inline constexpr UINT32 MAX_AUTH_VARIABLE_SIZE = 0x2800;
inline constexpr UINT32 MAX_HARDWARE_ERROR_VARIABLE_SIZE = 0x8000;
// NV bytes reserved for hardware error records: none, so none is ever stored.
inline constexpr UINT32 HARDWARE_ERROR_VARIABLE_STORAGE_SIZE = 0;

inline constexpr UINT32 VOLATILE_STORE_SIZE = 0x4000;
// The largest of the three ordinary limits: the scratch area behind the
// volatile store, where each new record is assembled before it is written.
inline constexpr UINT32 SCRATCH_SIZE = MAX_AUTH_VARIABLE_SIZE;
static_assert(SCRATCH_SIZE >= MAX_VARIABLE_SIZE);

// Who is asking: the normal world, or another MM driver through the MM
// variable protocol (whose requests pass the read-only and write-protect
// results of the property checks).
inline constexpr UINT32 VARIABLE_REQUEST_SOURCE_TRUSTED = 2;
inline constexpr UINT32 VARIABLE_REQUEST_SOURCE_UNTRUSTED = 3;

// One of the normal world's copies of a store, with the range still to copy.
struct RUNTIME_CACHE {
  UINT32 PendingOffset;
  UINT32 PendingLength;
  VAR_STORE_HEADER *Store; // normal-world memory; NULL until registered
  // Bytes of the normal world's copy: the Size its header held when it was
  // registered, checked to lie in the normal-world buffer. No copy passes it,
  // whatever the header says later.
  UINT32 Capacity;
};

// The flags the normal world shares with the service, and its three copies.
struct RUNTIME_CACHE_CONTEXT {
  BOOLEAN *ReadLock;
  BOOLEAN *PendingUpdate;
  BOOLEAN *HobFlushComplete;
  RUNTIME_CACHE HobCache;
  RUNTIME_CACHE NvCache;
  RUNTIME_CACHE VolatileCache;
};

struct VARIABLE_SERVICE_STATE {
  EFI_PHYSICAL_ADDRESS HobStoreBase; // 0 when there is none, or after the flush
  EFI_PHYSICAL_ADDRESS VolatileStoreBase;
  // Where NV writes go: the NV cache until the write service is ready, then
  // the store inside the live NV region. Searches always read the NV cache.
  EFI_PHYSICAL_ADDRESS NvStoreBase;
  RUNTIME_CACHE_CONTEXT RuntimeCache;
  UINT32 ReentrantCount; // SetVariable calls in progress; changed atomically
  BOOLEAN AuthFormat;    // records use the authenticated header
  BOOLEAN AuthSupport;   // the authentication layer is initialised
  UINT32 VolatileLastOffset;
  UINT32 NvLastOffset;
  UINT32 CommonSpace;
  UINT32 CommonUserSpace;
  UINT32 CommonRuntimeSpace;
  UINT32 CommonTotalSize;
  UINT32 CommonUserTotalSize;
  UINT32 HwErrTotalSize;
  UINT32 MaxVariableSize;
  UINT32 MaxAuthVariableSize;
  UINT32 VolatileVariableLimit;
  UINT32 ScratchSize;
  CHAR8 *PlatformLangCodes;
  CHAR8 *LangCodes;
  CHAR8 *PlatformLang;
  CHAR8 Lang[4];
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *FvbInstance; // NULL until the write service is ready
  // Bytes of the HOB store copy at HobStoreBase: its walks never pass them,
  // whatever Size its header claims.
  UINT32 HobStoreSize;
  // Bytes of the saved code lists and of the PlatformLang buffer: a list
  // need not hold a terminator, so no read of one passes its size.
  UINT32 PlatformLangCodesSize;
  UINT32 LangCodesSize;
  UINT32 PlatformLangSize;
};

// The two stores the service writes: the NV store (through its FVB) and the
// volatile store (in partition memory).
enum class VARIABLE_STORE_KIND : UINT8 {
  NON_VOLATILE,
  VOLATILE,
};

// The result of a search and the cursor of a walk, inside one store.
// The service writes its stores through WriteVariableStore and the NV
// cache, never through these pointers.
struct VARIABLE_POSITION {
  const UINT8 *Current;      // the record found, or NULL
  const UINT8 *InTransition; // a 0x3E record of the same variable before Current, or NULL
  const UINT8 *End;          // end of the store's record area
  const UINT8 *Start;        // the store's first record
  BOOLEAN Volatile;          // the volatile store
};

// The store a position lies in.
inline VARIABLE_STORE_KIND StoreKindOf(const VARIABLE_POSITION &Position) {
  return Position.Volatile ? VARIABLE_STORE_KIND::VOLATILE : VARIABLE_STORE_KIND::NON_VOLATILE;
}

// The service state; NULL before start-up.
extern VARIABLE_SERVICE_STATE *gVariableState;
// The NV copy made at start-up (NV_REGION_SIZE bytes): its volume header is
// the cached FV header, its store part the NV cache that searches read.
extern EFI_FIRMWARE_VOLUME_HEADER *gNvFvHeaderCache;
extern VAR_STORE_HEADER *gNvVariableCache;
// The NV region's address, the RPMB FVB's mirror of it: the live NV store
// lies HeaderLength bytes in. 0 until start-up found the FVB.
extern EFI_PHYSICAL_ADDRESS gNvBase;
// Why there is no service state: the status every request is refused with
// while gVariableState is NULL (start-up could not set up the stores, or has
// not run).
extern EFI_STATUS gUnavailableStatus;
// Set when the normal world leaves boot services; never cleared.
extern BOOLEAN gAtRuntime;
extern UINT32 gRequestSource;

// Where the last GetNextVariableName answer lay, so that the next request
// naming it goes on from there. Whatever writes a store or moves one, or
// changes what a search sees, forgets it first.
extern StoreFormat::ENUMERATION_CURSOR gEnumerationCursor;
void ForgetEnumerationCursor();

// The record area of a slot's store. FALSE when the slot is empty.
[[nodiscard]] bool StoreSlotArea(UINT32 Slot, VARIABLE_STORE_AREA *Area);

// Every slot's record area, an empty one for an empty slot.
StoreFormat::VARIABLE_STORE_LIST StoreList();

// The Size in the header of a slot's store, never more than the bytes the
// store really has; 0 for an empty slot.
UINT32 SlotStoreSize(UINT32 Slot);

// The writable address of Position, a byte of one of the slots' stores (or
// the end of one) that the store format's reader handed back read-only; NULL
// for any other address. The service's stores are its own memory.
UINT8 *InOwnStore(const UINT8 *Position);

// The record area of the NV store at NvStoreBase (the one writes go to).
VARIABLE_STORE_AREA NvStoreArea();

// Bytes from the NV cache's start to the end of the NV copy: the most any NV
// store may hold, here and in the live region.
UINTN NvStoreCapacity();

// The scratch area: ScratchSize bytes behind the volatile store.
UINT8 *ScratchArea();

inline UINT32 RecordHeaderSize() {
  return RecordHeaderSize(gVariableState->AuthFormat);
}

} // namespace Ostrel
