#include "client/RuntimeCacheTransport.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "HostError.h"
#include "MmCommunicate.h"
#include "MmVariableComm.h"
#include "MmVariableProtocol.h"
#include "VariableStoreHeader.h"

namespace MmClient {

namespace {

// The cache room opens with the room for the driver's own requests (the
// largest, the registration), then the three flags.
constexpr uint32_t OWN_REQUEST_ROOM =
    (MM_COMMUNICATE_HEADER_SIZE + sizeof(MM_VARIABLE_COMM_HEADER) +
     std::max({sizeof(MM_VARIABLE_CACHE_CONTEXT_PAYLOAD), sizeof(MM_VARIABLE_CACHE_INFO_PAYLOAD),
               MM_VARIABLE_PAYLOAD_SIZE_REPLY}) +
     7) &
    ~uint32_t{7};
constexpr uint32_t READ_LOCK = 0;
constexpr uint32_t PENDING_UPDATE = 1;
constexpr uint32_t HOB_FLUSH_COMPLETE = 2;
constexpr uint32_t FLAGS_ROOM = 8;

constexpr uint32_t Align8(uint64_t Value) {
  return static_cast<uint32_t>((Value + 7) & ~uint64_t{7});
}

uint32_t CacheBaseOf(CommunicateTransport &Through, uint32_t CacheRoom) {
  const size_t Size = Through.Buffer().size();
  if (CacheRoom < OWN_REQUEST_ROOM + FLAGS_ROOM || CacheRoom > Size)
    throw Host::Error("the runtime cache's room does not fit the normal-world buffer");
  // The copies must start 8-byte aligned, wherever the buffer ends.
  return static_cast<uint32_t>((Size - CacheRoom) & ~size_t{7});
}

} // namespace

RuntimeCacheTransport::RuntimeCacheTransport(CommunicateTransport &Below, uint32_t Address,
                                             uint32_t CacheRoom)
    : Through(Below), PartitionAddress(Address), CacheBase(CacheBaseOf(Below, CacheRoom)),
      OwnRequests(Below, CacheBase), OwnCalls(OwnRequests) {}

std::span<uint8_t> RuntimeCacheTransport::Buffer() {
  return Through.Buffer().first(CacheBase);
}

std::span<uint8_t> RuntimeCacheTransport::Bytes(uint32_t Offset, uint32_t Size) const {
  return Through.Buffer().subspan(Offset, Size);
}

// The flags exist once a registration has laid them out.
uint8_t RuntimeCacheTransport::LoadFlag(uint32_t Offset) const {
  return FlagsAt == 0 ? 0 : std::atomic_ref<uint8_t>(Through.Buffer()[FlagsAt + Offset]).load();
}

void RuntimeCacheTransport::StoreFlag(uint32_t Offset, uint8_t Value) {
  if (FlagsAt != 0)
    std::atomic_ref<uint8_t>(Through.Buffer()[FlagsAt + Offset]).store(Value);
}

EFI_STATUS RuntimeCacheTransport::Register() {
  const std::lock_guard<std::mutex> NoReader(Readers);
  const std::lock_guard<std::mutex> One(OneRequest);
  IsRegistered = false;
  AtRuntime = false;

  const VariableClient::PayloadSize Limit = OwnCalls.GetPayloadSize();
  if (Limit.Status != EFI_SUCCESS)
    return Limit.Status;
  const VariableClient::CacheInfo Info = OwnCalls.GetRuntimeCacheInfo();
  if (Info.Status != EFI_SUCCESS)
    return Info.Status;
  PayloadLimit = Limit.Size;
  AuthFormat = Info.Info.AuthenticatedVariableUsage != 0;
  HobSize = Info.Info.TotalHobStorageSize;
  NvSize = Info.Info.TotalNvStorageSize;
  VolatileSize = Info.Info.TotalVolatileStorageSize;

  FlagsAt = CacheBase + OWN_REQUEST_ROOM;
  HobAt = FlagsAt + FLAGS_ROOM;
  NvAt = Align8(uint64_t{HobAt} + HobSize);
  VolatileAt = Align8(uint64_t{NvAt} + NvSize);
  const uint64_t End = uint64_t{VolatileAt} + VolatileSize;
  if (End > Through.Buffer().size() || NvSize < sizeof(VAR_STORE_HEADER) ||
      VolatileSize < sizeof(VAR_STORE_HEADER) ||
      (HobSize != 0 && HobSize < sizeof(VAR_STORE_HEADER)))
    return EFI_BUFFER_TOO_SMALL;

  // Erased copies whose headers carry the sizes the service fills them to.
  for (const auto &[At, Size] :
       {std::pair{HobAt, HobSize}, std::pair{NvAt, NvSize}, std::pair{VolatileAt, VolatileSize}}) {
    const std::span<uint8_t> Copy = Bytes(At, Size);
    std::fill(Copy.begin(), Copy.end(), 0xFF);
    if (Size != 0)
      std::memcpy(Copy.data() + offsetof(VAR_STORE_HEADER, Size), &Size, sizeof(Size));
  }
  for (uint32_t Flag : {READ_LOCK, PENDING_UPDATE, HOB_FLUSH_COMPLETE})
    StoreFlag(Flag, 0);

  MM_VARIABLE_CACHE_CONTEXT_PAYLOAD Context = {};
  Context.ReadLock = PartitionAddress + FlagsAt + READ_LOCK;
  Context.PendingUpdate = PartitionAddress + FlagsAt + PENDING_UPDATE;
  Context.HobFlushComplete = PartitionAddress + FlagsAt + HOB_FLUSH_COMPLETE;
  Context.HobCache = HobSize == 0 ? 0 : PartitionAddress + HobAt;
  Context.NvCache = PartitionAddress + NvAt;
  Context.VolatileCache = PartitionAddress + VolatileAt;
  const EFI_STATUS Status = OwnCalls.InitRuntimeCache(Context);
  IsRegistered = Status == EFI_SUCCESS;
  return Status;
}

RuntimeCacheTransport::ReadLockHold::ReadLockHold(RuntimeCacheTransport &Cache)
    : Owner(Cache), Reading(Cache.Readers) {
  Owner.StoreFlag(READ_LOCK, 1);
  if (!Owner.IsRegistered)
    return;
  if (Owner.LoadFlag(PENDING_UPDATE) != 0) {
    // The service held back changes while a reader read (or it is copying
    // one right now): have them copied before this read. The sync waits for
    // a request in flight, and no other reader reads meanwhile.
    EFI_STATUS Synced;
    {
      const std::lock_guard<std::mutex> One(Owner.OneRequest);
      Synced = Owner.OwnCalls.SyncRuntimeCache();
    }
    ++Owner.Syncs;
    if (Synced != EFI_SUCCESS)
      return;
  }
  // What the copies are taken with is read once, with them: the service
  // sets HobFlushComplete directly, not through a pending update, so a
  // later look could disagree with copies held back.
  Copies.Volatile = Owner.Bytes(Owner.VolatileAt, Owner.VolatileSize);
  Copies.Nv = Owner.Bytes(Owner.NvAt, Owner.NvSize);
  if (Owner.HobSize != 0 && Owner.LoadFlag(HOB_FLUSH_COMPLETE) == 0)
    Copies.Hob = Owner.Bytes(Owner.HobAt, Owner.HobSize);
  Copies.AuthFormat = Owner.AuthFormat;
  Copies.AtRuntime = Owner.AtRuntime;
  Usable = true;
}

RuntimeCacheTransport::ReadLockHold::~ReadLockHold() {
  Owner.StoreFlag(READ_LOCK, 0);
}

bool RuntimeCacheTransport::ReadLockHold::Answer(std::span<uint8_t> Message) const {
  return Usable && AnswerFromStores(Copies, Message, Owner.PayloadLimit);
}

namespace {

// The variable request at Offset of Room: its message (function header and
// payload) when the header names the variable service and the message fits.
std::optional<std::span<uint8_t>> VariableMessageAt(std::span<uint8_t> Room, uint32_t Offset) {
  if (uint64_t{Offset} + MM_COMMUNICATE_HEADER_SIZE > Room.size())
    return std::nullopt;
  EFI_GUID Guid = {};
  uint32_t Length = 0;
  std::memcpy(&Guid, Room.data() + Offset, sizeof(Guid));
  std::memcpy(&Length, Room.data() + Offset + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength),
              sizeof(Length));
  if (std::memcmp(&Guid, &MM_VARIABLE_PROTOCOL_GUID, sizeof(Guid)) != 0 ||
      Length < sizeof(MM_VARIABLE_COMM_HEADER) ||
      uint64_t{Offset} + MM_COMMUNICATE_HEADER_SIZE + Length > Room.size())
    return std::nullopt;
  return Room.subspan(Offset + MM_COMMUNICATE_HEADER_SIZE, Length);
}

UINTN FunctionOf(std::span<const uint8_t> Message) {
  UINTN Function = 0;
  std::memcpy(&Function, Message.data() + offsetof(MM_VARIABLE_COMM_HEADER, Function),
              sizeof(Function));
  return Function;
}

void SetStatus(std::span<uint8_t> Message, EFI_STATUS Status) {
  std::memcpy(Message.data() + offsetof(MM_VARIABLE_COMM_HEADER, ReturnStatus), &Status,
              sizeof(Status));
}

EFI_STATUS StatusOf(std::span<const uint8_t> Message) {
  EFI_STATUS Status = EFI_NO_RESPONSE;
  std::memcpy(&Status, Message.data() + offsetof(MM_VARIABLE_COMM_HEADER, ReturnStatus),
              sizeof(Status));
  return Status;
}

} // namespace

int32_t RuntimeCacheTransport::Communicate(uint32_t Offset) {
  const std::optional<std::span<uint8_t>> Message = VariableMessageAt(Buffer(), Offset);
  if (Message && IsRegistered) {
    const UINTN Function = FunctionOf(*Message);
    if (Function == MM_VARIABLE_FN_GET_VARIABLE ||
        Function == MM_VARIABLE_FN_GET_NEXT_VARIABLE_NAME) {
      const ReadLockHold Reading(*this);
      if (Reading.Answer(*Message)) {
        ++FromCache;
        return 0;
      }
    } else if (Function == MM_VARIABLE_FN_INIT_RUNTIME_CACHE) {
      SetStatus(*Message, EFI_ACCESS_DENIED);
      return 0;
    }
  }
  return SendToService(Offset);
}

int32_t RuntimeCacheTransport::SendToService(uint32_t Offset) {
  int32_t Report;
  {
    const std::lock_guard<std::mutex> One(OneRequest);
    Report = Through.Communicate(Offset);
  }
  ++ToService;
  // Run time begins with the service's answer to exit-boot-services: from
  // then on the copies' records without runtime access are hidden too.
  const std::optional<std::span<uint8_t>> Message = VariableMessageAt(Buffer(), Offset);
  if (Message && Report == 0 && FunctionOf(*Message) == MM_VARIABLE_FN_EXIT_BOOT_SERVICES &&
      StatusOf(*Message) == EFI_SUCCESS)
    AtRuntime = true;
  return Report;
}

RuntimeCacheTransport::Counts RuntimeCacheTransport::Statistics() const {
  return {FromCache.load(), ToService.load(), Syncs.load()};
}

RuntimeCacheTransport::Snapshot RuntimeCacheTransport::Cached() const {
  if (!IsRegistered)
    return {};
  Snapshot Now;
  Now.Volatile = Bytes(VolatileAt, VolatileSize);
  Now.Hob = Bytes(HobAt, HobSize);
  Now.Nv = Bytes(NvAt, NvSize);
  Now.ReadLock = LoadFlag(READ_LOCK) != 0;
  Now.PendingUpdate = LoadFlag(PENDING_UPDATE) != 0;
  Now.HobFlushComplete = LoadFlag(HOB_FLUSH_COMPLETE) != 0;
  return Now;
}

} // namespace MmClient
