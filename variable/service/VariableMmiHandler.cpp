// The variable request handler: entry checks, the functions, the answer.
#include "variable/service/VariableMmiHandler.h"

#include "MmVariableComm.h"
#include "MmVariableProtocol.h"
#include "base/BaseMemory.h"
#include "base/ByteView.h"
#include "base/PoolBuffer.h"
#include "base/SpeculationBarrier.h"
#include "variable/OstrelImage.h"
#include "variable/check/VariableLock.h"
#include "variable/check/VariableProperty.h"
#include "variable/service/BootPhases.h"
#include "variable/service/NormalWorldBuffer.h"
#include "variable/service/RuntimeCacheSync.h"
#include "variable/store/SetVariable.h"
#include "variable/store/SpaceQuery.h"
#include "variable/store/VariableLookup.h"

namespace Ostrel {

constinit UINT8 *gPayloadBuffer = nullptr;
constinit UINTN gPayloadLimit = 0;

namespace {

static_assert(PayloadLimitFor(sizeof(AUTH_VARIABLE_RECORD_HEADER)) == 10216);
static_assert(PayloadLimitFor(sizeof(VARIABLE_RECORD_HEADER)) == 10244);
static_assert(PayloadLimitFor(sizeof(AUTH_VARIABLE_RECORD_HEADER)) ==
                  MM_VARIABLE_PAYLOAD_ALWAYS_ACCEPTED &&
              PayloadLimitFor(sizeof(VARIABLE_RECORD_HEADER)) >=
                  MM_VARIABLE_PAYLOAD_ALWAYS_ACCEPTED);
static_assert(sizeof(MM_VARIABLE_PROPERTY_PAYLOAD) == PAYLOAD_FIXED_PART_ROOM,
              "the property payload has the largest fixed part");
// A lock request names a variable by a name that fits a payload, so its
// policy record always fits and the request is never refused for its size.
static_assert(VARIABLE_LOCK_POLICY_HEADER_SIZE + PayloadLimitFor(sizeof(VARIABLE_RECORD_HEADER)) <=
              VARIABLE_LOCK_POLICY_MAXIMUM_SIZE);

// The payload of the request, in place in the message.
struct PAYLOAD {
  UINT8 *Bytes;
  UINTN Size;
};

// What a function answers: a status for ReturnStatus, or nothing at all.
struct ANSWER {
  bool Given;
  EFI_STATUS Status;
};
constexpr ANSWER Answer(EFI_STATUS Status) {
  return {true, Status};
}
constexpr ANSWER NO_ANSWER = {false, EFI_SUCCESS};

// The payload copied into the private buffer, where every later read goes.
UINT8 *CopyPrivately(const PAYLOAD &Request) {
  CopyMem(gPayloadBuffer, Request.Bytes, Request.Size);
  return gPayloadBuffer;
}

void CopyBack(const PAYLOAD &Request) {
  CopyMem(Request.Bytes, gPayloadBuffer, Request.Size);
}

// TRUE when a fixed part, a name and data of these sizes fit the payload.
bool SizesFit(UINTN FixedPart, UINTN NameSize, UINTN DataSize, UINTN PayloadSize) {
  UINTN End = 0;
  return CheckedAdd(FixedPart, DataSize, &End) && CheckedAdd(End, NameSize, &End) &&
         End <= PayloadSize;
}

// TRUE when the UTF-16 character that ends a name of NameSize bytes at
// NameOffset of the private copy is 0. Call only once the name fits.
bool NameTerminated(UINTN NameOffset, UINTN NameSize) {
  UINT16 Last = 0xFFFF;
  return NameSize >= sizeof(CHAR16) &&
         !EFI_ERROR(
             ByteView(gPayloadBuffer, gPayloadLimit)
                 .Read16(NameOffset + (NameSize / sizeof(CHAR16) - 1) * sizeof(CHAR16), &Last)) &&
         Last == 0;
}

// The size and terminator checks of a payload that carries a name (and data)
// after its fixed part.
bool NamedPayloadFits(UINTN FixedPart, UINTN NameSize, UINTN DataSize, UINTN PayloadSize) {
  if (!SizesFit(FixedPart, NameSize, DataSize, PayloadSize)) {
    return false;
  }
  SpeculationBarrier();
  return NameTerminated(FixedPart, NameSize);
}

CHAR16 *NameAt(UINTN Offset) {
  return reinterpret_cast<CHAR16 *>(gPayloadBuffer + Offset);
}

// Functions 1 and 3: the access payload, checked in the private copy.
MM_VARIABLE_ACCESS_PAYLOAD *CheckedAccess(const PAYLOAD &Request) {
  auto *Access = reinterpret_cast<MM_VARIABLE_ACCESS_PAYLOAD *>(CopyPrivately(Request));
  return NamedPayloadFits(sizeof(*Access), Access->NameSize, Access->DataSize, Request.Size)
             ? Access
             : nullptr;
}

ANSWER ServeGetVariable(const PAYLOAD &Request) {
  MM_VARIABLE_ACCESS_PAYLOAD *Access = CheckedAccess(Request);
  if (Access == nullptr) {
    return Answer(EFI_ACCESS_DENIED);
  }
  const EFI_STATUS Status =
      GetVariable(NameAt(sizeof(*Access)), &Access->Guid, &Access->Attributes, &Access->DataSize,
                  gPayloadBuffer + sizeof(*Access) + Access->NameSize);
  CopyBack(Request);
  return Answer(Status);
}

ANSWER ServeGetNextVariableName(const PAYLOAD &Request) {
  auto *Next = reinterpret_cast<MM_VARIABLE_NEXT_NAME_PAYLOAD *>(CopyPrivately(Request));
  if (!SizesFit(sizeof(*Next), Next->NameSize, 0, Request.Size)) {
    return Answer(EFI_ACCESS_DENIED);
  }
  SpeculationBarrier();
  // The name buffer is the rest of the payload, and it ends with a 0 character.
  if (Request.Size - sizeof(*Next) < sizeof(CHAR16) ||
      !NameTerminated(Request.Size - sizeof(CHAR16), sizeof(CHAR16))) {
    return Answer(EFI_ACCESS_DENIED);
  }
  const EFI_STATUS Status =
      GetNextVariableName(&Next->NameSize, NameAt(sizeof(*Next)), &Next->Guid);
  CopyBack(Request);
  return Answer(Status);
}

ANSWER ServeSetVariable(const PAYLOAD &Request) {
  MM_VARIABLE_ACCESS_PAYLOAD *Access = CheckedAccess(Request);
  if (Access == nullptr) {
    return Answer(EFI_ACCESS_DENIED);
  }
  return Answer(SetVariable(NameAt(sizeof(*Access)), &Access->Guid, Access->Attributes,
                            Access->DataSize, gPayloadBuffer + sizeof(*Access) + Access->NameSize));
}

ANSWER ServeQueryVariableInfo(const PAYLOAD &Request) {
  // Read and written by copy: the payload need not be aligned for its fields.
  MM_VARIABLE_QUERY_PAYLOAD Query;
  CopyMem(&Query, Request.Bytes, sizeof(Query));
  const EFI_STATUS Status =
      QueryVariableInfo(Query.Attributes, &Query.MaximumVariableStorageSize,
                        &Query.RemainingVariableStorageSize, &Query.MaximumVariableSize);
  CopyMem(Request.Bytes, &Query, sizeof(Query));
  return Answer(Status);
}

ANSWER ServeReadyToBoot(const PAYLOAD &) {
  return Answer(ReadyToBoot());
}

ANSWER ServeExitBootServices(const PAYLOAD &) {
  ExitBootServices();
  return Answer(EFI_SUCCESS);
}

ANSWER ServeGetStatistics(const PAYLOAD &) {
  // No statistics are kept.
  return Answer(EFI_UNSUPPORTED);
}

// Functions 8 and 9 read their name from the private copy, and only when it
// lies inside the payload and ends with its terminator there.
ANSWER ServeLockVariable(const PAYLOAD &Request) {
  if (gEndOfDxe) {
    return Answer(EFI_ACCESS_DENIED);
  }
  const auto *Lock = reinterpret_cast<const MM_VARIABLE_LOCK_PAYLOAD *>(CopyPrivately(Request));
  if (Request.Size < sizeof(*Lock) ||
      !NamedPayloadFits(sizeof(*Lock), Lock->NameSize, 0, Request.Size)) {
    return Answer(EFI_ACCESS_DENIED);
  }
  return Answer(RequestVariableLock(NameAt(sizeof(*Lock)), &Lock->Guid));
}

ANSWER ServePropertySet(const PAYLOAD &Request) {
  if (gEndOfDxe) {
    return Answer(EFI_ACCESS_DENIED);
  }
  const auto *Property =
      reinterpret_cast<const MM_VARIABLE_PROPERTY_PAYLOAD *>(CopyPrivately(Request));
  if (Request.Size < sizeof(*Property) ||
      !NamedPayloadFits(sizeof(*Property), Property->NameSize, 0, Request.Size)) {
    return Answer(EFI_ACCESS_DENIED);
  }
  return Answer(
      VariablePropertySet(NameAt(sizeof(*Property)), &Property->Guid, &Property->Property));
}

ANSWER ServePropertyGet(const PAYLOAD &Request) {
  auto *Property = reinterpret_cast<MM_VARIABLE_PROPERTY_PAYLOAD *>(CopyPrivately(Request));
  if (!NamedPayloadFits(sizeof(*Property), Property->NameSize, 0, Request.Size)) {
    return Answer(EFI_ACCESS_DENIED);
  }
  const EFI_STATUS Status =
      VariablePropertyGet(NameAt(sizeof(*Property)), &Property->Guid, &Property->Property);
  CopyBack(Request);
  return Answer(Status);
}

ANSWER ServeGetPayloadSize(const PAYLOAD &Request) {
  CopyMem(Request.Bytes, &gPayloadLimit, sizeof(gPayloadLimit));
  return Answer(EFI_SUCCESS);
}

// A flag of the normal world's: one byte inside the normal-world buffer.
bool FlagAt(UINTN Address, BOOLEAN **Flag) {
  if (Address == 0 || !IsInNormalWorldBuffer(Address, sizeof(BOOLEAN))) {
    return false;
  }
  *Flag = PointerAt<BOOLEAN>(Address);
  return true;
}

// A copy of a store in the normal-world buffer: its header, and then the
// Size it declares (read once), must lie inside the buffer.
bool CacheAt(UINTN Address, RUNTIME_CACHE *Cache) {
  if (Address == 0 || !IsInNormalWorldBuffer(Address, sizeof(VAR_STORE_HEADER))) {
    return false;
  }
  UINT32 Size = 0;
  CopyMem(&Size, PointerAt<UINT8>(Address) + offsetof(VAR_STORE_HEADER, Size), sizeof(Size));
  if (Size < sizeof(VAR_STORE_HEADER) || !IsInNormalWorldBuffer(Address, Size)) {
    return false;
  }
  *Cache = {0, 0, PointerAt<VAR_STORE_HEADER>(Address), Size};
  return true;
}

ANSWER ServeInitRuntimeCache(const PAYLOAD &Request) {
  MM_VARIABLE_CACHE_CONTEXT_PAYLOAD Context;
  if (Request.Size < sizeof(Context) || gEndOfDxe) {
    return Answer(EFI_ACCESS_DENIED);
  }
  CopyMem(&Context, CopyPrivately(Request), sizeof(Context));
  RUNTIME_CACHE_CONTEXT Caches = {};
  if (!FlagAt(Context.ReadLock, &Caches.ReadLock) ||
      !FlagAt(Context.PendingUpdate, &Caches.PendingUpdate) ||
      !FlagAt(Context.HobFlushComplete, &Caches.HobFlushComplete) ||
      !CacheAt(Context.NvCache, &Caches.NvCache) ||
      !CacheAt(Context.VolatileCache, &Caches.VolatileCache) ||
      (Context.HobCache != 0 && !CacheAt(Context.HobCache, &Caches.HobCache))) {
    return Answer(EFI_ACCESS_DENIED);
  }
  RegisterRuntimeCaches(Caches);
  return Answer(EFI_SUCCESS);
}

ANSWER ServeSyncRuntimeCache(const PAYLOAD &) {
  return Answer(FlushPendingCacheUpdates());
}

ANSWER ServeGetRuntimeCacheInfo(const PAYLOAD &Request) {
  MM_VARIABLE_CACHE_INFO_PAYLOAD Info = {};
  Info.TotalHobStorageSize = SlotStoreSize(VARIABLE_STORE_HOB);
  Info.TotalNvStorageSize = SlotStoreSize(VARIABLE_STORE_NV_CACHE);
  Info.TotalVolatileStorageSize = SlotStoreSize(VARIABLE_STORE_VOLATILE);
  Info.AuthenticatedVariableUsage = gVariableState->AuthFormat;
  CopyMem(Request.Bytes, &Info, sizeof(Info));
  return Answer(EFI_SUCCESS);
}

struct VARIABLE_FUNCTION {
  UINTN Code;
  // A shorter payload is dropped without an answer. Functions without a
  // minimum check what they read themselves.
  UINTN MinimumPayload;
  ANSWER (*Serve)(const PAYLOAD &Request);
};

constexpr VARIABLE_FUNCTION FUNCTIONS[] = {
    {MM_VARIABLE_FN_GET_VARIABLE, sizeof(MM_VARIABLE_ACCESS_PAYLOAD), ServeGetVariable},
    {MM_VARIABLE_FN_GET_NEXT_VARIABLE_NAME, sizeof(MM_VARIABLE_NEXT_NAME_PAYLOAD),
     ServeGetNextVariableName},
    {MM_VARIABLE_FN_SET_VARIABLE, sizeof(MM_VARIABLE_ACCESS_PAYLOAD), ServeSetVariable},
    {MM_VARIABLE_FN_QUERY_VARIABLE_INFO, sizeof(MM_VARIABLE_QUERY_PAYLOAD), ServeQueryVariableInfo},
    {MM_VARIABLE_FN_READY_TO_BOOT, 0, ServeReadyToBoot},
    {MM_VARIABLE_FN_EXIT_BOOT_SERVICES, 0, ServeExitBootServices},
    {MM_VARIABLE_FN_GET_STATISTICS, 0, ServeGetStatistics},
    {MM_VARIABLE_FN_LOCK_VARIABLE, 0, ServeLockVariable},
    {MM_VARIABLE_FN_PROPERTY_SET, 0, ServePropertySet},
    {MM_VARIABLE_FN_PROPERTY_GET, sizeof(MM_VARIABLE_PROPERTY_PAYLOAD), ServePropertyGet},
    {MM_VARIABLE_FN_GET_PAYLOAD_SIZE, MM_VARIABLE_PAYLOAD_SIZE_REPLY, ServeGetPayloadSize},
    // A short registration is refused, not dropped.
    {MM_VARIABLE_FN_INIT_RUNTIME_CACHE, 0, ServeInitRuntimeCache},
    {MM_VARIABLE_FN_SYNC_RUNTIME_CACHE, 0, ServeSyncRuntimeCache},
    {MM_VARIABLE_FN_GET_RUNTIME_CACHE_INFO, sizeof(MM_VARIABLE_CACHE_INFO_PAYLOAD),
     ServeGetRuntimeCacheInfo},
};

constexpr bool FunctionsAreIndexedByCode() {
  for (UINTN Index = 0; Index < sizeof(FUNCTIONS) / sizeof(FUNCTIONS[0]); Index++) {
    if (FUNCTIONS[Index].Code != Index + 1) {
      return false;
    }
  }
  return true;
}
static_assert(FunctionsAreIndexedByCode());

ANSWER Serve(UINTN Function, const PAYLOAD &Request) {
  const UINTN Index = Function - 1;
  if (Function == 0 || Index >= sizeof(FUNCTIONS) / sizeof(FUNCTIONS[0])) {
    return Answer(EFI_UNSUPPORTED);
  }
  const VARIABLE_FUNCTION &Entry = FUNCTIONS[Index];
  if (Request.Size < Entry.MinimumPayload) {
    return NO_ANSWER;
  }
  return Entry.Serve(Request);
}

} // namespace

EFI_STATUS MmiHandler(EFI_HANDLE, const VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr) {
    return EFI_SUCCESS;
  }
  const UINTN MessageSize = *CommBufferSize;
  if (MessageSize < MM_VARIABLE_COMM_HEADER_SIZE) {
    return EFI_SUCCESS;
  }
  auto *Message = static_cast<UINT8 *>(CommBuffer);
  ANSWER Result;
  if (gVariableState == nullptr) {
    // Start-up could not set up the stores: no function can be served.
    Result = Answer(gUnavailableStatus);
  } else if (gPayloadBuffer == nullptr) {
    // No private buffer to copy a payload into: none is read.
    Result = Answer(EFI_OUT_OF_RESOURCES);
  } else if (MessageSize - MM_VARIABLE_COMM_HEADER_SIZE > gPayloadLimit) {
    return EFI_SUCCESS;
  } else {
    MM_VARIABLE_COMM_HEADER Header;
    CopyMem(&Header, Message, sizeof(Header));
    Result = Serve(Header.Function, {Message + MM_VARIABLE_COMM_HEADER_SIZE,
                                     MessageSize - MM_VARIABLE_COMM_HEADER_SIZE});
  }
  if (Result.Given) {
    CopyMem(Message + offsetof(MM_VARIABLE_COMM_HEADER, ReturnStatus), &Result.Status,
            sizeof(Result.Status));
  }
  return EFI_SUCCESS;
}

EFI_STATUS RegisterVariableMmiHandler() {
  // Without the range no runtime cache can be registered; every other
  // function works all the same.
  (void)LoadNormalWorldBuffer();
  const UINTN Limit = PayloadLimitFor(
      gVariableState != nullptr ? RecordHeaderSize() : sizeof(AUTH_VARIABLE_RECORD_HEADER));
  // Without the buffer the handler is registered all the same, so that every
  // request gets an answer that says why it is refused.
  PoolBuffer Buffer;
  const EFI_STATUS Allocated = PoolBuffer::Allocate(gMmst, Limit, &Buffer);
  EFI_HANDLE Handle = nullptr;
  RETURN_IF_ERROR(gMmst->MmiHandlerRegister(MmiHandler, &MM_VARIABLE_PROTOCOL_GUID, &Handle));
  if (EFI_ERROR(Allocated)) {
    return EFI_OUT_OF_RESOURCES;
  }
  gPayloadBuffer = Buffer.Get<UINT8>();
  gPayloadLimit = Limit;
  Buffer.Release();
  return EFI_SUCCESS;
}

} // namespace Ostrel
