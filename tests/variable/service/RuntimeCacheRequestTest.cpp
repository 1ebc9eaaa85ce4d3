// The normal world's runtime caches through requests: registration and its
// refusals, the first copy, changes copied at once or held back while the
// normal world reads, and copies that stay inside both the store and the
// buffer the normal world registered, whatever its headers say later.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/variable/VariableRequestFixture.h"

using namespace Ostrel;

namespace {

constexpr size_t HobStoreSize = 0x1000; // as the fixture builds it

// The Size each copy's header declares when it is registered.
struct Sizes {
  UINT32 Hob = HobStoreSize;
  UINT32 Nv = NvStoreSize;
  UINT32 Volatile = VOLATILE_STORE_SIZE;
};

class RuntimeCacheRequestTest : public VariableRequestTest {
protected:
  void DeclareSizes(const Sizes &Declared) {
    PutCacheSize(HobCacheAt, Declared.Hob);
    PutCacheSize(NvCacheAt, Declared.Nv);
    PutCacheSize(VolatileCacheAt, Declared.Volatile);
  }

  EFI_STATUS Register(const Sizes &Declared = {}, bool WithHob = true) {
    DeclareSizes(Declared);
    return Client.InitRuntimeCache(CacheContext(WithHob));
  }

  UINT8 Flag(size_t At) const { return *BytesAt(At); }
  void SetFlag(size_t At, UINT8 Value) { *BytesAt(At) = Value; }

  Bytes Copy(size_t At, size_t Size) const { return Bytes(BytesAt(At), BytesAt(At) + Size); }
  Bytes NvStore() const {
    const auto *Cache = reinterpret_cast<const uint8_t *>(gNvVariableCache);
    return Bytes(Cache, Cache + NvStoreSize);
  }
  Bytes VolatileStore() const {
    return Bytes(VolatileBlock.begin(), VolatileBlock.begin() + VOLATILE_STORE_SIZE);
  }

  // True when Size bytes at At still hold the guard.
  bool Untouched(size_t At, size_t Size) const {
    for (size_t Index = 0; Index < Size; Index++) {
      if (*BytesAt(At + Index) != NormalWorldGuard) {
        ADD_FAILURE() << "normal-world byte 0x" << std::hex << At + Index << " was written";
        return false;
      }
    }
    return true;
  }
};

TEST_F(RuntimeCacheRequestTest, RegistrationMarksAFullCopyAndTheFirstFlushMakesIt) {
  Serve({.Nv = {{.Name = u"Nv", .Data = {1}}},
         .Volatile = {{.Name = u"Vol", .Data = {2}, .Attributes = BsRt}},
         .Hob = std::vector<TestRecord>{{.Name = u"Hob", .Data = {3}}}});
  EXPECT_EQ(Client.SyncRuntimeCache(), EFI_UNSUPPORTED) << "nothing is registered yet";

  SetFlag(ReadLockAt, 1);
  ASSERT_EQ(Register(), EFI_SUCCESS);
  EXPECT_EQ(Flag(ReadLockAt), FALSE);
  EXPECT_EQ(Flag(PendingUpdateAt), TRUE);
  EXPECT_EQ(Flag(HobFlushCompleteAt), FALSE);
  // Only the signatures so far; the data moves at the next flush.
  const Bytes Store = NvStore();
  EXPECT_EQ(Copy(NvCacheAt, 16), Bytes(Store.begin(), Store.begin() + 16));
  EXPECT_TRUE(Untouched(NvCacheAt + 20, NvStoreSize - 20));
  EXPECT_TRUE(Untouched(VolatileCacheAt + 20, VOLATILE_STORE_SIZE - 20));

  ASSERT_EQ(Client.SyncRuntimeCache(), EFI_SUCCESS);
  EXPECT_EQ(Flag(PendingUpdateAt), FALSE);
  EXPECT_EQ(Copy(NvCacheAt, NvStoreSize), NvStore());
  EXPECT_EQ(Copy(VolatileCacheAt, VOLATILE_STORE_SIZE), VolatileStore());
  EXPECT_EQ(Copy(HobCacheAt, HobStoreSize), HobStore());

  const MmClient::VariableClient::CacheInfo Info = Client.GetRuntimeCacheInfo();
  EXPECT_EQ(Info.Status, EFI_SUCCESS);
  EXPECT_EQ(Info.Info.TotalHobStorageSize, HobStoreSize);
  EXPECT_EQ(Info.Info.TotalNvStorageSize, NvStoreSize);
  EXPECT_EQ(Info.Info.TotalVolatileStorageSize, VOLATILE_STORE_SIZE);
  EXPECT_EQ(Info.Info.AuthenticatedVariableUsage, TRUE);
}

TEST_F(RuntimeCacheRequestTest, AChangeIsCopiedAtOnceUnlessTheNormalWorldHoldsItsReadLock) {
  Serve({.Nv = {{.Name = u"Nv", .Data = {1}}}});
  ASSERT_EQ(Register({}, false), EFI_SUCCESS);
  ASSERT_EQ(Client.SyncRuntimeCache(), EFI_SUCCESS);

  // Without the read lock each change reaches the copy with the change.
  ASSERT_EQ(Client.SetVariable(u"Nv", TestVendorGuid, NvBsRt, Bytes{5}), EFI_SUCCESS);
  EXPECT_EQ(Copy(NvCacheAt, NvStoreSize), NvStore());
  EXPECT_EQ(Flag(PendingUpdateAt), FALSE);
  ASSERT_EQ(Client.SetVariable(u"Vol", TestVendorGuid, BsRt, Bytes{6}), EFI_SUCCESS);
  EXPECT_EQ(Copy(VolatileCacheAt, VOLATILE_STORE_SIZE), VolatileStore());

  // While the normal world reads its copy, changes only mark it pending.
  SetFlag(ReadLockAt, TRUE);
  const Bytes NvBefore = Copy(NvCacheAt, NvStoreSize);
  const Bytes VolatileBefore = Copy(VolatileCacheAt, VOLATILE_STORE_SIZE);
  ASSERT_EQ(Client.SetVariable(u"Nv", TestVendorGuid, NvBsRt, Bytes{7}), EFI_SUCCESS);
  ASSERT_EQ(Client.SetVariable(u"Vol", TestVendorGuid, BsRt, Bytes{8}), EFI_SUCCESS);
  EXPECT_EQ(Copy(NvCacheAt, NvStoreSize), NvBefore);
  EXPECT_EQ(Copy(VolatileCacheAt, VOLATILE_STORE_SIZE), VolatileBefore);
  EXPECT_EQ(Flag(PendingUpdateAt), TRUE);
  EXPECT_NE(NvStore(), NvBefore);

  ASSERT_EQ(Client.SyncRuntimeCache(), EFI_SUCCESS);
  EXPECT_EQ(Copy(NvCacheAt, NvStoreSize), NvStore());
  EXPECT_EQ(Copy(VolatileCacheAt, VOLATILE_STORE_SIZE), VolatileStore());
  EXPECT_EQ(Flag(PendingUpdateAt), FALSE);
}

TEST_F(RuntimeCacheRequestTest, TheHobFlushTellsTheNormalWorldItsHobCopyIsDone) {
  Serve({.Hob = std::vector<TestRecord>{{.Name = u"Hob", .Data = {3}}}});
  ASSERT_EQ(Register(), EFI_SUCCESS);
  ASSERT_EQ(Client.SyncRuntimeCache(), EFI_SUCCESS);
  ASSERT_EQ(Client.SetVariable(u"New", TestVendorGuid, NvBsRt, Bytes{1}), EFI_SUCCESS);
  EXPECT_EQ(State.HobStoreBase, 0u);
  EXPECT_EQ(Flag(HobFlushCompleteAt), TRUE);
  EXPECT_EQ(StateList(LiveRecords()), (std::vector<std::string>{"New:3F", "Hob:3F"}));
  EXPECT_EQ(Copy(NvCacheAt, NvStoreSize), NvStore());
  EXPECT_EQ(Client.GetRuntimeCacheInfo().Info.TotalHobStorageSize, 0u);
}

TEST_F(RuntimeCacheRequestTest, PointersOutsideTheNormalWorldBufferAreRefused) {
  Serve({});
  // Addresses the partition owns, as the normal world could name them.
  const UINTN PartitionMemory = AddressOf(gNvVariableCache);
  const UINTN PayloadBuffer = AddressOf(gPayloadBuffer);
  const UINTN Start = AddressAt(0);
  const UINTN End = AddressAt(NormalWorldSize);
  struct Case {
    const char *What;
    size_t Field; // which pointer of the payload, by index
    UINTN Address;
    UINT32 DeclaredSize; // written at Address + 16 when that lies in the buffer
  };
  const Case Cases[] = {
      {"no read lock", 0, 0, 0},
      {"no pending flag", 1, 0, 0},
      {"no flush flag", 2, 0, 0},
      {"no NV cache", 4, 0, 0},
      {"no volatile cache", 5, 0, 0},
      {"read lock one byte before the buffer", 0, Start - 1, 0},
      {"pending flag at the buffer's end", 1, End, 0},
      {"flush flag in partition memory", 2, PayloadBuffer, 0},
      {"NV cache in partition memory", 4, PartitionMemory, 0},
      {"HOB cache in partition memory", 3, PartitionMemory, 0},
      {"volatile cache whose Size field lies past the buffer's end", 5, End - 8, 0},
      {"NV cache declaring less than a store header", 4, AddressAt(NvCacheAt), 27},
      {"NV cache declaring one byte past the buffer", 4, AddressAt(NvCacheAt),
       static_cast<UINT32>(NormalWorldSize - NvCacheAt + 1)},
      {"volatile cache declaring 4 GiB", 5, AddressAt(VolatileCacheAt), 0xFFFFFFFF},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    DeclareSizes({});
    MM_VARIABLE_CACHE_CONTEXT_PAYLOAD Payload = CacheContext();
    reinterpret_cast<UINTN *>(&Payload)[Each.Field] = Each.Address;
    if (Each.DeclaredSize != 0) {
      PutCacheSize(Each.Address - AddressAt(0), Each.DeclaredSize);
    }
    SetFlag(PendingUpdateAt, NormalWorldGuard);
    EXPECT_EQ(Client.InitRuntimeCache(Payload), EFI_ACCESS_DENIED);
    EXPECT_EQ(State.RuntimeCache.NvCache.Store, nullptr);
    EXPECT_EQ(Flag(PendingUpdateAt), NormalWorldGuard);
  }

  // At the very end of the buffer, and without a HOB copy, it is taken.
  DeclareSizes({});
  MM_VARIABLE_CACHE_CONTEXT_PAYLOAD Payload = CacheContext(false);
  Payload.VolatileCache = AddressAt(NormalWorldSize - VOLATILE_STORE_SIZE);
  PutCacheSize(NormalWorldSize - VOLATILE_STORE_SIZE, VOLATILE_STORE_SIZE);
  EXPECT_EQ(Client.InitRuntimeCache(Payload), EFI_SUCCESS);
  ASSERT_EQ(Client.SyncRuntimeCache(), EFI_SUCCESS);
  EXPECT_EQ(Copy(NormalWorldSize - VOLATILE_STORE_SIZE, VOLATILE_STORE_SIZE), VolatileStore());

  // Without the buffer's range from the HOB list no address is inside it.
  ResetNormalWorldBuffer();
  EXPECT_EQ(Client.InitRuntimeCache(Payload), EFI_ACCESS_DENIED);
}

TEST_F(RuntimeCacheRequestTest, CopiesStayInsideTheStoreAndTheRegisteredCopy) {
  Serve({.Nv = {{.Name = u"Nv", .Data = Bytes(0x300, 1)}}});
  // The NV copy is smaller than its store, the volatile copy larger.
  ASSERT_EQ(Register({.Nv = 0x100, .Volatile = VOLATILE_STORE_SIZE + 0x800}, false), EFI_SUCCESS);
  ASSERT_EQ(Client.SyncRuntimeCache(), EFI_SUCCESS);
  const Bytes Store = NvStore();
  EXPECT_EQ(Copy(NvCacheAt, 0x100), Bytes(Store.begin(), Store.begin() + 0x100));
  EXPECT_TRUE(Untouched(NvCacheAt + 0x100, NvStoreSize - 0x100));
  EXPECT_EQ(Copy(VolatileCacheAt, VOLATILE_STORE_SIZE), VolatileStore());
  EXPECT_TRUE(Untouched(VolatileCacheAt + VOLATILE_STORE_SIZE, 0x800));

  // The copies now carry the stores' own headers; the normal world claims
  // more in them, and the next changes still stop where they stopped.
  PutCacheSize(NvCacheAt, 0xFFFFFFFF);
  PutCacheSize(VolatileCacheAt, 0x7FFFFFFF);
  ASSERT_EQ(Client.SetVariable(u"Nv", TestVendorGuid, NvBsRt, Bytes(0x300, 2)), EFI_SUCCESS);
  ASSERT_EQ(Client.SetVariable(u"Vol", TestVendorGuid, BsRt, Bytes(0x40, 3)), EFI_SUCCESS);
  EXPECT_TRUE(Untouched(NvCacheAt + 0x100, NvStoreSize - 0x100));
  EXPECT_TRUE(Untouched(VolatileCacheAt + VOLATILE_STORE_SIZE, 0x800));
  const Bytes Volatile = VolatileStore();
  EXPECT_EQ(Copy(VolatileCacheAt + 20, VOLATILE_STORE_SIZE - 20),
            Bytes(Volatile.begin() + 20, Volatile.end()));
}

} // namespace
