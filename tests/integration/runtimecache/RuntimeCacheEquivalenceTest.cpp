// The normal world's runtime cache answers as the service does: over a
// seeded random sequence of writes, appends, deletions and reads before and
// after exit-boot-services, while another thread holds ReadLock and reads;
// a write made while a reader holds ReadLock reaches the copies only at the
// next reader's sync; and SetupMode, which the service changes in place at
// run time, reaches them too.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "SecureBootVariables.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "tests/integration/runtimecache/RuntimeCacheFixture.h"
#include "tests/support/SecureBootKeys.h"

namespace {

using namespace RuntimeCacheTest;
using MmClient::RuntimeCacheTransport;

constexpr EFI_GUID VENDOR_A = {
    0x6B3F2E10, 0x4C1D, 0x4A8E, {0x9F, 0x21, 0x7D, 0x55, 0x0C, 0xB3, 0x18, 0xE4}};
constexpr EFI_GUID VENDOR_B = {
    0x0D9A47C2, 0xE6F1, 0x4B37, {0x8A, 0x6C, 0x13, 0xF0, 0x2B, 0x97, 0x5E, 0x41}};

constexpr uint32_t NV_BS_RT =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;

// The copies as they stand, copied out.
struct Copies {
  Bytes Volatile, Hob, Nv;
  bool operator==(const Copies &) const = default;
};

Copies CopiesOf(const RuntimeCacheTransport &Cache) {
  const RuntimeCacheTransport::Snapshot Now = Cache.Cached();
  return {{Now.Volatile.begin(), Now.Volatile.end()},
          {Now.Hob.begin(), Now.Hob.end()},
          {Now.Nv.begin(), Now.Nv.end()}};
}

// A reader on another thread: hold after hold, it reads under ReadLock and
// checks that the copies do not move while it holds it.
class ContendingReader {
public:
  explicit ContendingReader(RuntimeCacheTransport &Cache)
      : Thread([this, &Cache] { Run(Cache); }) {}
  ~ContendingReader() { Stop(); }

  void Stop() {
    Stopping = true;
    if (Thread.joinable())
      Thread.join();
  }
  // How many holds it made, and in how many the copies moved.
  uint64_t Holds() const { return HoldCount; }
  uint64_t Moved() const { return MovedCount; }

private:
  void Run(RuntimeCacheTransport &Cache) {
    Bytes Message = MessageOf(MM_VARIABLE_FN_GET_NEXT_VARIABLE_NAME, NextPayload(u"", {}, 256));
    while (!Stopping) {
      const RuntimeCacheTransport::ReadLockHold Hold(Cache);
      const Copies Before = CopiesOf(Cache);
      for (int Step = 0; Step < 4; Step++) {
        Bytes Asked = Message;
        Hold.Answer(Asked);
        std::this_thread::yield();
      }
      if (!(CopiesOf(Cache) == Before))
        ++MovedCount;
      ++HoldCount;
      // Between holds the other readers get their turn.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  std::atomic<bool> Stopping{false};
  std::atomic<uint64_t> HoldCount{0}, MovedCount{0};
  std::thread Thread;
};

class RandomSequence {
public:
  explicit RandomSequence(uint32_t Seed) : Random(Seed) {}

  uint32_t Below(uint32_t Bound) {
    return std::uniform_int_distribution<uint32_t>(0, Bound - 1)(Random);
  }

  std::u16string Name() {
    static const std::u16string Names[] = {u"Alpha", u"Beta", u"Gamma", u"Delta", u"Epsilon",
                                           u"Zeta",  u"Eta",  u"Theta", u"Iota",  u"KappaLonger"};
    return Names[Below(std::size(Names))];
  }
  EFI_GUID Guid() { return Below(2) == 0 ? VENDOR_A : VENDOR_B; }
  uint32_t Attributes() {
    static const uint32_t Choices[] = {NV_BS_RT, NV_BS_RT, NV_BS, BS_RT, BS};
    return Choices[Below(std::size(Choices))];
  }
  Bytes Data() {
    Bytes Data(1 + Below(300));
    for (uint8_t &Byte : Data)
      Byte = static_cast<uint8_t>(Random());
    return Data;
  }

private:
  std::mt19937 Random;
};

class RuntimeCacheEquivalenceTest : public RuntimeCacheFixture {
protected:
  // Operations of the sequence, each followed by the reads it may change.
  void RunSequence(RandomSequence &Random, int Operations) {
    for (int Index = 0; Index < Operations && !HasFailure(); Index++) {
      SCOPED_TRACE("operation " + std::to_string(Index));
      const std::u16string Name = Random.Name();
      const EFI_GUID Guid = Random.Guid();
      switch (Random.Below(10)) {
      case 0:
      case 1:
      case 2:
      case 3:
        (void)Cached->SetVariable(Name, Guid, Random.Attributes(), Random.Data());
        CompareGet(Name, Guid, 512);
        break;
      case 4:
        (void)Cached->SetVariable(Name, Guid, Random.Attributes() | EFI_VARIABLE_APPEND_WRITE,
                                  Random.Data());
        CompareGet(Name, Guid, 1024);
        break;
      case 5:
        (void)Cached->SetVariable(Name, Guid, Random.Attributes(), {});
        CompareGet(Name, Guid, 16);
        break;
      case 6:
      case 7: {
        // Too small, exactly empty, and roomy buffers alike.
        static const UINTN Rooms[] = {0, 1, 8, 64, 301, 2048};
        CompareGet(Name, Guid, Rooms[Random.Below(std::size(Rooms))]);
        break;
      }
      case 8:
        Compare(MM_VARIABLE_FN_GET_NEXT_VARIABLE_NAME,
                NextPayload(Name, Guid, 2 * (1 + Random.Below(16))));
        break;
      default:
        CompareEnumeration(2 * (1 + Random.Below(12)));
        break;
      }
    }
  }

  // The variables the service writes itself, and an enumeration.
  void CompareEverything() {
    for (const auto &[Name, Guid] :
         {std::pair{std::u16string(SETUP_MODE_NAME), EFI_GLOBAL_VARIABLE},
          std::pair{std::u16string(SECURE_BOOT_NAME), EFI_GLOBAL_VARIABLE},
          std::pair{std::u16string(VENDOR_KEYS_NAME), EFI_GLOBAL_VARIABLE},
          std::pair{std::u16string(SIGNATURE_SUPPORT_NAME), EFI_GLOBAL_VARIABLE}})
      CompareGet(Name, Guid, 256);
    EXPECT_GT(CompareEnumeration(512), 0u);
  }
};

// Seeded, so that a failure is repeated by running the same seed again.
class RandomOperationsTest : public RuntimeCacheEquivalenceTest,
                             public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RandomOperationsTest, AnswerAsTheServiceAtBootAndRunTimeWithAReaderContending) {
  RandomSequence Random(GetParam());
  ContendingReader Reader(*Cache);
  CompareEverything();
  RunSequence(Random, 300);
  ASSERT_EQ(Service->ReadyToBoot(), EFI_SUCCESS);
  RunSequence(Random, 50);
  ASSERT_EQ(Service->ExitBootServices(), EFI_SUCCESS);
  CompareEverything();
  RunSequence(Random, 300);
  CompareEverything();
  Reader.Stop();
  EXPECT_GT(Reader.Holds(), 0u);
  EXPECT_EQ(Reader.Moved(), 0u) << "the copies changed under ReadLock";
  // Some writes came while the reader held ReadLock: held back, then
  // fetched by a sync (the first sync is the registration's).
  EXPECT_GT(Cache->Statistics().Syncs, 1u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomOperationsTest, ::testing::Values(20u, 15u, 2024u));

TEST_F(RuntimeCacheEquivalenceTest, AWriteUnderReadLockWaitsForTheNextReadersSync) {
  const Bytes Old = {1, 2, 3}, New = {4, 5, 6, 7};
  ASSERT_EQ(Cached->SetVariable(u"Held", VENDOR_A, NV_BS_RT, Old), EFI_SUCCESS);
  CompareGet(u"Held", VENDOR_A, 16);
  const uint64_t SyncsBefore = Cache->Statistics().Syncs;
  {
    const RuntimeCacheTransport::ReadLockHold Hold(*Cache);
    const Copies Before = CopiesOf(*Cache);
    EXPECT_TRUE(Cache->Cached().ReadLock);
    // Writes do not wait for readers.
    ASSERT_EQ(Cached->SetVariable(u"Held", VENDOR_A, NV_BS_RT, New), EFI_SUCCESS);
    ASSERT_EQ(Cached->SetVariable(u"Fresh", VENDOR_B, BS_RT, New), EFI_SUCCESS);
    EXPECT_TRUE(Cache->Cached().PendingUpdate);
    EXPECT_TRUE(CopiesOf(*Cache) == Before);
    Bytes Message = MessageOf(MM_VARIABLE_FN_GET_VARIABLE, GetPayload(u"Held", VENDOR_A, 16));
    ASSERT_TRUE(Hold.Answer(Message));
    const Bytes Data(Message.end() - 16, Message.end() - 13);
    EXPECT_EQ(Data, Old);
  }
  EXPECT_FALSE(Cache->Cached().ReadLock);
  CompareGet(u"Held", VENDOR_A, 16);
  CompareGet(u"Fresh", VENDOR_B, 16);
  EXPECT_EQ(Cache->Statistics().Syncs, SyncsBefore + 1);
  EXPECT_FALSE(Cache->Cached().PendingUpdate);
}

// Stops and joins a thread on every way out of a test.
struct Joined {
  std::atomic<bool> &Stopping;
  std::thread &Thread;
  ~Joined() {
    Stopping = true;
    if (Thread.joinable())
      Thread.join();
  }
};

TEST_F(RuntimeCacheEquivalenceTest, ReadersUnderReadLockSeeWritesWholeAndInOrder) {
  // The writer sets First and then Second to the same counter; a reader
  // holding ReadLock reads Second, then First, from one standing copy. At
  // boot time First is volatile and Second is not, so the two lie in
  // different copies; at run time, when a volatile variable cannot be
  // written, both are non-volatile.
  struct Pair {
    const char16_t *First, *Second;
    uint32_t FirstAttributes;
  };
  static constexpr Pair Phases[] = {{u"First", u"Second", BS_RT},
                                    {u"FirstAtRunTime", u"SecondAtRunTime", NV_BS_RT}};
  std::atomic<int> Phase{0};
  std::atomic<bool> Stopping{false};
  std::atomic<uint64_t> Holds{0}, Torn{0};
  std::thread Reader([&] {
    while (!Stopping) {
      const RuntimeCacheTransport::ReadLockHold Hold(*Cache);
      const Pair &Names = Phases[Phase.load()];
      uint64_t Values[2] = {};
      bool Found = true;
      for (const auto &[Index, Name] : {std::pair{1, Names.Second}, std::pair{0, Names.First}}) {
        Bytes Message = MessageOf(MM_VARIABLE_FN_GET_VARIABLE, GetPayload(Name, VENDOR_A, 8));
        MM_VARIABLE_COMM_HEADER Header = {};
        Found = Found && Hold.Answer(Message);
        std::memcpy(&Header, Message.data(), sizeof(Header));
        Found = Found && Header.ReturnStatus == EFI_SUCCESS;
        std::memcpy(&Values[Index], Message.data() + Message.size() - 8, 8);
        std::this_thread::yield();
      }
      if (Found && Values[0] != Values[1] && Values[0] != Values[1] + 1)
        ++Torn;
      ++Holds;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  const Joined Join{Stopping, Reader};
  // Run time has no reclaim: the one before it leaves room for its writes.
  for (uint64_t Counter = 1; Counter <= 190 && !HasFailure(); Counter++) {
    if (Counter == 151) {
      ASSERT_EQ(Service->ReadyToBoot(), EFI_SUCCESS);
      ASSERT_EQ(Service->ExitBootServices(), EFI_SUCCESS);
      Phase = 1;
    }
    const Pair &Names = Phases[Phase.load()];
    const Bytes Value(reinterpret_cast<const uint8_t *>(&Counter),
                      reinterpret_cast<const uint8_t *>(&Counter) + 8);
    ASSERT_EQ(Cached->SetVariable(Names.First, VENDOR_A, Names.FirstAttributes, Value),
              EFI_SUCCESS);
    ASSERT_EQ(Cached->SetVariable(Names.Second, VENDOR_A, NV_BS_RT, Value), EFI_SUCCESS);
    if (Counter % 10 == 0) {
      CompareGet(Names.First, VENDOR_A, 8);
      CompareGet(Names.Second, VENDOR_A, 8);
    }
  }
  Stopping = true;
  Reader.join();
  EXPECT_GT(Holds.load(), 0u);
  EXPECT_EQ(Torn.load(), 0u);
}

TEST_F(RuntimeCacheEquivalenceTest, SetupModeChangedAtRunTimeReachesTheCopies) {
  const SecureBootKeys &Keys = SharedSecureBootKeys();
  constexpr uint32_t KEY_ATTRIBUTES = NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  EXPECT_EQ(CompareGet(SETUP_MODE_NAME, EFI_GLOBAL_VARIABLE, 1).Payload.back(),
            PLATFORM_MODE_SETUP);
  ASSERT_EQ(Service->ReadyToBoot(), EFI_SUCCESS);
  ASSERT_EQ(Service->ExitBootServices(), EFI_SUCCESS);

  // Enrolling PK at run time gives user mode, written in place.
  ASSERT_EQ(Cached->SetVariable(u"PK", EFI_GLOBAL_VARIABLE, KEY_ATTRIBUTES,
                                SignedWrite(u"PK", EFI_GLOBAL_VARIABLE, KEY_ATTRIBUTES,
                                            MakeTime(2024, 5, 1, 12, 0, 0),
                                            EfitoolsSignatureList(Keys.Pk), Keys.Pk)),
            EFI_SUCCESS);
  EXPECT_EQ(CompareGet(SETUP_MODE_NAME, EFI_GLOBAL_VARIABLE, 1).Payload.back(), PLATFORM_MODE_USER);

  // Deleting it, signed by itself, gives setup mode again.
  ASSERT_EQ(Cached->SetVariable(u"PK", EFI_GLOBAL_VARIABLE, KEY_ATTRIBUTES,
                                SignedWrite(u"PK", EFI_GLOBAL_VARIABLE, KEY_ATTRIBUTES,
                                            MakeTime(2024, 5, 1, 12, 0, 1), {}, Keys.Pk)),
            EFI_SUCCESS);
  EXPECT_EQ(CompareGet(SETUP_MODE_NAME, EFI_GLOBAL_VARIABLE, 1).Payload.back(),
            PLATFORM_MODE_SETUP);
  CompareEnumeration(64);
}

} // namespace
