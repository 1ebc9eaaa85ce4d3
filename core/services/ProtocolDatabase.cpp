/*
 * Keeps the handles, the protocols installed on them and the registrations waiting for new
 * installs. An interface record sits on two lists at once, its handle's and its protocol entry's,
 * and the entry also holds the registrations. Installing links the record and then calls the
 * registered functions, which may call back into these services. Searches either stamp handles
 * with a request number or step a registration's Position along the entry's interface list.
 * Handles and registrations given by callers are matched by address against linked records before
 * they are read.
 */
#include "core/services/ProtocolDatabase.h"

#include "base/Guid.h"
#include "base/LinkedList.h"
#include "base/ScopeGuard.h"
#include "core/services/Allocator.h"
#include "core/services/CoreServices.h"

namespace Halvard {

constinit LIST_ENTRY HandleList = {&HandleList, &HandleList};
constinit LIST_ENTRY ProtocolDatabase = {&ProtocolDatabase, &ProtocolDatabase};
// Raised before each search, so the first one runs as number 1. A new handle comes from zeroed
// memory with mark 0 and is therefore not mistaken for one already returned.
constinit UINT32 LocateRequestCount = 0;

namespace {

// How many notification walks are running (a notification may install
// again), and whether a registration cancelled meanwhile waits to be freed.
constinit UINT32 NotifyWalkDepth = 0;
constinit BOOLEAN CancelPending = FALSE;

#define HANDLE_RECORDS(Head) LIST_RECORDS(Head, HANDLE_RECORD, AllHandlesLink)
#define ENTRY_RECORDS(Head) LIST_RECORDS(Head, PROTOCOL_ENTRY_RECORD, AllEntriesLink)
#define NOTIFY_RECORDS(Head) LIST_RECORDS(Head, PROTOCOL_NOTIFY_RECORD, Link)

// NULL means that the protocol has been neither installed nor registered for since start-up,
// because an entry stays linked once created.
PROTOCOL_ENTRY_RECORD *FindProtocolEntry(const EFI_GUID *Protocol) {
  for (PROTOCOL_ENTRY_RECORD &Entry : ENTRY_RECORDS(&ProtocolDatabase)) {
    if (CompareGuid(&Entry.ProtocolId, Protocol)) {
      return &Entry;
    }
  }
  return nullptr;
}

[[nodiscard]] EFI_STATUS FindOrCreateProtocolEntry(const EFI_GUID *Protocol,
                                                   PROTOCOL_ENTRY_RECORD **Found) {
  PROTOCOL_ENTRY_RECORD *Entry = FindProtocolEntry(Protocol);
  if (Entry == nullptr) {
    Entry = static_cast<PROTOCOL_ENTRY_RECORD *>(AllocatePool(sizeof(PROTOCOL_ENTRY_RECORD)));
    if (Entry == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    // The pool memory is not cleared, so the signature, the GUID and both list heads are set
    // before the entry is linked where a search can find it.
    Entry->Signature = PROTOCOL_ENTRY_SIGNATURE;
    CopyGuid(&Entry->ProtocolId, Protocol);
    InitializeListHead(&Entry->Interfaces);
    InitializeListHead(&Entry->Notifies);
    InsertTailList(&ProtocolDatabase, &Entry->AllEntriesLink);
  }
  *Found = Entry;
  return EFI_SUCCESS;
}

// A handle is valid while it is linked in HandleList (and so signed "hndl").
HANDLE_RECORD *FindHandle(EFI_HANDLE Handle) {
  // Only addresses are compared until one matches, so a stale or made-up handle gives NULL without
  // being dereferenced.
  for (HANDLE_RECORD &Record : HANDLE_RECORDS(&HandleList)) {
    if (&Record == Handle) {
      return Record.Signature == HANDLE_SIGNATURE ? &Record : nullptr;
    }
  }
  return nullptr;
}

// A live (not cancelled) registration of Entry, or of any protocol when
// Entry is NULL.
PROTOCOL_NOTIFY_RECORD *FindRegistration(PROTOCOL_ENTRY_RECORD *Entry, const VOID *Registration) {
  for (PROTOCOL_ENTRY_RECORD &Candidate : ENTRY_RECORDS(&ProtocolDatabase)) {
    if (Entry != nullptr && &Candidate != Entry) {
      continue;
    }
    for (PROTOCOL_NOTIFY_RECORD &Notify : NOTIFY_RECORDS(&Candidate.Notifies)) {
      // Registration is compared as a bare address. A match whose signature is already 0 was
      // cancelled during a walk and counts as not found.
      if (&Notify == Registration) {
        return Notify.Signature == PROTOCOL_NOTIFY_SIGNATURE ? &Notify : nullptr;
      }
    }
  }
  return nullptr;
}

PROTOCOL_INTERFACE_RECORD *InterfaceAt(LIST_ENTRY *ByProtocolLink) {
  return RECORD_OF(ByProtocolLink, PROTOCOL_INTERFACE_RECORD, ByProtocolLink);
}

// The interface after a registration's Position, or NULL when it has seen
// them all.
PROTOCOL_INTERFACE_RECORD *NextUnreported(PROTOCOL_NOTIFY_RECORD *Notify) {
  // Position may be the list head itself, meaning that nothing has been seen yet. Its forward link
  // is then the first interface, so that case needs no special handling.
  LIST_ENTRY *Next = Notify->Position->ForwardLink;
  if (Next == &Notify->ProtocolEntry->Interfaces) {
    return nullptr;
  }
  return InterfaceAt(Next);
}

// One step of a by-protocol search: the next interface after *Cursor whose
// handle this request has not returned yet. The caller incremented
// LocateRequestCount when the request began.
PROTOCOL_INTERFACE_RECORD *NextByProtocol(PROTOCOL_ENTRY_RECORD *Entry, LIST_ENTRY **Cursor) {
  // The search starts behind the cursor, which is the list head on the first call. Marks are not
  // cleared between requests: if the count goes from 7 to 8, a handle marked 7 is eligible again,
  // and marking it 8 keeps this request from returning it twice.
  for (LIST_ENTRY *Link = (*Cursor)->ForwardLink; Link != &Entry->Interfaces;
       Link = Link->ForwardLink) {
    PROTOCOL_INTERFACE_RECORD *Record = InterfaceAt(Link);
    *Cursor = Link;
    if (Record->Handle->LocateMark == LocateRequestCount) {
      continue;
    }
    Record->Handle->LocateMark = LocateRequestCount;
    return Record;
  }
  *Cursor = &Entry->Interfaces;
  return nullptr;
}

// Called only at walk depth 0. Records are freed while the list is being read, hence the safe form
// of the walk, which does not need the freed record to go on.
void ReleaseCancelledRegistrations() {
  CancelPending = FALSE;
  for (PROTOCOL_ENTRY_RECORD &Entry : ENTRY_RECORDS(&ProtocolDatabase)) {
    for (PROTOCOL_NOTIFY_RECORD &Notify :
         LIST_RECORDS_SAFE(&Entry.Notifies, PROTOCOL_NOTIFY_RECORD, Link)) {
      if (Notify.Signature != PROTOCOL_NOTIFY_SIGNATURE) {
        RemoveEntryList(&Notify.Link);
        FreePool(&Notify);
      }
    }
  }
}

// Calls every registration of Entry in order. A registration cancelled
// during the walk stays linked, skipped, until the outermost walk ends, so
// the link the walk stands on is never freed under it.
void RunNotifications(PROTOCOL_ENTRY_RECORD *Entry, VOID *Interface, HANDLE_RECORD *Handle) {
  // A depth rather than a flag, because a called function may install another protocol and start a
  // walk inside this one. The inner walk ends at depth 1 and frees nothing; the outer one reaches
  // 0 and does the release.
  NotifyWalkDepth++;
  for (PROTOCOL_NOTIFY_RECORD &Notify : NOTIFY_RECORDS(&Entry->Notifies)) {
    if (Notify.Signature == PROTOCOL_NOTIFY_SIGNATURE) {
      (void)Notify.Function(&Entry->ProtocolId, Interface, Handle); // it answers nobody
    }
  }
  NotifyWalkDepth--;
  if (NotifyWalkDepth == 0 && CancelPending) {
    ReleaseCancelledRegistrations();
  }
}

} // namespace

EFI_STATUS MmInstallProtocolInterface(EFI_HANDLE *UserHandle, EFI_GUID *Protocol,
                                      EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  if (UserHandle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE Requested = *UserHandle;
  if (Requested != nullptr) {
    VOID *Existing = nullptr;
    // Success means that the handle already carries this protocol, and a second instance is
    // refused. A handle that is not in the list also fails this lookup and goes on, to be refused
    // by FindHandle below.
    if (MmHandleProtocol(Requested, Protocol, &Existing) == EFI_SUCCESS) {
      return EFI_INVALID_PARAMETER;
    }
  }

  PROTOCOL_ENTRY_RECORD *Entry = nullptr;
  RETURN_IF_ERROR(FindOrCreateProtocolEntry(Protocol, &Entry));
  auto Record =
      static_cast<PROTOCOL_INTERFACE_RECORD *>(AllocateZeroPool(sizeof(PROTOCOL_INTERFACE_RECORD)));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Frees the interface record on the early returns below. It is cancelled once the handle is
  // known, since nothing after that point can fail.
  auto FreeInterface = ScopeExit([Record] { FreePool(Record); });

  HANDLE_RECORD *Handle = nullptr;
  if (Requested == nullptr) {
    Handle = static_cast<HANDLE_RECORD *>(AllocateZeroPool(sizeof(HANDLE_RECORD)));
    if (Handle == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Handle->Signature = HANDLE_SIGNATURE;
    InitializeListHead(&Handle->Protocols);
    // The interface record was allocated first, so a new handle is linked only when the install is
    // certain to complete and no handle is left without a protocol.
    InsertTailList(&HandleList, &Handle->AllHandlesLink);
  } else {
    Handle = FindHandle(Requested);
    if (Handle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  FreeInterface.Cancel();

  Record->Signature = PROTOCOL_INTERFACE_SIGNATURE;
  Record->Handle = Handle;
  Record->ProtocolEntry = Entry;
  Record->Interface = Interface;
  InsertHeadList(&Handle->Protocols, &Record->HandleLink);
  // Adding at the tail keeps the interfaces in install order. Registrations depend on this: a new
  // interface always lands behind their Position and so counts as unreported.
  InsertTailList(&Entry->Interfaces, &Record->ByProtocolLink);

  // Runs after both links are made, so a called function can already find the interface through
  // the lookup services.
  RunNotifications(Entry, Interface, Handle);
  *UserHandle = Handle;
  return EFI_SUCCESS;
}

// Removes one interface, and the handle too once its last interface is gone. The handle value is
// invalid from then on, while the protocol entry stays for its registrations and later installs.
EFI_STATUS MmUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HANDLE_RECORD *Owner = FindHandle(Handle);
  if (Owner == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PROTOCOL_ENTRY_RECORD *Entry = FindProtocolEntry(Protocol);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  PROTOCOL_INTERFACE_RECORD *Found = nullptr;
  for (PROTOCOL_INTERFACE_RECORD &Record :
       LIST_RECORDS(&Owner->Protocols, PROTOCOL_INTERFACE_RECORD, HandleLink)) {
    // The interface pointer must match as well as the protocol, so a caller naming a different
    // interface gets EFI_NOT_FOUND and nothing changes.
    if (Record.ProtocolEntry == Entry && Record.Interface == Interface) {
      Found = &Record;
      break;
    }
  }
  if (Found == nullptr) {
    return EFI_NOT_FOUND;
  }

  // A registration that already reported this interface must not be left
  // pointing into freed memory.
  for (PROTOCOL_NOTIFY_RECORD &Notify : NOTIFY_RECORDS(&Entry->Notifies)) {
    // Stepping back keeps the next report right. With interfaces A, B, C and Position on B,
    // removing B moves Position to A, and the next one reported is still C. If B was the first,
    // Position becomes the list head.
    if (Notify.Position == &Found->ByProtocolLink) {
      Notify.Position = Found->ByProtocolLink.BackLink;
    }
  }
  RemoveEntryList(&Found->HandleLink);
  RemoveEntryList(&Found->ByProtocolLink);
  Found->Signature = 0;
  FreePool(Found);

  if (IsListEmpty(&Owner->Protocols)) {
    Owner->Signature = 0;
    RemoveEntryList(&Owner->AllHandlesLink);
    FreePool(Owner);
  }
  return EFI_SUCCESS;
}

// An unknown handle gives EFI_INVALID_PARAMETER, while a valid handle without the protocol gives
// EFI_UNSUPPORTED. Once the arguments pass, the output is cleared first, so it is NULL after
// either failure.
EFI_STATUS MmHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  HANDLE_RECORD *Owner = FindHandle(Handle);
  if (Owner == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (PROTOCOL_INTERFACE_RECORD &Record :
       LIST_RECORDS(&Owner->Protocols, PROTOCOL_INTERFACE_RECORD, HandleLink)) {
    if (CompareGuid(&Record.ProtocolEntry->ProtocolId, Protocol)) {
      *Interface = Record.Interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS MmRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_MM_NOTIFY_FN Function,
                                    VOID **Registration) {
  if (Protocol == nullptr || Registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // A NULL Function asks for cancellation, and *Registration is then an input. The plain find is
  // used here, so cancelling does not create an entry for an unknown protocol.
  if (Function == nullptr) {
    PROTOCOL_ENTRY_RECORD *Entry = FindProtocolEntry(Protocol);
    if (Entry == nullptr) {
      return EFI_NOT_FOUND;
    }
    PROTOCOL_NOTIFY_RECORD *Notify = FindRegistration(Entry, *Registration);
    if (Notify == nullptr) {
      return EFI_NOT_FOUND;
    }
    // Clearing the signature ends the registration at once for searches and notifications, even
    // when the record itself must stay linked until the running walk is over.
    Notify->Signature = 0;
    if (NotifyWalkDepth != 0) {
      CancelPending = TRUE;
    } else {
      RemoveEntryList(&Notify->Link);
      FreePool(Notify);
    }
    return EFI_SUCCESS;
  }

  PROTOCOL_ENTRY_RECORD *Entry = nullptr;
  RETURN_IF_ERROR(FindOrCreateProtocolEntry(Protocol, &Entry));
  // Registering the same function again for a protocol returns the existing registration with its
  // Position untouched, so the function is called once per install.
  for (PROTOCOL_NOTIFY_RECORD &Notify : NOTIFY_RECORDS(&Entry->Notifies)) {
    if (Notify.Signature == PROTOCOL_NOTIFY_SIGNATURE && Notify.Function == Function) {
      *Registration = &Notify;
      return EFI_SUCCESS;
    }
  }
  auto Notify = static_cast<PROTOCOL_NOTIFY_RECORD *>(AllocatePool(sizeof(PROTOCOL_NOTIFY_RECORD)));
  if (Notify == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Notify->Signature = PROTOCOL_NOTIFY_SIGNATURE;
  Notify->ProtocolEntry = Entry;
  Notify->Function = Function;
  // The last interface installed so far (or the head): earlier ones are not
  // reported through this registration.
  Notify->Position = Entry->Interfaces.BackLink;
  // The tail keeps calls in registration order. A registration made from inside a walk over this
  // entry is therefore still reached by that walk.
  InsertTailList(&Entry->Notifies, &Notify->Link);
  *Registration = Notify;
  return EFI_SUCCESS;
}

// Works in two stages: the switch checks the arguments that the search type uses, then the
// matching handles are counted and stored. *BufferSize is both the room offered and, when anything
// matches, the size needed; with no match it is left alone.
EFI_STATUS MmLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                          UINTN *BufferSize, EFI_HANDLE *Buffer) {
  if (BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN CallerSize = *BufferSize;
  if (CallerSize != 0 && Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  PROTOCOL_NOTIFY_RECORD *Notify = nullptr;
  PROTOCOL_ENTRY_RECORD *Entry = nullptr;
  switch (SearchType) {
  case AllHandles:
    break;
  case ByRegisterNotify:
    if (SearchKey == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Notify = FindRegistration(nullptr, SearchKey);
    if (Notify == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    break;
  case ByProtocol:
    if (Protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Entry = FindProtocolEntry(Protocol);
    if (Entry == nullptr) {
      return EFI_NOT_FOUND;
    }
    break;
  default:
    return EFI_INVALID_PARAMETER;
  }

  // A fresh number makes the marks of earlier requests stale, including those of a call that ended
  // in EFI_BUFFER_TOO_SMALL, so a retry finds the same handles again.
  LocateRequestCount++;
  UINTN Needed = 0;
  // Every handle counts; it is written only while it fits the caller's size.
  auto Report = [&](HANDLE_RECORD *Handle) {
    // The first test keeps the subtraction from wrapping when the size is below one handle. With
    // 4-byte handles, three matches and CallerSize 8, two are stored, Needed ends at 12 and the
    // call returns EFI_BUFFER_TOO_SMALL.
    if (CallerSize >= sizeof(EFI_HANDLE) && Needed <= CallerSize - sizeof(EFI_HANDLE)) {
      Buffer[Needed / sizeof(EFI_HANDLE)] = Handle;
    }
    Needed += sizeof(EFI_HANDLE);
  };

  PROTOCOL_INTERFACE_RECORD *Reported = nullptr;
  if (SearchType == AllHandles) {
    for (HANDLE_RECORD &Handle : HANDLE_RECORDS(&HandleList)) {
      Report(&Handle);
    }
  } else if (SearchType == ByRegisterNotify) {
    // A registration yields at most one handle per call, so callers repeat the call until
    // EFI_NOT_FOUND to drain it.
    Reported = NextUnreported(Notify);
    if (Reported != nullptr) {
      Report(Reported->Handle);
    }
  } else {
    LIST_ENTRY *Cursor = &Entry->Interfaces;
    while (PROTOCOL_INTERFACE_RECORD *Record = NextByProtocol(Entry, &Cursor)) {
      Report(Record->Handle);
    }
  }

  if (Needed == 0) {
    return EFI_NOT_FOUND;
  }
  *BufferSize = Needed;
  if (CallerSize < Needed) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // Position moves only after the handle was really delivered. A call made just to learn the size
  // leaves it in place, and the next call reports the same interface.
  if (Reported != nullptr) {
    Notify->Position = &Reported->ByProtocolLink;
  }
  return EFI_SUCCESS;
}

// Without a Registration this returns the first installed interface of Protocol. With one, the
// registration alone decides: Protocol must still be non-NULL but is not compared, and each
// success moves Position on, so repeated calls step through the new interfaces.
EFI_STATUS MmLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (Interface == nullptr || Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  LocateRequestCount++;

  if (Registration == nullptr) {
    PROTOCOL_ENTRY_RECORD *Entry = FindProtocolEntry(Protocol);
    if (Entry == nullptr) {
      return EFI_NOT_FOUND;
    }
    LIST_ENTRY *Cursor = &Entry->Interfaces;
    PROTOCOL_INTERFACE_RECORD *Record = NextByProtocol(Entry, &Cursor);
    if (Record == nullptr) {
      return EFI_NOT_FOUND;
    }
    *Interface = Record->Interface;
    return EFI_SUCCESS;
  }

  PROTOCOL_NOTIFY_RECORD *Notify = FindRegistration(nullptr, Registration);
  if (Notify == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PROTOCOL_INTERFACE_RECORD *Record = NextUnreported(Notify);
  if (Record == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Interface = Record->Interface;
  Notify->Position = &Record->ByProtocolLink;
  return EFI_SUCCESS;
}

BOOLEAN IsProtocolInstalled(const EFI_GUID *Protocol) {
  EFI_GUID Copy;
  // MmLocateProtocol takes a non-const GUID, so it is given a local copy instead of the caller's
  // constant.
  CopyGuid(&Copy, Protocol);
  VOID *Interface = nullptr;
  return MmLocateProtocol(&Copy, nullptr, &Interface) == EFI_SUCCESS ? TRUE : FALSE;
}

// Resets the list heads and counters without freeing a record, so everything previously linked
// becomes unreachable through these services. It belongs before the first install or registration.
void InitializeProtocolDatabase() {
  InitializeListHead(&HandleList);
  InitializeListHead(&ProtocolDatabase);
  LocateRequestCount = 0;
  NotifyWalkDepth = 0;
  CancelPending = FALSE;
}

} // namespace Halvard
