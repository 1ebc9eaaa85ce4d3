// The core state record: what the core keeps about itself for the request
// entry (its MMRAM ranges, its request entry, a communicate buffer handed over
// through the record) and where its drivers' firmware volume lies. Only the
// core writes it; the hand-over fields are filled by whoever hands a buffer
// over, so the request entry range-checks them before use.
#pragma once

#include "EfiStatus.h"
#include "Hob.h"

namespace Halvard {

inline constexpr UINT64 MM_CORE_STATE_SIGNATURE = 0x63696D6Du; // "mmic"
static_assert(MM_CORE_STATE_SIGNATURE == FourCharacterSignature("mmic"));

struct MM_CORE_STATE {
  UINT64 Signature;
  UINT64 RangeCount;
  UINT64 Ranges;
  UINT64 EntryPoint;
  UINT8 EntryRegistered;
  UINT8 InRequest;
  UINT8 Reserved1[6];
  UINT64 SystemTable;
  UINT64 CommunicationBuffer;
  UINT64 CommunicationSize;
  UINT64 CommunicationStatus;
  UINT8 Reserved2[24];
  UINT64 FirmwareVolumeBase;
};
static_assert(sizeof(MM_CORE_STATE) == 104);
static_assert(offsetof(MM_CORE_STATE, Signature) == 0x00);
static_assert(offsetof(MM_CORE_STATE, RangeCount) == 0x08);
static_assert(offsetof(MM_CORE_STATE, Ranges) == 0x10);
static_assert(offsetof(MM_CORE_STATE, EntryPoint) == 0x18);
static_assert(offsetof(MM_CORE_STATE, EntryRegistered) == 0x20);
static_assert(offsetof(MM_CORE_STATE, InRequest) == 0x21);
static_assert(offsetof(MM_CORE_STATE, SystemTable) == 0x28);
static_assert(offsetof(MM_CORE_STATE, CommunicationBuffer) == 0x30);
static_assert(offsetof(MM_CORE_STATE, CommunicationSize) == 0x38);
static_assert(offsetof(MM_CORE_STATE, CommunicationStatus) == 0x40);
static_assert(offsetof(MM_CORE_STATE, Reserved2) == 0x48);
static_assert(offsetof(MM_CORE_STATE, FirmwareVolumeBase) == 0x60);

// The core's record; NULL until start-up has created it or taken the one a
// CORE_DATA_HOB_GUID HOB names.
extern MM_CORE_STATE *gMmCoreState;

// The highest address a handed-over communicate buffer may reach. Start-up
// sets it to 0xFFFFFFFF.
extern UINT64 MaxBufferAddress;

// Creates the core's record in a page of its own: cleared, signed, no request
// in progress, the entry not yet registered, and RangeCount/Ranges a pool copy
// of the descriptors in Block (BlockSize bytes of MMRAM ranges HOB data).
// gMmCoreState is set whenever the page could be allocated; the ranges are
// then left empty (0, 0) when they do not fit in BlockSize or their copy
// cannot be allocated.
//   EFI_SUCCESS
//   EFI_OUT_OF_RESOURCES   no page (gMmCoreState unchanged) or no pool for the ranges
//   EFI_INVALID_PARAMETER  Block is NULL or its count of descriptors does not fit in BlockSize
[[nodiscard]] EFI_STATUS CreateCoreState(const EFI_MMRAM_HOB_DESCRIPTOR_BLOCK *Block,
                                         UINTN BlockSize);

// Back to the start state: no record, MaxBufferAddress 0.
void InitializeCoreState();

} // namespace Halvard
