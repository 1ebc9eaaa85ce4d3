// The normal world's variable requests: the message of an MM communicate
// request whose HeaderGuid is MM_VARIABLE_PROTOCOL_GUID. The message opens
// with MM_VARIABLE_COMM_HEADER (the function code, and the status the service
// writes back), and its payload follows at offset 8 in the layout of that
// function. Names are UTF-16 with their terminator counted in NameSize.
// Addresses in MM_VARIABLE_CACHE_CONTEXT_PAYLOAD are normal-world addresses
// as the partition sees them.
//
// The client builds its requests from these definitions and the service
// reads them with them, so every offset is pinned here.
#pragma once

#include "BaseTypes.h"
#include "EfiGuid.h"
#include "EfiStatus.h"
#include "VariableProperty.h"

struct MM_VARIABLE_COMM_HEADER {
  UINTN Function;
  EFI_STATUS ReturnStatus;
};
static_assert(sizeof(MM_VARIABLE_COMM_HEADER) == 8);
static_assert(offsetof(MM_VARIABLE_COMM_HEADER, ReturnStatus) == 4);

inline constexpr UINTN MM_VARIABLE_COMM_HEADER_SIZE = sizeof(MM_VARIABLE_COMM_HEADER);

enum MM_VARIABLE_FUNCTION : UINTN {
  MM_VARIABLE_FN_GET_VARIABLE = 1,
  MM_VARIABLE_FN_GET_NEXT_VARIABLE_NAME = 2,
  MM_VARIABLE_FN_SET_VARIABLE = 3,
  MM_VARIABLE_FN_QUERY_VARIABLE_INFO = 4,
  MM_VARIABLE_FN_READY_TO_BOOT = 5,
  MM_VARIABLE_FN_EXIT_BOOT_SERVICES = 6,
  MM_VARIABLE_FN_GET_STATISTICS = 7,
  MM_VARIABLE_FN_LOCK_VARIABLE = 8,
  MM_VARIABLE_FN_PROPERTY_SET = 9,
  MM_VARIABLE_FN_PROPERTY_GET = 10,
  MM_VARIABLE_FN_GET_PAYLOAD_SIZE = 11,
  MM_VARIABLE_FN_INIT_RUNTIME_CACHE = 12,
  MM_VARIABLE_FN_SYNC_RUNTIME_CACHE = 13,
  MM_VARIABLE_FN_GET_RUNTIME_CACHE_INFO = 14,
};

// Functions 1 and 3: the name follows at offset 28, the data right after it.
struct MM_VARIABLE_ACCESS_PAYLOAD {
  EFI_GUID Guid;
  UINTN DataSize;
  UINTN NameSize;
  UINT32 Attributes;
};
static_assert(sizeof(MM_VARIABLE_ACCESS_PAYLOAD) == 28);
static_assert(offsetof(MM_VARIABLE_ACCESS_PAYLOAD, DataSize) == 16);
static_assert(offsetof(MM_VARIABLE_ACCESS_PAYLOAD, NameSize) == 20);
static_assert(offsetof(MM_VARIABLE_ACCESS_PAYLOAD, Attributes) == 24);

// Function 2: the name buffer runs from offset 20 to the end of the payload.
struct MM_VARIABLE_NEXT_NAME_PAYLOAD {
  EFI_GUID Guid;
  UINTN NameSize;
};
static_assert(sizeof(MM_VARIABLE_NEXT_NAME_PAYLOAD) == 20);
static_assert(offsetof(MM_VARIABLE_NEXT_NAME_PAYLOAD, NameSize) == 16);

// Function 4.
struct MM_VARIABLE_QUERY_PAYLOAD {
  UINT64 MaximumVariableStorageSize;
  UINT64 RemainingVariableStorageSize;
  UINT64 MaximumVariableSize;
  UINT32 Attributes;
  UINT32 Reserved;
};
static_assert(sizeof(MM_VARIABLE_QUERY_PAYLOAD) == 32);
static_assert(offsetof(MM_VARIABLE_QUERY_PAYLOAD, RemainingVariableStorageSize) == 8);
static_assert(offsetof(MM_VARIABLE_QUERY_PAYLOAD, MaximumVariableSize) == 16);
static_assert(offsetof(MM_VARIABLE_QUERY_PAYLOAD, Attributes) == 24);

// Function 8: the name follows at offset 20.
struct MM_VARIABLE_LOCK_PAYLOAD {
  EFI_GUID Guid;
  UINTN NameSize;
};
static_assert(sizeof(MM_VARIABLE_LOCK_PAYLOAD) == 20);
static_assert(offsetof(MM_VARIABLE_LOCK_PAYLOAD, NameSize) == 16);

// Functions 9 and 10: the name follows at offset 36.
struct MM_VARIABLE_PROPERTY_PAYLOAD {
  EFI_GUID Guid;
  UINTN NameSize;
  VARIABLE_PROPERTY Property;
};
static_assert(sizeof(MM_VARIABLE_PROPERTY_PAYLOAD) == 36);
static_assert(offsetof(MM_VARIABLE_PROPERTY_PAYLOAD, NameSize) == 16);
static_assert(offsetof(MM_VARIABLE_PROPERTY_PAYLOAD, Property) == 20);

// Function 12: the normal world's flags (one BOOLEAN each) and its copies of
// the stores, each beginning with a VAR_STORE_HEADER whose Size the normal
// world fills in. HobCache may be 0.
struct MM_VARIABLE_CACHE_CONTEXT_PAYLOAD {
  UINTN ReadLock;
  UINTN PendingUpdate;
  UINTN HobFlushComplete;
  UINTN HobCache;
  UINTN NvCache;
  UINTN VolatileCache;
};
static_assert(sizeof(MM_VARIABLE_CACHE_CONTEXT_PAYLOAD) == 24);
static_assert(offsetof(MM_VARIABLE_CACHE_CONTEXT_PAYLOAD, PendingUpdate) == 4);
static_assert(offsetof(MM_VARIABLE_CACHE_CONTEXT_PAYLOAD, HobFlushComplete) == 8);
static_assert(offsetof(MM_VARIABLE_CACHE_CONTEXT_PAYLOAD, HobCache) == 12);
static_assert(offsetof(MM_VARIABLE_CACHE_CONTEXT_PAYLOAD, NvCache) == 16);
static_assert(offsetof(MM_VARIABLE_CACHE_CONTEXT_PAYLOAD, VolatileCache) == 20);

// Function 14.
struct MM_VARIABLE_CACHE_INFO_PAYLOAD {
  UINTN TotalHobStorageSize;
  UINTN TotalNvStorageSize;
  UINTN TotalVolatileStorageSize;
  BOOLEAN AuthenticatedVariableUsage;
  UINT8 Reserved[3];
};
static_assert(sizeof(MM_VARIABLE_CACHE_INFO_PAYLOAD) == 16);
static_assert(offsetof(MM_VARIABLE_CACHE_INFO_PAYLOAD, TotalNvStorageSize) == 4);
static_assert(offsetof(MM_VARIABLE_CACHE_INFO_PAYLOAD, TotalVolatileStorageSize) == 8);
static_assert(offsetof(MM_VARIABLE_CACHE_INFO_PAYLOAD, AuthenticatedVariableUsage) == 12);

// Function 11 answers with the largest payload the service accepts, as a UINTN
// at payload offset 0.
inline constexpr UINTN MM_VARIABLE_PAYLOAD_SIZE_REPLY = sizeof(UINTN);

// The payload every store format of the service accepts, whose access payload
// has room for the data of any variable of the authenticated format: a client
// that asks with it needs no size probe first.
inline constexpr UINTN MM_VARIABLE_PAYLOAD_ALWAYS_ACCEPTED = 10216;
