// The variable request handler through the real request path: its entry
// checks, the payloads too short for their function, the size, overflow and
// terminator checks, and every function's answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/variable/VariableRequestFixture.h"
#include "variable/check/VariableLock.h"

using namespace Ostrel;

namespace {

// The largest payload, in bytes, that a request may carry after its 8-byte header. The tests use
// it on both sides: 10216 bytes are served, 10217 are dropped.
constexpr UINTN AuthenticatedPayloadLimit = 10216;

// The bytes include the two-byte terminator, so u"A" gives 4 bytes and u"Var" gives 8. The
// NameSize values in the cases below count on that.
Bytes Name(const std::u16string &Text) {
  return NameBytes(Text);
}

// First is taken by value, so a name such as A can be joined again in a later case without having
// grown.
Bytes Join(Bytes First, const Bytes &Second) {
  First.insert(First.end(), Second.begin(), Second.end());
  return First;
}

// DataSize and NameSize are only what the payload declares; Tail is what it really carries, the
// name first and the data after it. Keeping them apart lets a case declare more than it sends. The
// fixed part takes 28 bytes (a 16-byte GUID and three 4-byte fields), so the name starts at
// payload offset 28.
Bytes AccessPayload(UINTN DataSize, UINTN NameSize, const Bytes &Tail, UINT32 Attributes = 0) {
  return PayloadOf(MM_VARIABLE_ACCESS_PAYLOAD{TestVendorGuid, DataSize, NameSize, Attributes},
                   Tail);
}

class VariableMmiHandlerTest : public VariableRequestTest {};

TEST_F(VariableMmiHandlerTest, EntryChecksDropTheMessageUntouched) {
  Serve({});
  Bytes Short = Message(MM_VARIABLE_FN_GET_PAYLOAD_SIZE, Bytes(4, 0));
  // Seven bytes are one short of the header's 8, so there is no complete ReturnStatus field to
  // answer in.
  Short.resize(7);
  const Bytes OverLimit =
      Message(MM_VARIABLE_FN_GET_PAYLOAD_SIZE, Bytes(AuthenticatedPayloadLimit + 1, 0));
  for (const Bytes &Raw : {Short, OverLimit}) {
    SCOPED_TRACE(Raw.size());
    // Send returns the buffer as the handler left it, so equality with Raw covers the header as
    // well as the payload.
    EXPECT_EQ(Send(Raw), Raw) << "the caller's ReturnStatus and payload must stay";
  }
  // A payload of exactly the limit is served.
  const Bytes AtLimit =
      Send(Message(MM_VARIABLE_FN_GET_PAYLOAD_SIZE, Bytes(AuthenticatedPayloadLimit, 0)));
  EXPECT_EQ(StatusOf(AtLimit), EFI_SUCCESS);
  // The answer overwrites the first four payload bytes, right behind the 8-byte header.
  EXPECT_EQ(Get32(AtLimit.data() + 8), AuthenticatedPayloadLimit);

  // No buffer or no size: nothing to answer in.
  UINTN Size = 16;
  EXPECT_EQ(MmiHandler(nullptr, nullptr, nullptr, &Size), EFI_SUCCESS);
  UINT8 Buffer[16] = {};
  EXPECT_EQ(MmiHandler(nullptr, nullptr, Buffer, nullptr), EFI_SUCCESS);
}

TEST_F(VariableMmiHandlerTest, WithoutTheServiceStateEveryFunctionIsRefused) {
  Serve({});
  // As after a start-up that could not set up the stores.
  gVariableState = nullptr;
  // The 40 payload bytes are more than the fixed part of GetVariable (28) or of the payload size
  // request (4), so the refusal comes from the absent state and not from a short message.
  for (UINTN Function : {MM_VARIABLE_FN_GET_VARIABLE, MM_VARIABLE_FN_EXIT_BOOT_SERVICES,
                         MM_VARIABLE_FN_GET_PAYLOAD_SIZE, MM_VARIABLE_FN_SYNC_RUNTIME_CACHE}) {
    SCOPED_TRACE(Function);
    EXPECT_EQ(StatusOf(Send(Message(Function, Bytes(40, 0)))), EFI_DEVICE_ERROR);
  }
  // The refused ExitBootServices request must not have switched the service to run time on its way
  // out.
  EXPECT_EQ(gAtRuntime, FALSE);
  // Points the global back at the fixture's State, so that nothing running after this test finds
  // it null.
  gVariableState = &State;
}

TEST_F(VariableMmiHandlerTest, APayloadTooShortForItsFunctionGetsNoAnswer) {
  Serve({});
  struct Case {
    UINTN Function;
    size_t Payload;
  };
  // Each length is one byte below what its function needs. GetVariable, for example, has a fixed
  // part of 28 bytes and gets 27, and the payload size request needs 4 and gets 3.
  const Case Cases[] = {
      {MM_VARIABLE_FN_GET_VARIABLE, 27},           {MM_VARIABLE_FN_GET_NEXT_VARIABLE_NAME, 19},
      {MM_VARIABLE_FN_SET_VARIABLE, 27},           {MM_VARIABLE_FN_QUERY_VARIABLE_INFO, 31},
      {MM_VARIABLE_FN_PROPERTY_GET, 35},           {MM_VARIABLE_FN_GET_PAYLOAD_SIZE, 3},
      {MM_VARIABLE_FN_GET_RUNTIME_CACHE_INFO, 15},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Function);
    const Bytes Raw = Message(Each.Function, Bytes(Each.Payload, 0x11));
    // Getting no answer means that even ReturnStatus keeps the value the caller put there, unlike
    // a refusal, which writes a status.
    EXPECT_EQ(Send(Raw), Raw);
  }
  // A registration too short to hold its pointers is refused instead.
  const Bytes Refused = Send(Message(MM_VARIABLE_FN_INIT_RUNTIME_CACHE, Bytes(23, 0)));
  // The registration payload starts with six 4-byte pointers, 24 bytes in all, so 23 cut off the
  // last one.
  EXPECT_EQ(StatusOf(Refused), EFI_ACCESS_DENIED);
}

TEST_F(VariableMmiHandlerTest, AccessPayloadsBreakingTheirSizesOrTerminatorAreRefused) {
  Serve({.Volatile = {{.Name = u"A", .Data = {7}, .Attributes = BsRt}}});
  // The same payload goes to GetVariable and then to SetVariable. The two expected statuses differ
  // only where an empty name passes the size checks: a read finds nothing, while a write rejects
  // the name.
  struct Case {
    const char *What;
    Bytes Payload;
    EFI_STATUS GetStatus;
    EFI_STATUS SetStatus;
  };
  const Bytes A = Name(u"A");
  // The sum checked is 28 + NameSize + DataSize, in 32 bits. With NameSize 0xFFFFFFFE and DataSize
  // 4 it wraps to 30, which would seem to fit the 36 bytes sent. DataSize 0xFFFFFFE3 reaches
  // 0xFFFFFFFF with the 28 and wraps to 3 only once NameSize 4 is added, so each addition needs
  // its own check. The terminator is looked for in the last whole character of NameSize: for 3
  // bytes that is the one at offset 28, for 6 bytes the one at 32.
  const Case Cases[] = {
      {"NameSize 0", AccessPayload(0, 0, {}), EFI_ACCESS_DENIED, EFI_ACCESS_DENIED},
      {"NameSize 3, character at 28 not 0", AccessPayload(0, 3, {'A', 0, 0}), EFI_ACCESS_DENIED,
       EFI_ACCESS_DENIED},
      {"NameSize 3, character at 28 is 0", AccessPayload(0, 3, {0, 0, 0}), EFI_NOT_FOUND,
       EFI_INVALID_PARAMETER},
      {"DataSize 0xFFFFFFF0", AccessPayload(0xFFFFFFF0, 4, A), EFI_ACCESS_DENIED,
       EFI_ACCESS_DENIED},
      {"DataSize one below the wrap", AccessPayload(0xFFFFFFFF - 28, 4, A), EFI_ACCESS_DENIED,
       EFI_ACCESS_DENIED},
      {"NameSize that wraps the sum", AccessPayload(4, 0xFFFFFFFE, Join(A, Bytes(4, 1))),
       EFI_ACCESS_DENIED, EFI_ACCESS_DENIED},
      {"data one byte past the payload", AccessPayload(5, 4, Join(A, Bytes(4, 1))),
       EFI_ACCESS_DENIED, EFI_ACCESS_DENIED},
      {"name one byte past the payload", AccessPayload(0, 6, A), EFI_ACCESS_DENIED,
       EFI_ACCESS_DENIED},
      {"terminated early, not at NameSize", AccessPayload(0, 6, {'A', 0, 0, 0, 'B', 0}),
       EFI_ACCESS_DENIED, EFI_ACCESS_DENIED},
      {"exactly filling the payload", AccessPayload(4, 4, Join(A, Bytes(4, 9)), BsRt), EFI_SUCCESS,
       EFI_SUCCESS},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    // Within the loop this request hides the fixture's Get method; the call after the loop is the
    // method again.
    const Bytes Get = Message(MM_VARIABLE_FN_GET_VARIABLE, Each.Payload);
    const Bytes Answer = Send(Get);
    EXPECT_EQ(StatusOf(Answer), Each.GetStatus);
    if (Each.GetStatus == EFI_ACCESS_DENIED) {
      // The comparison skips the 8 header bytes, because ReturnStatus there has changed.
      EXPECT_TRUE(std::equal(Answer.begin() + 8, Answer.end(), Get.begin() + 8))
          << "a refused request is not copied back";
    }
    // The snapshot and the cleared write log belong to this case alone, so a refused SetVariable
    // is shown to have touched neither the volatile store nor the device.
    const Bytes VolatileBefore = VolatileBlock;
    Fvb.Writes.clear();
    EXPECT_EQ(StatusOf(Send(Message(MM_VARIABLE_FN_SET_VARIABLE, Each.Payload))), Each.SetStatus);
    if (Each.SetStatus == EFI_ACCESS_DENIED) {
      EXPECT_EQ(VolatileBlock, VolatileBefore);
      EXPECT_TRUE(Fvb.Writes.empty());
    }
  }
  // Only the last case may write: its four bytes of 9 have replaced the single 7 stored at the
  // start.
  EXPECT_EQ(Get(u"A").Data, (Bytes{9, 9, 9, 9}));
}

TEST_F(VariableMmiHandlerTest, NextNameAndPropertyPayloadsBreakingTheirSizesAreRefused) {
  Serve({.Volatile = {{.Name = u"A", .Data = {7}, .Attributes = BsRt}}});
  // The fixed part here is 20 bytes, so NameSize 0xFFFFFFF0 would wrap the sum to 4, and NameSize
  // 8 needs 28 bytes where 26 are sent.
  auto Next = [](UINTN NameSize, const Bytes &Buffer) {
    return Message(MM_VARIABLE_FN_GET_NEXT_VARIABLE_NAME,
                   PayloadOf(MM_VARIABLE_NEXT_NAME_PAYLOAD{TestVendorGuid, NameSize}, Buffer));
  };
  // The property lies between NameSize and the name, so the name starts at offset 36. NameSize
  // 0xFFFFFFFE would wrap the sum to 34, inside the 40 bytes sent.
  auto Property = [](UINTN NameSize, const Bytes &Tail) {
    return Message(MM_VARIABLE_FN_PROPERTY_GET,
                   PayloadOf(MM_VARIABLE_PROPERTY_PAYLOAD{TestVendorGuid, NameSize, {}}, Tail));
  };
  struct Case {
    const char *What;
    Bytes Raw;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {"next name: NameSize past the payload", Next(8, Bytes(6, 0)), EFI_ACCESS_DENIED},
      {"next name: NameSize that wraps", Next(0xFFFFFFF0, Bytes(6, 0)), EFI_ACCESS_DENIED},
      {"next name: a one-byte name buffer", Next(0, Bytes(1, 0)), EFI_ACCESS_DENIED},
      {"next name: last character not 0, though the name ends before it",
       Next(6, {0, 0, 0, 0, 'B', 0}), EFI_ACCESS_DENIED},
      {"next name: from the empty name", Next(4, Bytes(4, 0)), EFI_SUCCESS},
      {"property: NameSize past the payload", Property(6, Name(u"A")), EFI_ACCESS_DENIED},
      {"property: NameSize that wraps", Property(0xFFFFFFFE, Name(u"A")), EFI_ACCESS_DENIED},
      {"property: NameSize 0", Property(0, Name(u"A")), EFI_ACCESS_DENIED},
      {"property: not terminated", Property(4, {'A', 0, 'B', 0}), EFI_ACCESS_DENIED},
      {"property: a name without a property", Property(4, Name(u"A")), EFI_NOT_FOUND},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    const Bytes Answer = Send(Each.Raw);
    EXPECT_EQ(StatusOf(Answer), Each.Status);
    if (Each.Status == EFI_ACCESS_DENIED) {
      EXPECT_TRUE(std::equal(Answer.begin() + 8, Answer.end(), Each.Raw.begin() + 8));
    }
  }
  // The enumeration answer came back in place: the first variable's name.
  const Bytes First = Send(Next(4, Bytes(4, 0)));
  // NameSize follows the 8-byte header and the 16-byte GUID; the name itself starts at 8 + 20 =
  // 28.
  EXPECT_EQ(Get32(First.data() + 8 + 16), 4u);
  EXPECT_EQ(Bytes(First.begin() + 28, First.end()), Name(u"A"));
}

TEST_F(VariableMmiHandlerTest, GetVariableAnswersTheSizeItNeeds) {
  Serve({.Nv = {{.Name = u"Var", .Data = {1, 2, 3, 4}}}});
  // With room for 3 of the 4 bytes, the answer still carries the size needed and the attributes,
  // so a caller can retry with the right buffer.
  const MmClient::VariableClient::Variable Small = Client.GetVariable(u"Var", TestVendorGuid, 3);
  EXPECT_EQ(Small.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Small.DataSize, 4u);
  EXPECT_EQ(Small.Attributes, NvBsRt);

  const MmClient::VariableClient::Variable Whole = Client.GetVariable(u"Var", TestVendorGuid, 8);
  EXPECT_EQ(Whole.Status, EFI_SUCCESS);
  // The answer's DataSize is the variable's real size, not the 8 bytes of room offered.
  EXPECT_EQ(Whole.DataSize, 4u);
  EXPECT_EQ(Whole.Data, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Client.ReadVariable(u"Var", TestVendorGuid).Data, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Client.ReadVariable(u"Missing", TestVendorGuid).Status, EFI_NOT_FOUND);
}

TEST_F(VariableMmiHandlerTest, VariablesAreWrittenListedQueriedAndDeletedThroughRequests) {
  Serve({.Nv = {{.Name = u"Kept", .Data = {1}}},
         .Volatile = {{.Name = u"Vol", .Data = {2}, .Attributes = BsRt}}});
  EXPECT_EQ(Client.SetVariable(u"New", TestVendorGuid, NvBsRt, Bytes{3, 3}), EFI_SUCCESS);
  EXPECT_EQ(StateList(LiveRecords()), (std::vector<std::string>{"Kept:3F", "New:3F"}));
  ExpectCacheMirrorsLiveRegion();
  EXPECT_EQ(Client.ReadVariable(u"New", TestVendorGuid).Data, (Bytes{3, 3}));

  const MmClient::VariableClient::Listing Listing = Client.ListVariables();
  // EFI_NOT_FOUND is how an enumeration ends after its last name, so here it means that the
  // listing is complete.
  EXPECT_EQ(Listing.Status, EFI_NOT_FOUND);
  std::vector<std::u16string> Names;
  for (const auto &Each : Listing.Names) {
    Names.push_back(Each.Name);
  }
  // Volatile variables are listed before non-volatile ones, and within the non-volatile store the
  // names come in the order they were written.
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"Vol", u"Kept", u"New"}));

  UINT64 Storage = 0, Remaining = 0, Largest = 0;
  // The direct call supplies the expected values, so the request is checked against the service's
  // own figures without repeating their arithmetic here.
  ASSERT_EQ(QueryVariableInfo(NvBsRt, &Storage, &Remaining, &Largest), EFI_SUCCESS);
  const MmClient::VariableClient::Space Space = Client.QueryVariableInfo(NvBsRt);
  EXPECT_EQ(Space.Status, EFI_SUCCESS);
  EXPECT_EQ(Space.MaximumVariableStorageSize, 16284u);
  EXPECT_EQ(Space.RemainingVariableStorageSize, Remaining);
  EXPECT_EQ(Space.MaximumVariableSize, Largest);
  EXPECT_EQ(Client.QueryVariableInfo(0).Status, EFI_INVALID_PARAMETER);

  // Attributes 0 with no data deletes the variable. The second deletion finds nothing left to
  // delete and says so.
  EXPECT_EQ(Client.SetVariable(u"New", TestVendorGuid, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(Client.ReadVariable(u"New", TestVendorGuid).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Client.SetVariable(u"New", TestVendorGuid, 0, {}), EFI_NOT_FOUND);
}

TEST_F(VariableMmiHandlerTest, PayloadSizeStatisticsAndUnknownFunctions) {
  Serve({});
  const MmClient::VariableClient::PayloadSize Size = Client.GetPayloadSize();
  EXPECT_EQ(Size.Status, EFI_SUCCESS);
  EXPECT_EQ(Size.Size, AuthenticatedPayloadLimit);
  EXPECT_EQ(Client.GetStatistics(), EFI_UNSUPPORTED);
  for (UINTN Function : {UINTN{0}, UINTN{15}, UINTN{99}, UINTN{0xFFFFFFFF}}) {
    SCOPED_TRACE(Function);
    const Bytes Raw = Message(Function, Bytes(4, 0x22));
    const Bytes Answer = Send(Raw);
    EXPECT_EQ(StatusOf(Answer), EFI_UNSUPPORTED);
    EXPECT_EQ(Answer.size(), Raw.size());
    // An unknown function changes the status only; the payload filled with 0x22 comes back as it
    // was sent.
    EXPECT_TRUE(std::equal(Answer.begin() + 8, Answer.end(), Raw.begin() + 8));
  }
}

TEST_F(VariableMmiHandlerTest, ReadyToBootOnceThenRunTime) {
  Serve({.Nv = {{.Name = u"BootOnly", .Data = {1}, .Attributes = NvBs}}});
  // EFI_NOT_READY is the answer to a well-formed lock request before the end of DXE; after it the
  // same request gets EFI_ACCESS_DENIED.
  EXPECT_EQ(Client.LockVariable(u"BootOnly", TestVendorGuid), EFI_NOT_READY);
  EXPECT_EQ(Client.ReadyToBoot(), EFI_SUCCESS);
  EXPECT_EQ(gEndOfDxe, TRUE);
  EXPECT_EQ(gReclaimForOsDone, TRUE);
  // A snapshot taken after the first ReadyToBoot, which did the reclaim. The second call must
  // succeed and leave the device's bytes as they are.
  const Bytes Region(Fvb.Device.begin(), Fvb.Device.end());
  EXPECT_EQ(Client.ReadyToBoot(), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(Region.begin(), Region.end(), Fvb.Device.begin()));

  // The end of DXE closes lock and property requests and cache registration.
  EXPECT_EQ(Client.LockVariable(u"BootOnly", TestVendorGuid), EFI_ACCESS_DENIED);
  EXPECT_EQ(Client.SetVariableProperty(u"BootOnly", TestVendorGuid, {1, 0, 0, 0, 0, 0}),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(Client.InitRuntimeCache(CacheContext()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Client.ReadVariable(u"BootOnly", TestVendorGuid).Status, EFI_SUCCESS);

  EXPECT_EQ(Client.ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(gAtRuntime, TRUE);
  EXPECT_EQ(Client.ReadyToBoot(), EFI_UNSUPPORTED);
  // BootOnly has no runtime attribute, so the variable that could still be read after ReadyToBoot
  // is hidden once boot services end.
  EXPECT_EQ(Client.ReadVariable(u"BootOnly", TestVendorGuid).Status, EFI_NOT_FOUND);
}

TEST_F(VariableMmiHandlerTest, LockAndPropertyRequestsReadTheirNameOnlyInsideThePayload) {
  Serve({});
  // The name starts at offset 20. u"Var" takes 8 bytes, so NameSize 10 needs 30 where 28 are sent,
  // and 0xFFFFFFFE would wrap the sum to 18.
  auto Lock = [](UINTN NameSize, const Bytes &Tail) {
    return Message(MM_VARIABLE_FN_LOCK_VARIABLE,
                   PayloadOf(MM_VARIABLE_LOCK_PAYLOAD{TestVendorGuid, NameSize}, Tail));
  };
  auto PropertySet = [](UINTN NameSize, const Bytes &Tail) {
    const VARIABLE_PROPERTY Property = {VARIABLE_PROPERTY_REVISION, 0, 0, 0, 1, 8};
    return Message(
        MM_VARIABLE_FN_PROPERTY_SET,
        PayloadOf(MM_VARIABLE_PROPERTY_PAYLOAD{TestVendorGuid, NameSize, Property}, Tail));
  };
  struct Case {
    const char *What;
    Bytes Raw;
    EFI_STATUS Status;
  };
  // EFI_NOT_READY for the lock and EFI_SUCCESS for the property show that the name passed the
  // checks. The payloads of 19 and 35 bytes are one short of the fixed parts, 20 and 36, and are
  // refused with a status rather than left unanswered.
  const Case Cases[] = {
      {"lock: a name", Lock(8, Name(u"Var")), EFI_NOT_READY},
      {"lock: unterminated", Lock(6, {'V', 0, 'a', 0, 'r', 0}), EFI_ACCESS_DENIED},
      {"lock: NameSize past the payload", Lock(10, Name(u"Var")), EFI_ACCESS_DENIED},
      {"lock: NameSize that wraps", Lock(0xFFFFFFFE, Name(u"Var")), EFI_ACCESS_DENIED},
      {"lock: no room for a name", Message(MM_VARIABLE_FN_LOCK_VARIABLE, Bytes(19, 0)),
       EFI_ACCESS_DENIED},
      {"property set: a name", PropertySet(8, Name(u"Var")), EFI_SUCCESS},
      {"property set: unterminated", PropertySet(6, {'V', 0, 'a', 0, 'r', 0}), EFI_ACCESS_DENIED},
      {"property set: NameSize past the payload", PropertySet(10, Name(u"Var")), EFI_ACCESS_DENIED},
      {"property set: no room for a name", Message(MM_VARIABLE_FN_PROPERTY_SET, Bytes(35, 0)),
       EFI_ACCESS_DENIED},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    EXPECT_EQ(StatusOf(Send(Each.Raw)), Each.Status);
  }

  // No pool for the policy record.
  static EFI_MM_SYSTEM_TABLE NoPool;
  // A copy of the working table in which only the pool allocation is replaced, so the other
  // services keep working. It is static because gMmst holds its address.
  NoPool = *Core.Mmst();
  NoPool.MmAllocatePool = [](EFI_MEMORY_TYPE, UINTN, VOID **) -> EFI_STATUS {
    return EFI_OUT_OF_RESOURCES;
  };
  gMmst = &NoPool;
  EXPECT_EQ(Client.LockVariable(u"Var", TestVendorGuid), EFI_OUT_OF_RESOURCES);
  // The working table must be back before anything else in the test allocates.
  gMmst = Core.Mmst();
}

TEST(VariableLockTest, APolicyRecordHoldsAtMost0xFFFFBytes) {
  MmCoreEnvironment Core;
  gMmst = Core.Mmst();
  // The record takes 44 + 2 * (Characters + 1) bytes. 32744 characters give 65534, which fits in
  // 0xFFFF; 32745 give 65536, which does not.
  struct Case {
    size_t Characters;
    bool Terminated;
    EFI_STATUS Status;
  };
  // 44 bytes, then the name and its terminator.
  const Case Cases[] = {
      {32744, true, EFI_NOT_READY},
      {32745, true, EFI_BUFFER_TOO_SMALL},
      {0, true, EFI_NOT_READY},
      // The name is read up to 0xFFFF characters, and no further.
      {0xFFFF, false, EFI_BUFFER_TOO_SMALL},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Characters);
    // In the unterminated case the vector holds exactly 0xFFFF characters, so reading one more
    // would leave its memory.
    std::vector<CHAR16> Text(Each.Characters, u'x');
    if (Each.Terminated) {
      Text.push_back(0);
    }
    EXPECT_EQ(RequestVariableLock(Text.data(), &TestVendorGuid), Each.Status);
  }
  // Core is local to this test, so a pointer to its table must not outlive it.
  gMmst = nullptr;
}

} // namespace
