// The normal world's runtime variable cache, kept as an OS driver keeps it:
// three copies of the variable stores and three flags in the normal-world
// buffer, registered with the variable service before the end of DXE, which
// from then on copies every change of its stores into them. GetVariable and
// GetNextVariableName are then answered from the copies without a request;
// everything else, and whatever the copies cannot answer, goes to the
// service.
//
// It sits between the variable calls and the transport that reaches the
// partition, so the calls above it are unchanged. It takes the top of the
// buffer for the copies and hands the rest to the callers above.
//
// Reading follows the service's protocol: a reader holds ReadLock while it
// reads; the service only marks its changes pending while ReadLock is held,
// and copies them when the reader asks with the sync request (function 13),
// which a reader does whenever it finds PendingUpdate set. The flags are
// read and written with sequentially consistent atomics: a reader that sets
// ReadLock and then sees no pending update knows the service will not copy
// while it reads.
//
// Thread-safe: requests to the service are sent one at a time, readers read
// one at a time, and a reader waits for a request only to send its own sync.
// Run time (records without runtime access hidden) is learnt from the
// service's answer to an exit-boot-services request sent through here.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include "EfiStatus.h"
#include "MmVariableComm.h"
#include "client/CachedStores.h"
#include "client/CommunicateTransport.h"
#include "client/MmCommunicateClient.h"
#include "client/VariableClient.h"

namespace MmClient {

class RuntimeCacheTransport final : public CommunicateTransport {
public:
  // The top CacheRoom bytes of Through's buffer hold the copies; the
  // partition sees that buffer at PartitionAddress.
  static constexpr uint32_t DEFAULT_CACHE_ROOM = 0x20000;
  RuntimeCacheTransport(CommunicateTransport &Through, uint32_t PartitionAddress,
                        uint32_t CacheRoom = DEFAULT_CACHE_ROOM);

  // The buffer below the copies, for the requests of the callers above.
  std::span<uint8_t> Buffer() override;
  // Answers a variable read from the copies when it can, and sends
  // everything else on. A registration of other caches (function 12) is
  // refused with EFI_ACCESS_DENIED while these are registered: the service
  // would stop updating these.
  int32_t Communicate(uint32_t Offset) override;

  // Lays out the copies for the sizes the service reports (functions 11 and
  // 14) and registers them (function 12), from a fresh boot on: run time is
  // not yet reached. Returns the registration's status (EFI_ACCESS_DENIED
  // after the end of DXE), or EFI_BUFFER_TOO_SMALL when the copies do not
  // fit the room; until a registration succeeds every read goes to the
  // service. Throws CommunicateError as the requests do.
  EFI_STATUS Register();
  bool Registered() const { return IsRegistered.load(); }

  struct Counts {
    uint64_t FromCache = 0; // reads answered from the copies
    uint64_t ToService = 0; // requests sent to the service (syncs not included)
    uint64_t Syncs = 0;     // sync requests a reader sent on finding PendingUpdate
  };
  Counts Statistics() const;

  // ReadLock held as a reader holds it, for one read or several: taken, then
  // any update the service held back is fetched with a sync request, so the
  // copies stand still and agree with each other until the hold ends. The
  // next reader waits for it; requests to the service do not.
  class ReadLockHold {
  public:
    explicit ReadLockHold(RuntimeCacheTransport &Cache);
    ~ReadLockHold();
    ReadLockHold(const ReadLockHold &) = delete;
    ReadLockHold &operator=(const ReadLockHold &) = delete;

    // Answers the variable request Message (its function header and
    // payload) from the copies as they stand; FALSE (Message untouched) when
    // they cannot: not registered, the sync refused, or a request
    // AnswerFromStores leaves to the service.
    bool Answer(std::span<uint8_t> Message) const;

  private:
    RuntimeCacheTransport &Owner;
    std::unique_lock<std::mutex> Reading;
    bool Usable = false;
    StoreCopies Copies;
  };

  // The same buffer with every request sent to the service, never answered
  // from the copies (one at a time with this transport's own requests): the
  // service's own answer, to compare with the copies' or to time it.
  CommunicateTransport &ServicePath() { return Service; }

  // The copies and the flags as they stand, for tests and benchmarks.
  struct Snapshot {
    std::span<const uint8_t> Volatile, Hob, Nv;
    bool ReadLock = false, PendingUpdate = false, HobFlushComplete = false;
  };
  Snapshot Cached() const;

private:
  class ServiceOnly final : public CommunicateTransport {
  public:
    explicit ServiceOnly(RuntimeCacheTransport &Cache) : Owner(Cache) {}
    std::span<uint8_t> Buffer() override { return Owner.Buffer(); }
    int32_t Communicate(uint32_t Offset) override { return Owner.SendToService(Offset); }

  private:
    RuntimeCacheTransport &Owner;
  };

  int32_t SendToService(uint32_t Offset);
  uint8_t LoadFlag(uint32_t Offset) const;
  void StoreFlag(uint32_t Offset, uint8_t Value);
  std::span<uint8_t> Bytes(uint32_t Offset, uint32_t Size) const;

  CommunicateTransport &Through;
  uint32_t PartitionAddress;
  uint32_t CacheBase; // offset of the cache room in Through's buffer
  MmCommunicateClient OwnRequests;
  VariableClient OwnCalls;

  ServiceOnly Service{*this};
  std::mutex OneRequest; // one request to the service at a time
  std::mutex Readers;    // one reader at a time
  std::atomic<bool> IsRegistered{false};
  std::atomic<bool> AtRuntime{false};
  bool AuthFormat = true;
  uint32_t PayloadLimit = 0;
  // Offsets in Through's buffer; sizes as the service reported them.
  uint32_t FlagsAt = 0;
  uint32_t HobAt = 0, HobSize = 0;
  uint32_t NvAt = 0, NvSize = 0;
  uint32_t VolatileAt = 0, VolatileSize = 0;
  std::atomic<uint64_t> FromCache{0}, ToService{0}, Syncs{0};
};

} // namespace MmClient
