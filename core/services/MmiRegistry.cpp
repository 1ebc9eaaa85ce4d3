#include "core/services/MmiRegistry.h"

#include "base/Guid.h"
#include "base/LinkedList.h"
#include "base/ScopeGuard.h"
#include "core/services/Allocator.h"
#include "core/services/CoreServices.h"

namespace Halvard {

constinit LIST_ENTRY MmiTypeList = {&MmiTypeList, &MmiTypeList};
constinit LIST_ENTRY RootHandlerList = {&RootHandlerList, &RootHandlerList};

namespace {

// How many MmiManage calls are running (the root dispatch nests a GUID
// dispatch), and whether an unregistration is waiting for them to end.
constinit UINT32 DispatchDepth = 0;
constinit BOOLEAN RemovalPending = FALSE;

#define HANDLER_RECORDS(Head) LIST_RECORDS(Head, MMI_HANDLER_RECORD, Link)
#define TYPE_RECORDS(Head) LIST_RECORDS(Head, MMI_TYPE_RECORD, AllTypesLink)

// The live type record of a GUID; a type record whose handlers were all
// unregistered during a dispatch is already gone for every caller.
MMI_TYPE_RECORD *FindTypeRecord(const EFI_GUID *HandlerType) {
  for (MMI_TYPE_RECORD &Type : TYPE_RECORDS(&MmiTypeList)) {
    if (Type.Signature == MMI_TYPE_SIGNATURE && CompareGuid(&Type.HandlerType, HandlerType)) {
      return &Type;
    }
  }
  return nullptr;
}

BOOLEAN ListHoldsHandler(LIST_ENTRY *Head, const VOID *Candidate) {
  for (MMI_HANDLER_RECORD &Handler : HANDLER_RECORDS(Head)) {
    if (&Handler == Candidate) {
      return Handler.Signature == MMI_HANDLER_SIGNATURE;
    }
  }
  return FALSE;
}

// A DispatchHandle is only dereferenced once it is found among the live
// records, so a stale or foreign handle is refused without being read.
MMI_HANDLER_RECORD *FindLiveHandler(EFI_HANDLE DispatchHandle) {
  if (ListHoldsHandler(&RootHandlerList, DispatchHandle)) {
    return static_cast<MMI_HANDLER_RECORD *>(DispatchHandle);
  }
  for (MMI_TYPE_RECORD &Type : TYPE_RECORDS(&MmiTypeList)) {
    if (ListHoldsHandler(&Type.Handlers, DispatchHandle)) {
      return static_cast<MMI_HANDLER_RECORD *>(DispatchHandle);
    }
  }
  return nullptr;
}

BOOLEAN HasLiveHandlers(MMI_TYPE_RECORD *Type) {
  for (MMI_HANDLER_RECORD &Handler : HANDLER_RECORDS(&Type->Handlers)) {
    if (Handler.Signature == MMI_HANDLER_SIGNATURE) {
      return TRUE;
    }
  }
  return FALSE;
}

void ReleaseRemovedHandlers(LIST_ENTRY *Head) {
  for (MMI_HANDLER_RECORD &Handler : LIST_RECORDS_SAFE(Head, MMI_HANDLER_RECORD, Link)) {
    if (Handler.Signature != MMI_HANDLER_SIGNATURE) {
      RemoveEntryList(&Handler.Link);
      FreePool(&Handler);
    }
  }
}

// Runs when the outermost dispatch returns: nothing walks the lists any more.
void ReleaseRemovedRecords() {
  RemovalPending = FALSE;
  ReleaseRemovedHandlers(&RootHandlerList);
  for (MMI_TYPE_RECORD &Type : LIST_RECORDS_SAFE(&MmiTypeList, MMI_TYPE_RECORD, AllTypesLink)) {
    ReleaseRemovedHandlers(&Type.Handlers);
    if (IsListEmpty(&Type.Handlers)) {
      Type.Signature = 0;
      RemoveEntryList(&Type.AllTypesLink);
      FreePool(&Type);
    }
  }
}

} // namespace

EFI_STATUS MmiHandlerRegister(EFI_MM_HANDLER_ENTRY_POINT Handler, const EFI_GUID *HandlerType,
                              EFI_HANDLE *DispatchHandle) {
  if (Handler == nullptr || DispatchHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto Record = static_cast<MMI_HANDLER_RECORD *>(AllocateZeroPool(sizeof(MMI_HANDLER_RECORD)));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Record->Signature = MMI_HANDLER_SIGNATURE;
  Record->Handler = Handler;

  LIST_ENTRY *Head = &RootHandlerList;
  if (HandlerType != nullptr) {
    MMI_TYPE_RECORD *Type = FindTypeRecord(HandlerType);
    if (Type == nullptr) {
      Type = static_cast<MMI_TYPE_RECORD *>(AllocatePool(sizeof(MMI_TYPE_RECORD)));
      if (Type == nullptr) {
        FreePool(Record);
        return EFI_OUT_OF_RESOURCES;
      }
      Type->Signature = MMI_TYPE_SIGNATURE;
      CopyGuid(&Type->HandlerType, HandlerType);
      InitializeListHead(&Type->Handlers);
      InsertTailList(&MmiTypeList, &Type->AllTypesLink);
    }
    Record->TypeRecord = Type;
    Head = &Type->Handlers;
  }
  InsertTailList(Head, &Record->Link);
  *DispatchHandle = Record;
  return EFI_SUCCESS;
}

EFI_STATUS MmiHandlerUnRegister(EFI_HANDLE DispatchHandle) {
  MMI_HANDLER_RECORD *Record = FindLiveHandler(DispatchHandle);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Record->Signature = 0;
  MMI_TYPE_RECORD *Type = Record->TypeRecord;

  if (DispatchDepth != 0) {
    // A running walk may stand on this record or its type record: keep both
    // linked until the outermost dispatch returns.
    RemovalPending = TRUE;
    if (Type != nullptr && !HasLiveHandlers(Type)) {
      Type->Signature = 0;
    }
    return EFI_SUCCESS;
  }

  RemoveEntryList(&Record->Link);
  FreePool(Record);
  if (Type != nullptr && IsListEmpty(&Type->Handlers)) {
    Type->Signature = 0;
    RemoveEntryList(&Type->AllTypesLink);
    FreePool(Type);
  }
  return EFI_SUCCESS;
}

EFI_STATUS MmiManage(const EFI_GUID *HandlerType, const VOID *Context, VOID *CommBuffer,
                     UINTN *CommBufferSize) {
  LIST_ENTRY *Head = &RootHandlerList;
  if (HandlerType != nullptr) {
    MMI_TYPE_RECORD *Type = FindTypeRecord(HandlerType);
    if (Type == nullptr) {
      return EFI_NOT_FOUND;
    }
    Head = &Type->Handlers;
  }

  DispatchDepth++;
  auto Leave = ScopeExit([] {
    DispatchDepth--;
    if (DispatchDepth == 0 && RemovalPending) {
      ReleaseRemovedRecords();
    }
  });

  EFI_STATUS Status = EFI_NOT_FOUND;
  BOOLEAN Success = FALSE;
  // The plain walk reads the next link after the handler returned, so records
  // registered by a handler run too; unregistered ones stay linked (skipped)
  // until the outermost dispatch ends, so the current link is always valid.
  for (MMI_HANDLER_RECORD &Record : HANDLER_RECORDS(Head)) {
    if (Record.Signature != MMI_HANDLER_SIGNATURE) {
      continue;
    }
    Status = Record.Handler(&Record, Context, CommBuffer, CommBufferSize);
    if (Status == EFI_SUCCESS) {
      if (HandlerType != nullptr) {
        return EFI_SUCCESS;
      }
      Success = TRUE;
    } else if (Status == EFI_WARN_INTERRUPT_SOURCE_QUIESCED) {
      Success = TRUE;
    } else if (Status == EFI_INTERRUPT_PENDING && HandlerType != nullptr) {
      return EFI_INTERRUPT_PENDING;
    }
  }
  return Success ? EFI_SUCCESS : Status;
}

void InitializeMmiRegistry() {
  InitializeListHead(&MmiTypeList);
  InitializeListHead(&RootHandlerList);
  DispatchDepth = 0;
  RemovalPending = FALSE;
}

} // namespace Halvard
