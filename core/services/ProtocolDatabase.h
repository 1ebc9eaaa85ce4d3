// The handle and protocol database: interfaces published on handles under
// protocol GUIDs, the notifications that wait for them, and the searches
// drivers use to find each other. Only the database writes these records.
// Handles and registrations are addresses of its records; the services
// accept one only after finding it among the live records, so a stale or
// foreign value is refused without being read.
//
// Notifications run inside the installation. A notification may install,
// locate or uninstall protocols and cancel registrations, its own included:
// a registration cancelled during a notification walk only loses its
// signature and is skipped; it is unlinked and freed when the outermost walk
// ends.
#pragma once

#include "EfiGuid.h"
#include "ListEntry.h"
#include "MmSystemTable.h"

namespace Halvard {

inline constexpr UINT32 HANDLE_SIGNATURE = 0x6C646E68u;             // "hndl"
inline constexpr UINT32 PROTOCOL_ENTRY_SIGNATURE = 0x65747270u;     // "prte"
inline constexpr UINT32 PROTOCOL_INTERFACE_SIGNATURE = 0x63666970u; // "pifc"
inline constexpr UINT32 PROTOCOL_NOTIFY_SIGNATURE = 0x6E747270u;    // "prtn"

static_assert(HANDLE_SIGNATURE == FourCharacterSignature("hndl"));
static_assert(PROTOCOL_ENTRY_SIGNATURE == FourCharacterSignature("prte"));
static_assert(PROTOCOL_INTERFACE_SIGNATURE == FourCharacterSignature("pifc"));
static_assert(PROTOCOL_NOTIFY_SIGNATURE == FourCharacterSignature("prtn"));

// An EFI_HANDLE is the address of one.
struct HANDLE_RECORD {
  UINT32 Signature;          // 0 once freed
  LIST_ENTRY AllHandlesLink; // in HandleList
  LIST_ENTRY Protocols;      // PROTOCOL_INTERFACE_RECORD.HandleLink, newest first
  UINT32 LocateMark;         // LocateRequestCount of the last search that returned it
};
static_assert(offsetof(HANDLE_RECORD, AllHandlesLink) == 4);
static_assert(offsetof(HANDLE_RECORD, Protocols) == 12);
static_assert(offsetof(HANDLE_RECORD, LocateMark) == 20);
static_assert(sizeof(HANDLE_RECORD) == 24);

// One per protocol GUID ever installed, searched with creation or notified.
// Never freed.
struct PROTOCOL_ENTRY_RECORD {
  UINT32 Signature;
  LIST_ENTRY AllEntriesLink; // in ProtocolDatabase
  EFI_GUID ProtocolId;
  LIST_ENTRY Interfaces; // PROTOCOL_INTERFACE_RECORD.ByProtocolLink, oldest first
  LIST_ENTRY Notifies;   // PROTOCOL_NOTIFY_RECORD.Link, in registration order
};
static_assert(offsetof(PROTOCOL_ENTRY_RECORD, AllEntriesLink) == 4);
static_assert(offsetof(PROTOCOL_ENTRY_RECORD, ProtocolId) == 12);
static_assert(offsetof(PROTOCOL_ENTRY_RECORD, Interfaces) == 28);
static_assert(offsetof(PROTOCOL_ENTRY_RECORD, Notifies) == 36);
static_assert(sizeof(PROTOCOL_ENTRY_RECORD) == 44);

struct PROTOCOL_INTERFACE_RECORD {
  UINT32 Signature;      // 0 once removed
  LIST_ENTRY HandleLink; // in Handle->Protocols
  HANDLE_RECORD *Handle;
  LIST_ENTRY ByProtocolLink; // in ProtocolEntry->Interfaces
  PROTOCOL_ENTRY_RECORD *ProtocolEntry;
  VOID *Interface; // may be NULL
};
static_assert(offsetof(PROTOCOL_INTERFACE_RECORD, HandleLink) == 4);
static_assert(offsetof(PROTOCOL_INTERFACE_RECORD, Handle) == 12);
static_assert(offsetof(PROTOCOL_INTERFACE_RECORD, ByProtocolLink) == 16);
static_assert(offsetof(PROTOCOL_INTERFACE_RECORD, ProtocolEntry) == 24);
static_assert(offsetof(PROTOCOL_INTERFACE_RECORD, Interface) == 28);
static_assert(sizeof(PROTOCOL_INTERFACE_RECORD) == 32);

// A Registration is the address of one.
struct PROTOCOL_NOTIFY_RECORD {
  UINT32 Signature; // 0 once cancelled
  PROTOCOL_ENTRY_RECORD *ProtocolEntry;
  LIST_ENTRY Link; // in ProtocolEntry->Notifies
  EFI_MM_NOTIFY_FN Function;
  // The ByProtocolLink of the last interface reported through this
  // registration, or ProtocolEntry->Interfaces when none was.
  LIST_ENTRY *Position;
};
static_assert(offsetof(PROTOCOL_NOTIFY_RECORD, ProtocolEntry) == 4);
static_assert(offsetof(PROTOCOL_NOTIFY_RECORD, Link) == 8);
static_assert(offsetof(PROTOCOL_NOTIFY_RECORD, Function) == 16);
static_assert(offsetof(PROTOCOL_NOTIFY_RECORD, Position) == 20);
static_assert(sizeof(PROTOCOL_NOTIFY_RECORD) == 24);

// All handles and all protocol entries, oldest first, and the number of the
// current by-protocol search.
extern LIST_ENTRY HandleList;
extern LIST_ENTRY ProtocolDatabase;
extern UINT32 LocateRequestCount;

// TRUE when an interface of Protocol is installed. Protocol may point into a
// firmware volume (unaligned, read-only); the search works on a copy.
[[nodiscard]] BOOLEAN IsProtocolInstalled(const EFI_GUID *Protocol);

} // namespace Halvard
