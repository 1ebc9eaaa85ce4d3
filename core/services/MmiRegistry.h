// The MMI handler registry: which handler functions run for a root MMI and
// for each handler-type GUID, in registration order. Only the registry writes
// these records; a DispatchHandle is the address of a handler record, so the
// services check that a handle is one of the registry's live records before
// they touch it.
//
// Dispatch stays valid while handlers unregister themselves or each other
// (or register more): while any dispatch runs, an unregistered record only
// loses its signature and is skipped; it is unlinked and freed, together with
// a type record left without handlers, when the outermost dispatch returns.
#pragma once

#include "EfiGuid.h"
#include "ListEntry.h"
#include "MmSystemTable.h"

namespace Halvard {

inline constexpr UINT32 MMI_TYPE_SIGNATURE = 0x65696D6Du;    // "mmie"
inline constexpr UINT32 MMI_HANDLER_SIGNATURE = 0x68696D6Du; // "mmih"
static_assert(MMI_TYPE_SIGNATURE == FourCharacterSignature("mmie"));
static_assert(MMI_HANDLER_SIGNATURE == FourCharacterSignature("mmih"));

// One per handler-type GUID that has handlers.
struct MMI_TYPE_RECORD {
  UINT32 Signature;
  LIST_ENTRY AllTypesLink; // in MmiTypeList
  EFI_GUID HandlerType;
  LIST_ENTRY Handlers; // MMI_HANDLER_RECORD.Link, in registration order
};
static_assert(offsetof(MMI_TYPE_RECORD, Signature) == 0);
static_assert(offsetof(MMI_TYPE_RECORD, AllTypesLink) == 4);
static_assert(offsetof(MMI_TYPE_RECORD, HandlerType) == 12);
static_assert(offsetof(MMI_TYPE_RECORD, Handlers) == 28);
static_assert(sizeof(MMI_TYPE_RECORD) == 36);

// One per registration; its address is the DispatchHandle.
struct MMI_HANDLER_RECORD {
  UINT32 Signature; // 0 once unregistered
  LIST_ENTRY Link;  // in TypeRecord->Handlers, or in RootHandlerList
  EFI_MM_HANDLER_ENTRY_POINT Handler;
  MMI_TYPE_RECORD *TypeRecord; // NULL for a root handler
};
static_assert(offsetof(MMI_HANDLER_RECORD, Signature) == 0);
static_assert(offsetof(MMI_HANDLER_RECORD, Link) == 4);
static_assert(offsetof(MMI_HANDLER_RECORD, Handler) == 12);
static_assert(offsetof(MMI_HANDLER_RECORD, TypeRecord) == 16);
static_assert(sizeof(MMI_HANDLER_RECORD) == 20);

// All type records in creation order, and the root handlers in registration
// order. While a dispatch runs they may also hold records already
// unregistered (signature 0), which every walk skips.
extern LIST_ENTRY MmiTypeList;
extern LIST_ENTRY RootHandlerList;

} // namespace Halvard
