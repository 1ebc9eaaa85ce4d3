// The memory overwrite request lock: its state machine through SetVariable,
// the key kept secret, and the end-of-DXE removal of what an earlier boot
// left in the NV store.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "VariableVendorGuids.h"
#include "tests/variable/VariableServiceFixture.h"

using namespace Ostrel;

namespace {

// Sends writes of the overwrite request and its lock variable through the variable service, then
// compares the returned status, what a read gives back and the in-memory gMorLock state. Start
// sets the service up anew, so a lock taken earlier in a test does not carry over. The table test
// runs Step rows through Write, which turns a Target into a name and a GUID. In the later tests
// the order of locking, end-of-DXE notification and leaving boot services decides the result.
const Bytes Key = {0x5A, 0x17, 0xC3, 0x88, 0x01, 0xFE, 0x42, 0x9D};
// Differs from Key in the last byte alone, 0x9E against 0x9D, so a comparison that stopped short
// of eight bytes would accept it.
const Bytes OtherKey = {0x5A, 0x17, 0xC3, 0x88, 0x01, 0xFE, 0x42, 0x9E};

enum Target { Mor, Lock, MorElsewhere };

struct Step {
  Target Variable;
  UINT32 Attributes;
  Bytes Data;
  EFI_STATUS Status;
};

class MorLockTest : public VariableServiceTest {
protected:
  // MorElsewhere gets the request's name too; its GUID alone tells it from Mor, so matching by
  // name is not enough.
  static std::u16string NameOf(Target Variable) {
    return Variable == Lock ? u"MemoryOverwriteRequestControlLock"
                            : u"MemoryOverwriteRequestControl";
  }
  static const EFI_GUID &GuidOf(Target Variable) {
    return Variable == Lock  ? MOR_LOCK_VARIABLE_GUID
           : Variable == Mor ? MEMORY_ONLY_RESET_CONTROL_GUID
                             : TestVendorGuid;
  }
  // The Status of the step is not looked at here; the caller compares it with the returned value.
  EFI_STATUS Write(const Step &Each) {
    return Set(NameOf(Each.Variable), Each.Attributes, Each.Data, GuidOf(Each.Variable));
  }
  ReadBack Read(Target Variable) const { return Get(NameOf(Variable), GuidOf(Variable)); }

  // Searches the raw device bytes rather than reading variables back, so a key left in a deleted
  // or superseded record would be found as well.
  bool DeviceHolds(const Bytes &Secret) const {
    return std::search(Fvb.Device.begin(), Fvb.Device.end(), Secret.begin(), Secret.end()) !=
           Fvb.Device.end();
  }
};

TEST_F(MorLockTest, TheLockFollowsItsStateMachine) {
  struct Case {
    const char *What;
    std::vector<Step> Steps;
    std::optional<Bytes> Stored; // the lock variable afterwards
    // Kept apart from Stored because the two can differ: once the lock variable is deleted, Stored
    // is empty while Locked is still TRUE.
    BOOLEAN Locked;
  };
  // A one-byte 1 locks without a key and is stored as 1. The eight-byte Key locks and is stored as
  // 2; the same eight bytes sent again unlock and store 0. After OtherKey the value stays 2 and
  // even Key is refused. Lock writes of 2, 3 and 9 bytes fail, and so does a one-byte 2, though a
  // read can return that value. Deletion comes as zero attributes or as empty data, so both forms
  // are tried on the locked request.
  const Case Cases[] = {
      {"lock without a key",
       {{Lock, NvBsRt, {1}, EFI_SUCCESS},
        {Mor, NvBsRt, {1}, EFI_ACCESS_DENIED},
        {Lock, NvBsRt, {0}, EFI_ACCESS_DENIED},
        {Lock, NvBsRt, Key, EFI_ACCESS_DENIED}},
       Bytes{1},
       TRUE},
      {"lock with a key, unlock with it",
       {{Lock, NvBsRt, Key, EFI_SUCCESS},
        {Mor, NvBsRt, {1}, EFI_ACCESS_DENIED},
        {Lock, NvBsRt, {0}, EFI_ACCESS_DENIED},
        {Lock, NvBsRt, Key, EFI_SUCCESS},
        {Mor, NvBsRt, {1}, EFI_SUCCESS}},
       Bytes{0},
       FALSE},
      {"a wrong key locks for the boot",
       {{Lock, NvBsRt, Key, EFI_SUCCESS},
        {Lock, NvBsRt, OtherKey, EFI_ACCESS_DENIED},
        {Lock, NvBsRt, Key, EFI_ACCESS_DENIED},
        {Mor, NvBsRt, {1}, EFI_ACCESS_DENIED}},
       Bytes{2},
       TRUE},
      {"unlocked writes of 0",
       {{Lock, NvBsRt, {0}, EFI_SUCCESS}, {Mor, NvBsRt, {1}, EFI_SUCCESS}},
       Bytes{0},
       FALSE},
      {"sizes, attributes and values",
       {{Lock, NvBsRt, {1, 0}, EFI_INVALID_PARAMETER},
        {Lock, NvBsRt, {1, 0, 0}, EFI_INVALID_PARAMETER},
        {Lock, NvBsRt, Bytes(9, 1), EFI_INVALID_PARAMETER},
        {Lock, NvBs, {1}, EFI_INVALID_PARAMETER},
        {Lock, NvBsRt, {5}, EFI_INVALID_PARAMETER},
        {Lock, NvBsRt, {2}, EFI_INVALID_PARAMETER},
        {Mor, NvBsRt, {1, 0}, EFI_INVALID_PARAMETER},
        {Mor, NvBs, {1}, EFI_INVALID_PARAMETER}},
       std::nullopt,
       FALSE},
      {"the request cannot be deleted while locked",
       {{Mor, NvBsRt, {1}, EFI_SUCCESS},
        {Lock, NvBsRt, {1}, EFI_SUCCESS},
        {Mor, 0, {}, EFI_ACCESS_DENIED},
        {Mor, NvBsRt, {}, EFI_ACCESS_DENIED},
        {Mor, 0, {1}, EFI_ACCESS_DENIED},
        {Lock, NvBsRt, {}, EFI_SUCCESS},
        {Mor, NvBsRt, {1}, EFI_ACCESS_DENIED}},
       std::nullopt,
       TRUE},
      {"the request can be deleted while unlocked",
       {{Mor, NvBsRt, {1}, EFI_SUCCESS},
        {Lock, NvBsRt, Key, EFI_SUCCESS},
        {Lock, NvBsRt, Key, EFI_SUCCESS},
        {Mor, 0, {}, EFI_SUCCESS},
        {Mor, 0, {}, EFI_NOT_FOUND}},
       Bytes{0},
       FALSE},
      {"another vendor GUID is not held",
       {{Lock, NvBsRt, {1}, EFI_SUCCESS},
        {MorElsewhere, NvBs, {1, 2, 3}, EFI_SUCCESS},
        {MorElsewhere, NvBs, {4}, EFI_SUCCESS}},
       Bytes{1},
       TRUE},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    // The first case ends locked, so without a new start the second one could not take the lock.
    Start({});
    for (size_t Index = 0; Index < Each.Steps.size(); Index++) {
      SCOPED_TRACE("step " + std::to_string(Index));
      EXPECT_EQ(Write(Each.Steps[Index]), Each.Steps[Index].Status);
    }
    const ReadBack Stored = Read(Lock);
    EXPECT_EQ(Stored.Status, Each.Stored ? EFI_SUCCESS : EFI_NOT_FOUND);
    if (Each.Stored) {
      EXPECT_EQ(Stored.Data, *Each.Stored);
      EXPECT_EQ(Stored.Attributes, NvBsRt);
    }
    EXPECT_EQ(gMorLock.Locked, Each.Locked);
    EXPECT_FALSE(DeviceHolds(Key)) << "the key never reaches the store";
    ExpectCacheMirrorsLiveRegion();
  }
}

TEST_F(MorLockTest, TheKeyIsKeptOnlyWhileItLocks) {
  Start({});
  ASSERT_EQ(Set(u"MemoryOverwriteRequestControlLock", NvBsRt, Key, MOR_LOCK_VARIABLE_GUID),
            EFI_SUCCESS);
  EXPECT_EQ(Bytes(gMorLock.Key, gMorLock.Key + sizeof(gMorLock.Key)), Key);
  EXPECT_FALSE(gMorLock.KeyEmpty);
  ASSERT_EQ(Set(u"MemoryOverwriteRequestControlLock", NvBsRt, OtherKey, MOR_LOCK_VARIABLE_GUID),
            EFI_ACCESS_DENIED);
  // A wrong key wipes the kept one, which leaves nothing for a later correct key to match.
  EXPECT_EQ(Bytes(gMorLock.Key, gMorLock.Key + sizeof(gMorLock.Key)), Bytes(8, 0));
  EXPECT_TRUE(gMorLock.KeyEmpty);

  Start({});
  ASSERT_EQ(Set(u"MemoryOverwriteRequestControlLock", NvBsRt, Key, MOR_LOCK_VARIABLE_GUID),
            EFI_SUCCESS);
  ASSERT_EQ(Set(u"MemoryOverwriteRequestControlLock", NvBsRt, Key, MOR_LOCK_VARIABLE_GUID),
            EFI_SUCCESS);
  EXPECT_EQ(Bytes(gMorLock.Key, gMorLock.Key + sizeof(gMorLock.Key)), Bytes(8, 0));
  EXPECT_TRUE(gMorLock.KeyEmpty);
  EXPECT_FALSE(gMorLock.Locked);
}

// The state in gMorLock may change only once the lock variable has been written; otherwise memory
// and store would disagree after an error.
TEST_F(MorLockTest, AFailedLockWriteChangesNoState) {
  // Before the write service is ready the lock variable cannot be written.
  Start({.WriteServiceReady = false});
  EXPECT_EQ(Set(u"MemoryOverwriteRequestControlLock", NvBsRt, {1}, MOR_LOCK_VARIABLE_GUID),
            EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(Set(u"MemoryOverwriteRequestControlLock", NvBsRt, Key, MOR_LOCK_VARIABLE_GUID),
            EFI_NOT_AVAILABLE_YET);
  EXPECT_FALSE(gMorLock.Locked);
  EXPECT_TRUE(gMorLock.KeyEmpty);

  // A device that refuses the unlock keeps the lock and the key.
  Start({});
  ASSERT_EQ(Set(u"MemoryOverwriteRequestControlLock", NvBsRt, Key, MOR_LOCK_VARIABLE_GUID),
            EFI_SUCCESS);
  // Writes holds the device writes so far and FailWrite is the index of the one to fail: with 5
  // recorded, index 5 is the next, which belongs to the unlock below.
  Fvb.FailWrite = Fvb.Writes.size();
  Fvb.FailStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(Set(u"MemoryOverwriteRequestControlLock", NvBsRt, Key, MOR_LOCK_VARIABLE_GUID),
            EFI_DEVICE_ERROR);
  EXPECT_TRUE(gMorLock.Locked);
  EXPECT_FALSE(gMorLock.KeyEmpty);
  // With the fault removed the same key works, so the failed attempt neither wiped it nor counted
  // as a wrong key.
  Fvb.FailWrite.reset();
  EXPECT_EQ(Set(u"MemoryOverwriteRequestControlLock", NvBsRt, Key, MOR_LOCK_VARIABLE_GUID),
            EFI_SUCCESS);
  EXPECT_FALSE(gMorLock.Locked);
}

TEST_F(MorLockTest, TheEndOfDxeRemovesWhatAnEarlierBootLeft) {
  // The lock record's 2 is what a lock with a key stores; the key itself is not in the store. The
  // third record shares the request's name under another GUID and must survive.
  const std::vector<TestRecord> Left = {
      {.Name = u"MemoryOverwriteRequestControl",
       .Data = {1},
       .Guid = MEMORY_ONLY_RESET_CONTROL_GUID},
      {.Name = u"MemoryOverwriteRequestControlLock", .Data = {2}, .Guid = MOR_LOCK_VARIABLE_GUID},
      {.Name = u"MemoryOverwriteRequestControl", .Data = {1}, .Guid = TestVendorGuid}};
  Start({.Nv = Left});
  EnterEndOfDxe();
  EXPECT_EQ(Read(Mor).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Read(Lock).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Read(MorElsewhere).Status, EFI_SUCCESS);
  ExpectCacheMirrorsLiveRegion();

  // Before the write service was ready the step does nothing.
  Start({.Nv = Left, .WriteServiceReady = false});
  EnterEndOfDxe();
  EXPECT_EQ(Read(Mor).Status, EFI_SUCCESS);
  EXPECT_EQ(Read(Lock).Status, EFI_SUCCESS);
}

TEST_F(MorLockTest, OnlyTheServicesOwnDeletionRemovesALockedRequest) {
  Start({.Nv = {{.Name = u"MemoryOverwriteRequestControl",
                 .Data = {1},
                 .Guid = MEMORY_ONLY_RESET_CONTROL_GUID}}});
  ASSERT_EQ(Write({Lock, NvBsRt, {1}, EFI_SUCCESS}), EFI_SUCCESS);
  EXPECT_EQ(Write({Mor, 0, {}, EFI_ACCESS_DENIED}), EFI_ACCESS_DENIED);
  EXPECT_EQ(Read(Mor).Data, Bytes{1});
  EnterEndOfDxe();
  EXPECT_EQ(Read(Mor).Status, EFI_NOT_FOUND) << "what an earlier boot left goes";
}

// The end-of-DXE step acts once a boot, before run time: asked for again by
// the normal world, it would remove the request this boot made.
TEST_F(MorLockTest, TheEndOfDxeActsOnceABootAndNeverAtRunTime) {
  struct Case {
    const char *What;
    bool EndOfDxeFirst;
  };
  const Case Cases[] = {{"asked for again after the end of DXE", true},
                        {"asked for first at run time", false}};
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Start({});
    if (Each.EndOfDxeFirst) {
      ASSERT_EQ(EndOfDxeNotify(nullptr, nullptr, nullptr), EFI_SUCCESS);
    }
    // The request goes first, since once the lock is taken this write would be refused.
    ASSERT_EQ(Write({Mor, NvBsRt, {1}, EFI_SUCCESS}), EFI_SUCCESS);
    ASSERT_EQ(Write({Lock, NvBsRt, Key, EFI_SUCCESS}), EFI_SUCCESS);
    if (Each.EndOfDxeFirst) {
      // A repeat reports success although it removes nothing, so the reads below are what prove it
      // had no effect.
      EXPECT_EQ(EndOfDxeNotify(nullptr, nullptr, nullptr), EFI_SUCCESS);
    }
    ExitBootServices();
    EXPECT_EQ(EndOfDxeNotify(nullptr, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Read(Mor).Data, Bytes{1});
    EXPECT_EQ(Read(Lock).Data, Bytes{2});
    EXPECT_TRUE(gMorLock.Locked);
  }
}

} // namespace
