// A hostile normal world: while requests of every function are served, a
// thread of its own rewrites the sizes and names of the request in flight,
// the Size fields of the registered caches and the shared flags. Nothing
// outside the ranges the service checked may be read or written: the pages
// around the normal-world buffer fault on any access, the parts of the buffer
// no copy can reach keep their guard bytes, partition memory is watched by
// AddressSanitizer, and the service answers as before once the thread stops.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/variable/VariableRequestFixture.h"

using namespace Ostrel;

namespace {

// No store is larger than the volatile one, so no copy reaches past this.
constexpr size_t FarthestCopyEnd = VolatileCacheAt + 0x4000;

// Where the payload starts in the request: after the communicate header and
// the function header.
constexpr size_t PayloadAt = 20 + 8;

class HostileNormalWorldTest : public VariableRequestTest {
protected:
  // A clean request of Function, as a well-behaved normal world sends it.
  Bytes RequestOf(UINTN Function, unsigned Round) const {
    const Bytes Name = NameBytes(Round % 2 ? u"Var" : u"Vol");
    const UINT32 Attributes = Round % 2 ? NvBsRt : BsRt;
    auto Access = [&](UINTN DataSize) {
      Bytes Tail = Name;
      Tail.resize(Name.size() + DataSize, static_cast<uint8_t>(Round));
      return PayloadOf(MM_VARIABLE_ACCESS_PAYLOAD{TestVendorGuid, DataSize,
                                                  static_cast<UINTN>(Name.size()), Attributes},
                       Tail);
    };
    const UINTN NameSize = static_cast<UINTN>(Name.size());
    switch (Function) {
    case MM_VARIABLE_FN_GET_VARIABLE:
      return Message(Function, Access(16));
    case MM_VARIABLE_FN_SET_VARIABLE:
      return Message(Function, Access(8 + Round % 64));
    case MM_VARIABLE_FN_GET_NEXT_VARIABLE_NAME: {
      Bytes Buffer(32, 0);
      return Message(Function,
                     PayloadOf(MM_VARIABLE_NEXT_NAME_PAYLOAD{TestVendorGuid, 32}, Buffer));
    }
    case MM_VARIABLE_FN_QUERY_VARIABLE_INFO: {
      MM_VARIABLE_QUERY_PAYLOAD Query = {};
      Query.Attributes = Attributes;
      return Message(Function, PayloadOf(Query));
    }
    case MM_VARIABLE_FN_LOCK_VARIABLE:
      return Message(Function, PayloadOf(MM_VARIABLE_LOCK_PAYLOAD{TestVendorGuid, NameSize}, Name));
    case MM_VARIABLE_FN_PROPERTY_SET:
    case MM_VARIABLE_FN_PROPERTY_GET:
      return Message(
          Function,
          PayloadOf(MM_VARIABLE_PROPERTY_PAYLOAD{TestVendorGuid, NameSize, {1, 0, 0, 0, 1, 8}},
                    Name));
    case MM_VARIABLE_FN_INIT_RUNTIME_CACHE:
      return Message(Function, PayloadOf(CacheContext()));
    default:
      return Message(Function, Bytes(16, 0));
    }
  }

  // One rewrite of what the normal world owns while Function is served.
  void Rewrite(UINTN Function, std::mt19937 &Random) {
    static const UINT32 Sizes[] = {0,          1,          2,          3,          4,
                                   27,         28,         0x100,      0x27F0,     0x2800,
                                   0x3FB8,     0x4000,     0x4001,     0x7FFFFFFF, 0xFFFFFFE3,
                                   0xFFFFFFE4, 0xFFFFFFF0, 0xFFFFFFFE, 0xFFFFFFFF};
    auto Size = [&]() -> UINT32 {
      return Random() % 4 == 0 ? Random() % 0x3000 : Sizes[Random() % std::size(Sizes)];
    };
    auto Characters = [&](size_t Offset, size_t Count) {
      for (size_t Index = 0; Index < Count; Index++) {
        *BytesAt(Offset + Index) = Random() % 3 == 0 ? 0 : static_cast<uint8_t>(Random());
      }
    };
    switch (Random() % 4) {
    case 0:
      // The message length, never past the room the request has.
      Put32At(16, Random() % (RequestRoom - 22));
      break;
    case 1:
      // The request's own sizes and name.
      switch (Function) {
      case MM_VARIABLE_FN_GET_VARIABLE:
      case MM_VARIABLE_FN_SET_VARIABLE:
        Put32At(PayloadAt + 16 + 4 * (Random() % 2), Size());
        Characters(PayloadAt + 28, 12);
        break;
      case MM_VARIABLE_FN_GET_NEXT_VARIABLE_NAME:
      case MM_VARIABLE_FN_LOCK_VARIABLE:
        Put32At(PayloadAt + 16, Size());
        Characters(PayloadAt + 20, 32);
        break;
      case MM_VARIABLE_FN_PROPERTY_SET:
      case MM_VARIABLE_FN_PROPERTY_GET:
        Put32At(PayloadAt + 16, Size());
        Characters(PayloadAt + 36, 12);
        break;
      case MM_VARIABLE_FN_QUERY_VARIABLE_INFO:
        Put32At(PayloadAt + 24, static_cast<UINT32>(Random()));
        break;
      default:
        break;
      }
      break;
    case 2: {
      // The sizes the caches declare.
      const size_t Caches[] = {HobCacheAt, NvCacheAt, VolatileCacheAt};
      const size_t Cache = Caches[Random() % 3];
      const UINT32 ToTheEnd = static_cast<UINT32>(NormalWorldSize - Cache);
      const UINT32 Choices[] = {Size(), ToTheEnd, ToTheEnd + 1};
      PutCacheSize(Cache, Choices[Random() % 3]);
      break;
    }
    default:
      *BytesAt(ReadLockAt + Random() % 2) = static_cast<uint8_t>(Random() % 3);
      break;
    }
  }

  // TRUE when the bytes of [Start, End) still hold the guard.
  bool Guarded(size_t Start, size_t End) const {
    for (size_t Offset = Start; Offset < End; Offset++) {
      if (*BytesAt(Offset) != NormalWorldGuard) {
        ADD_FAILURE() << "normal-world byte 0x" << std::hex << Offset << " was written";
        return false;
      }
    }
    return true;
  }
};

TEST_F(HostileNormalWorldTest, RewritingRequestsInFlightReachesNothingOutsideTheCheckedRanges) {
  Serve({.Nv = {{.Name = u"Kept", .Data = {1, 2, 3}}},
         .Volatile = {{.Name = u"Vol", .Data = {4}, .Attributes = BsRt}},
         .Hob = std::vector<TestRecord>{{.Name = u"Hob", .Data = {5}}}});
  for (size_t Cache : {HobCacheAt, NvCacheAt, VolatileCacheAt}) {
    PutCacheSize(Cache, 0x1000);
  }
  ASSERT_EQ(Client.InitRuntimeCache(CacheContext()), EFI_SUCCESS);

  std::mutex Lock;
  UINTN Serving = 0; // the function in flight, 0 between requests
  std::atomic<bool> Stop = false;
  std::thread Hostile([&] {
    std::mt19937 Random(20240611);
    while (!Stop) {
      std::lock_guard Guard(Lock);
      if (Serving != 0) {
        Rewrite(Serving, Random);
      }
    }
  });

  std::vector<UINTN> Functions;
  for (UINTN Function = 1; Function <= MM_VARIABLE_FN_GET_RUNTIME_CACHE_INFO; Function++) {
    // The boot phases come last: after them most functions are refused.
    if (Function != MM_VARIABLE_FN_READY_TO_BOOT && Function != MM_VARIABLE_FN_EXIT_BOOT_SERVICES) {
      Functions.push_back(Function);
    }
  }
  Functions.push_back(99);
  constexpr unsigned Rounds = 500;
  for (unsigned Round = 0; Round <= Rounds; Round++) {
    const std::vector<UINTN> Last = {MM_VARIABLE_FN_READY_TO_BOOT, MM_VARIABLE_FN_SET_VARIABLE,
                                     MM_VARIABLE_FN_EXIT_BOOT_SERVICES, MM_VARIABLE_FN_SET_VARIABLE,
                                     MM_VARIABLE_FN_SYNC_RUNTIME_CACHE};
    for (UINTN Function : Round == Rounds ? Last : Functions) {
      const Bytes Request = RequestOf(Function, Round);
      {
        std::lock_guard Guard(Lock);
        Serving = Function;
      }
      (void)Communicate.Send(MM_VARIABLE_PROTOCOL_GUID, Request);
      std::lock_guard Guard(Lock);
      Serving = 0;
    }
  }
  Stop = true;
  Hostile.join();

  // Only the request, the flags and the copies were written.
  EXPECT_TRUE(Guarded(RequestRoom, ReadLockAt));
  EXPECT_TRUE(Guarded(HobFlushCompleteAt + 1, HobCacheAt));
  EXPECT_TRUE(Guarded(HobCacheAt + 0x1000, NvCacheAt));
  EXPECT_TRUE(Guarded(NvCacheAt + NvStoreSize, VolatileCacheAt));
  EXPECT_TRUE(Guarded(FarthestCopyEnd, NormalWorldSize));

  // The service is whole: a clean request is answered as before.
  const MmClient::VariableClient::Variable Kept = Client.ReadVariable(u"Kept", TestVendorGuid);
  EXPECT_EQ(Kept.Status, EFI_SUCCESS);
  EXPECT_EQ(Kept.Data, (Bytes{1, 2, 3}));
  ExpectCacheMirrorsLiveRegion();
}

} // namespace
