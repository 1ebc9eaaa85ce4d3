// Start-up of the variable service through its real entry, beside the real
// RPMB and fault-tolerant write drivers: the stores it finds and counts, the
// HOB stores it takes over, stage two when the journal is up (at once or
// later, once), the last-write HOB, and the ways a start-up that cannot set
// up its stores leaves a service that refuses every request with the reason.

#include <algorithm>

#include "FtwLastWriteHob.h"
#include "MmConfiguration.h"
#include "MmVariableComm.h"
#include "VarCheckProtocol.h"
#include "VariableVendorGuids.h"
#include "tests/variable/VariableStartupFixture.h"
#include "variable/service/BootPhases.h"
#include "variable/service/VariableMmiHandler.h"
#include "variable/store/Reclaim.h"

using namespace Ostrel;

namespace {

// A message of Function with a zeroed payload, through the service's
// handler as dispatch calls it; the status it answered, or Preset.
EFI_STATUS HandlerAnswer(UINTN Function, size_t PayloadSize, Bytes *Reply = nullptr) {
  constexpr EFI_STATUS Preset = 0x7F7F7F7F;
  Bytes Message(sizeof(MM_VARIABLE_COMM_HEADER) + PayloadSize, 0xA5);
  const MM_VARIABLE_COMM_HEADER Header = {Function, Preset};
  std::memcpy(Message.data(), &Header, sizeof(Header));
  UINTN Size = Message.size();
  EXPECT_EQ(MmiHandler(nullptr, nullptr, Message.data(), &Size), EFI_SUCCESS);
  if (Reply != nullptr) {
    *Reply = Message;
  }
  MM_VARIABLE_COMM_HEADER Answered;
  std::memcpy(&Answered, Message.data(), sizeof(Answered));
  return Answered.ReturnStatus;
}

Bytes RecordOf(const StoredRecord &Record) {
  return Record.Data;
}

// The first start of an empty store writes the authentication layer's own
// variables, four writes each, and repairs nothing; nor does the next.
TEST_F(VariableStartupTest, AnEmptyStoreBootsToTheLayersVariablesAndNeedsNoRepair) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_EQ(Os.Writes, 4 * FirstStartNvRecords().size());
  EXPECT_EQ(StateList(DeviceRecords()), StatesAfterFirstStart({}));
  ASSERT_NO_FATAL_FAILURE(Boot());
  const uint64_t Writes = Os.Writes;
  EXPECT_EQ(Writes, 4 * FirstStartNvRecords().size()) << "a clean store needs no repair";
  const VARIABLE_SERVICE_STATE &S = State();
  const size_t Used = StoredSize(FirstStartNvRecords());
  EXPECT_EQ(S.NvLastOffset, 28u + Used);
  EXPECT_EQ(S.CommonTotalSize, Used);
  EXPECT_EQ(S.HwErrTotalSize, 0u);
  EXPECT_EQ(S.CommonSpace, 16284u);
  EXPECT_EQ(S.CommonUserSpace, 16284u);
  EXPECT_EQ(S.CommonRuntimeSpace, 16284u);
  EXPECT_TRUE(S.AuthFormat);
  EXPECT_TRUE(S.AuthSupport) << "the authentication layer is on";
  EXPECT_EQ(S.MaxVariableSize, 0x2000u);
  EXPECT_EQ(S.MaxAuthVariableSize, 0x2800u);
  EXPECT_EQ(S.VolatileVariableLimit, 0x2000u);
  EXPECT_EQ(S.ScratchSize, 0x2800u);
  EXPECT_EQ(S.VolatileLastOffset, 28u + StoredSize(FirstStartVolatileRecords()));
  EXPECT_EQ(S.HobStoreBase, 0u);
  // Stage two ran: writes go to the store in the live region, searches read the copy.
  EXPECT_EQ(S.FvbInstance, &Pellin::gRpmbFvbInstance.FvbProtocol);
  EXPECT_EQ(S.NvStoreBase, reinterpret_cast<uintptr_t>(Mirror()) + NvHeaderLength);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(gNvVariableCache) -
                reinterpret_cast<uint8_t *>(gNvFvHeaderCache),
            static_cast<ptrdiff_t>(NvHeaderLength));
  EXPECT_TRUE(std::equal(Mirror(), Mirror() + NV_REGION_SIZE,
                         reinterpret_cast<uint8_t *>(gNvFvHeaderCache)));

  // The MM variable protocol, and the variable-check protocol on its handle.
  CHAR16 Name[16] = {};
  UINTN NameSize = sizeof(Name);
  EFI_GUID Guid = {};
  EXPECT_EQ(Variables()->MmGetNextVariableName(&NameSize, Name, &Guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), FirstStartVolatileRecords()[0].Name);
  UINT64 Storage = 0, Remaining = 0, Largest = 0;
  EXPECT_EQ(Variables()->MmQueryVariableInfo(NvBsRt, &Storage, &Remaining, &Largest), EFI_SUCCESS);
  EXPECT_EQ(Remaining, 16284u - Used);
  EFI_GUID VariableGuid = MM_VARIABLE_PROTOCOL_GUID;
  EFI_HANDLE Handles[2] = {};
  UINTN HandlesSize = sizeof(Handles);
  ASSERT_EQ(Mmst()->MmLocateHandle(ByProtocol, &VariableGuid, nullptr, &HandlesSize, Handles),
            EFI_SUCCESS);
  ASSERT_EQ(HandlesSize, sizeof(EFI_HANDLE));
  EFI_GUID CheckGuid = VAR_CHECK_PROTOCOL_GUID;
  VOID *Interface = nullptr;
  ASSERT_EQ(Mmst()->MmHandleProtocol(Handles[0], &CheckGuid, &Interface), EFI_SUCCESS);
  const auto *Check = static_cast<const VAR_CHECK_PROTOCOL *>(Interface);
  VARIABLE_PROPERTY Property = {};
  EXPECT_EQ(Check->VariablePropertyGet(u"Boot0000", &EFI_GLOBAL_VARIABLE, &Property), EFI_SUCCESS);
  EXPECT_EQ(Property.MinSize, 6u) << "the UEFI-defined rows are registered at entry";
  EXPECT_EQ(Check->RegisterSetVariableCheckHandler(nullptr), EFI_INVALID_PARAMETER);

  // The request handler, with the private buffer for authenticated records.
  Bytes Reply;
  EXPECT_EQ(HandlerAnswer(MM_VARIABLE_FN_GET_PAYLOAD_SIZE, 4, &Reply), EFI_SUCCESS);
  EXPECT_EQ(Get32(Reply.data() + 8), 10216u);
  EXPECT_EQ(Os.Writes, Writes);
}

TEST_F(VariableStartupTest, EveryRecordCountsAsItIsUntilAReclaim) {
  const std::vector<TestRecord> Records = AfterFirstStart({
      {.Name = u"Live", .Data = {1, 2, 3}},
      {.Name = u"Deleted", .Data = Bytes(40, 4), .State = 0x3D},
      {.Name = u"Replaced", .Data = {5}, .State = 0x3C},
      {.Name = u"Unfinished", .Data = {6}, .State = 0x7F},
      {.Name = u"Error", .Data = {7}, .Attributes = NvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD},
  });
  PutNvRegion(NvRegionImage(Records, true));
  ASSERT_NO_FATAL_FAILURE(Boot());
  size_t Common = 0;
  for (size_t Index = 0; Index + 1 < Records.size(); Index++) {
    Common += AlignedRecordSize(Records[Index], true);
  }
  EXPECT_EQ(State().CommonTotalSize, Common);
  EXPECT_EQ(State().HwErrTotalSize, AlignedRecordSize(Records.back(), true));
  EXPECT_EQ(State().NvLastOffset, 28 + Common + AlignedRecordSize(Records.back(), true));
  EXPECT_EQ(Os.Writes, 0u);
  EXPECT_EQ(Get(u"Live").Data, (Bytes{1, 2, 3}));
  EXPECT_EQ(Get(u"Deleted").Status, EFI_NOT_FOUND);
}

// Bytes after the last record that are not erased (a record whose marker
// never reached the device) are no room for the next record: stage two
// compacts the store before anything else.
TEST_F(VariableStartupTest, BytesAfterTheLastRecordAreReclaimedFirst) {
  const TestRecord Kept = {.Name = u"Kept", .Data = {1, 2}};
  Bytes Region =
      NvRegionImage(AfterFirstStart({Kept, {.Name = u"Gone", .Data = {3}, .State = 0x3D}}), true);
  const size_t Layer = StoredSize(FirstStartNvRecords());
  const size_t End = NvHeaderLength + 28 + Layer + AlignedRecordSize(Kept, true) +
                     AlignedRecordSize({.Name = u"Gone", .Data = {3}}, true);
  Region[End + 2] = 0x3F; // a state byte without its marker
  PutNvRegion(Region);
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_GT(Os.Writes, 0u);
  EXPECT_EQ(StateList(DeviceRecords()), StatesAfterFirstStart({"Kept:3F"}));
  const size_t NewEnd = 28 + Layer + AlignedRecordSize(Kept, true);
  EXPECT_EQ(State().NvLastOffset, NewEnd);
  EXPECT_EQ(State().CommonTotalSize, Layer + AlignedRecordSize(Kept, true));
  EXPECT_TRUE(std::all_of(Os.Store.begin() + NvHeaderLength + NewEnd,
                          Os.Store.begin() + NV_REGION_SIZE, [](uint8_t B) { return B == 0xFF; }));
  EXPECT_EQ(CacheRecords().size(), 1u + FirstStartNvRecords().size());
}

// Damaged bytes that still name a key under its GUID, with no PK left, hold
// secure boot closed: "KeysLost" comes with the very write that drops them,
// one fault-tolerant write of the store (21 RPMB writes), so that no reset
// leaves the damage gone and the hold not yet there. In user mode the layer
// then appends SecureBootEnable (4 more).
TEST_F(VariableStartupTest, DroppedBytesNamingAKeyWithoutPkHoldTheModeInTheSameWrite) {
  constexpr UINT32 KeyAttributes = NvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  const TestRecord Pk = {
      .Name = u"PK", .Data = {1, 2, 3}, .Attributes = KeyAttributes, .Guid = EFI_GLOBAL_VARIABLE};
  const TestRecord Db = {.Name = u"db",
                         .Data = {4, 5},
                         .Attributes = KeyAttributes,
                         .Guid = EFI_IMAGE_SECURITY_DATABASE_GUID};
  const TestRecord Other = {.Name = u"Other", .Data = {6}};
  struct Case {
    const char *What;
    std::vector<TestRecord> Records; // the first is damaged
    const char *Mode;                // SetupMode afterwards
    std::vector<std::string> Left;
    uint64_t Writes;
  };
  const Case Cases[] = {
      {"PK",
       {Pk, Db, Other},
       "\x00",
       {"db:3F", "Other:3F", "KeysLost:3F", "SecureBootEnable:3F"},
       21 + 4},
      {"db, PK never enrolled",
       {Db, Other},
       "\x00",
       {"Other:3F", "KeysLost:3F", "SecureBootEnable:3F"},
       21 + 4},
      {"db, PK intact",
       {Db, Pk, Other},
       "\x00",
       {"PK:3F", "Other:3F", "SecureBootEnable:3F"},
       21 + 4},
      {"no key", {Other, Db}, "\x01", {"db:3F"}, 21},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Os.Store = StoreWithJournal();
    Bytes Region = NvRegionImage(AfterFirstStart(Each.Records), true);
    Region[NvHeaderLength + 28 + StoredSize(FirstStartNvRecords())] = 0x5A; // its marker
    PutNvRegion(Region);
    const uint64_t Written = Os.Writes;
    ASSERT_NO_FATAL_FAILURE(Boot());
    EXPECT_EQ(Os.Writes - Written, Each.Writes);
    EXPECT_EQ(StateList(DeviceRecords()), StatesAfterFirstStart(Each.Left));
    EXPECT_EQ(Get(u"SetupMode", EFI_GLOBAL_VARIABLE).Data, Bytes(Each.Mode, Each.Mode + 1));
  }
}

// A reset between a record's header and its data (the header's state still
// 0xFF, or 0x7F with the data cut short) leaves a record that is never taken
// for a variable. The walk steps over it, so no reclaim is due at start-up
// (the algorithm's walk, though one example says otherwise); the next record
// lands after it and the next reclaim drops it.
TEST_F(VariableStartupTest, ARecordCutBeforeItsDataIsSteppedOverAndDropped) {
  const TestRecord Before = {.Name = u"Before", .Data = {1}};
  const TestRecord Cut = {.Name = u"Cut", .Data = Bytes(20, 2)};
  struct Case {
    const char *What;
    uint8_t State;
    size_t DataWritten; // bytes of name and data that reached the device
    size_t Stepped;     // what the walk steps over
  };
  const size_t Header = 60;
  const size_t Full = AlignedRecordSize(Cut, true);
  const Case Cases[] = {
      {"header with state 0xFF", 0xFF, 0, Header},
      {"state 0x7F, no data", 0x7F, 0, Full},
      {"state 0x7F, half the data", 0x7F, 10, Full},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Os.Store = StoreWithJournal();
    Bytes Region = NvRegionImage(AfterFirstStart({Before}), true);
    const size_t At = NvHeaderLength + 28 + StoredSize(AfterFirstStart({Before}));
    const Bytes Image = RecordBytes(Cut, true);
    std::copy(Image.begin(), Image.begin() + Header + Each.DataWritten, Region.begin() + At);
    Region[At + 2] = Each.State;
    PutNvRegion(Region);
    const uint64_t Written = Os.Writes;
    ASSERT_NO_FATAL_FAILURE(Boot());
    EXPECT_EQ(Os.Writes, Written) << "the boot repaired nothing";
    EXPECT_EQ(Get(u"Cut").Status, EFI_NOT_FOUND);
    EXPECT_EQ(State().NvLastOffset, At - NvHeaderLength + Each.Stepped);

    ASSERT_EQ(Set(u"After", NvBsRt, {3}), EFI_SUCCESS);
    const std::vector<StoredRecord> Records = DeviceRecords();
    ASSERT_FALSE(Records.empty());
    EXPECT_EQ(Records.back().Name, u"After");
    EXPECT_EQ(Records.back().Offset, At - NvHeaderLength + Each.Stepped);

    // A reclaim keeps the variables and drops the cut record.
    ASSERT_EQ(Reclaim(VARIABLE_STORE_KIND::NON_VOLATILE, RECLAIM_ONLY), EFI_SUCCESS);
    EXPECT_EQ(StateList(DeviceRecords()), StatesAfterFirstStart({"Before:3F", "After:3F"}));
    EXPECT_EQ(Get(u"After").Data, Bytes{3});
  }
}

// With authenticated records, a HOB store of plain records is converted: its
// variables in state 0x3F, with zero counts and time stamps; the others go.
// Stage two then writes them into the NV store and drops the HOB store.
TEST_F(VariableStartupTest, APlainHobStoreIsConvertedAndFlushedOnceTheJournalIsUp) {
  const std::vector<TestRecord> Plain = {
      {.Name = u"First", .Data = {1, 2, 3}, .Attributes = NvBsRt},
      {.Name = u"Deleted", .Data = {4}, .State = 0x3D},
      {.Name = u"Second", .Data = Bytes(9, 5), .Attributes = NvBs},
      {.Name = u"Unfinished", .Data = {6}, .State = 0x7F},
  };
  Hobs.Add(VARIABLE_STORE_GUID, StoreImage(Plain, false, 0x400));
  ASSERT_NO_FATAL_FAILURE(Boot({Driver::Pellin, Driver::Ostrel}));
  ASSERT_NE(State().HobStoreBase, 0u);
  const uint8_t *Hob =
      reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(State().HobStoreBase));
  EXPECT_EQ(std::memcmp(Hob, &AUTHENTICATED_VARIABLE_STORE_GUID, sizeof(EFI_GUID)), 0);
  const std::vector<StoredRecord> Converted = ReadStore(Hob, State().HobStoreSize, true);
  EXPECT_EQ(StateList(Converted), (std::vector<std::string>{"First:3F", "Second:3F"}));
  const EFI_TIME Zero = {};
  for (const StoredRecord &Record : Converted) {
    EXPECT_EQ(Record.MonotonicCount, 0u);
    EXPECT_EQ(Record.KeyIndex, 0u);
    EXPECT_EQ(std::memcmp(&Record.TimeStamp, &Zero, sizeof(EFI_TIME)), 0);
  }
  EXPECT_EQ(Converted[1].Attributes, NvBs);
  EXPECT_EQ(Get(u"Second").Data, Bytes(9, 5));
  // The converted store ends where its last record's data ends.
  const size_t End = 28 + AlignedRecordSize(Plain[0], true) + 60 + NameBytes(u"Second").size() + 9;
  EXPECT_EQ(Get32(Hob + 16), End);

  // The flush comes before the authentication layer's start writes its own.
  ASSERT_NO_FATAL_FAILURE(Start(Driver::Ferrow));
  EXPECT_EQ(State().HobStoreBase, 0u);
  EXPECT_EQ(StateList(DeviceRecords()),
            (std::vector<std::string>{"First:3F", "Second:3F", "CustomMode:3F", "certdb:3F",
                                      "VendorKeysNv:3F"}));
  EXPECT_EQ(RecordOf(DeviceRecords()[1]), Bytes(9, 5));
  EXPECT_EQ(Get(u"First").Data, (Bytes{1, 2, 3}));
}

TEST_F(VariableStartupTest, AHobStoreOfTheStoresFormatIsCopiedAndAnInvalidOneIgnored) {
  Bytes Invalid = StoreImage({{.Name = u"Ignored", .Data = {1}}}, true, 0x200);
  Invalid[21] = 0xFF; // the store's State
  Hobs.Add(AUTHENTICATED_VARIABLE_STORE_GUID, Invalid);
  ASSERT_NO_FATAL_FAILURE(Boot({Driver::Pellin, Driver::Ostrel}));
  EXPECT_EQ(State().HobStoreBase, 0u);
  EXPECT_EQ(Get(u"Ignored").Status, EFI_NOT_FOUND);

  Hobs = GuidHobList();
  const Bytes Copied =
      StoreImage({{.Name = u"Copied", .Data = {2}, .TimeStamp = {2024, 5}}}, true, 0x200);
  Hobs.Add(AUTHENTICATED_VARIABLE_STORE_GUID, Copied);
  ASSERT_NO_FATAL_FAILURE(Boot({Driver::Pellin, Driver::Ostrel}));
  ASSERT_EQ(State().HobStoreSize, Copied.size());
  EXPECT_TRUE(
      std::equal(Copied.begin(), Copied.end(),
                 reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(State().HobStoreBase))));
}

// Installed after the variable service started, the journal's protocol
// starts stage two; a later installation starts nothing.
TEST_F(VariableStartupTest, TheJournalComingLaterRunsStageTwoExactlyOnce) {
  // Full enough for the reclaim for the OS.
  PutNvRegion(NvRegionImage({{.Name = u"Large", .Data = Bytes(7000, 1)}}, true));
  ASSERT_NO_FATAL_FAILURE(Boot({Driver::Pellin, Driver::Ostrel}));
  EXPECT_EQ(State().FvbInstance, nullptr);
  EXPECT_EQ(State().NvStoreBase, reinterpret_cast<uintptr_t>(gNvVariableCache));
  EXPECT_EQ(Set(u"Nv", NvBsRt, {1}), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(Set(u"Volatile", BsRt, {2}), EFI_SUCCESS);
  EXPECT_EQ(ReadyToBoot(), EFI_SUCCESS);
  EXPECT_EQ(Os.Writes, 0u) << "no reclaim of the NV cache over itself";
  EXPECT_EQ(StateList(CacheRecords()), std::vector<std::string>{"Large:3F"});

  ASSERT_NO_FATAL_FAILURE(Start(Driver::Ferrow));
  EXPECT_EQ(State().FvbInstance, &Pellin::gRpmbFvbInstance.FvbProtocol);
  EXPECT_EQ(State().NvStoreBase, reinterpret_cast<uintptr_t>(Mirror()) + NvHeaderLength);
  ASSERT_EQ(Set(u"Nv", NvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Volatile").Data, Bytes{2});

  // Were stage two to run again, it would reclaim for this stray byte.
  reinterpret_cast<uint8_t *>(gNvVariableCache)[State().NvLastOffset + 8] = 0;
  const uint64_t Written = Os.Writes;
  EFI_HANDLE Second = nullptr;
  EFI_GUID FtwGuid = MM_FTW_PROTOCOL_GUID;
  ASSERT_EQ(Mmst()->MmInstallProtocolInterface(&Second, &FtwGuid, EFI_NATIVE_INTERFACE,
                                               &Ferrow::gFtwDevice->Protocol),
            EFI_SUCCESS);
  EXPECT_EQ(Os.Writes, Written);
  EXPECT_EQ(FtwReadyNotify(nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Os.Writes, Written);
}

// A fault-tolerant write of the NV region that an earlier boot phase left
// unfinished: until the journal's service is up, the copy takes the new
// contents from the spare area. Only a target inside the NV region counts,
// and the new contents are read from inside the spare area only.
TEST_F(VariableStartupTest, TheLastWriteHobBringsTheSpareContentsIntoTheCopy) {
  const Bytes Old = NvRegionImage(AfterFirstStart({{.Name = u"Old", .Data = {1}}}), true);
  Bytes New = NvRegionImage({{.Name = u"New", .Data = Bytes(0x1800, 2)}}, true);
  struct Case {
    const char *What;
    uint64_t Target; // from the NV base
    uint64_t Spare;  // from the NV base
    bool JournalUp;
    size_t Taken; // bytes of the copy's end from the spare area
  };
  const Case Cases[] = {
      {"the whole region", 0, 0x8000, false, 0x4000},
      {"from its second block on", 0x1000, 0x8000 + 0x1000, false, 0x3000},
      {"a target past the region", 0x4000, 0x8000, false, 0},
      {"a target before the region", static_cast<uint64_t>(-0x1000), 0x8000, false, 0},
      {"spare contents reaching past the spare area", 0, 0x8010, false, 0},
      {"spare contents before the spare area", 0x1000, 0x7000, false, 0},
      {"the journal already up", 0, 0x8000, true, 0},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Os.Store = StoreWithJournal();
    PutNvRegion(Old);
    std::copy(New.begin(), New.end(), Os.Store.begin() + NV_FTW_SPARE_REGION_OFFSET);
    // The HOB names the mirror's addresses: published once the RPMB driver
    // made its mirror, before the variable service reads the list.
    ASSERT_NO_FATAL_FAILURE(NewCore());
    ASSERT_NO_FATAL_FAILURE(Start(Driver::Pellin));
    const uint64_t Base = reinterpret_cast<uintptr_t>(Mirror());
    Hobs = GuidHobList();
    FTW_LAST_WRITE_HOB_DATA Data = {Base + Each.Target, Base + Each.Spare, 0x4000};
    Hobs.Add(FTW_LAST_WRITE_HOB_GUID,
             Bytes(reinterpret_cast<uint8_t *>(&Data), reinterpret_cast<uint8_t *>(&Data + 1)));
    ASSERT_NO_FATAL_FAILURE(PublishHobs());
    if (Each.JournalUp) {
      ASSERT_NO_FATAL_FAILURE(Start(Driver::Ferrow));
    }
    ASSERT_NO_FATAL_FAILURE(Start(Driver::Ostrel));
    ASSERT_NE(gVariableState, nullptr);
    Bytes Expected = Old;
    std::copy(New.end() - static_cast<ptrdiff_t>(Each.Taken), New.end(),
              Expected.end() - static_cast<ptrdiff_t>(Each.Taken));
    const auto *Copy = reinterpret_cast<const uint8_t *>(gNvFvHeaderCache);
    EXPECT_TRUE(std::equal(Expected.begin(), Expected.end(), Copy)) << "the copy";
    EXPECT_EQ(Get(Each.Taken == 0x4000 ? u"New" : u"Old").Status, EFI_SUCCESS);
  }
}

// The service stays installed without its stores, answering every request,
// and every member of its protocol, with the reason; it keeps nothing of
// what it could not finish. Each case fails one step of the start-up.
TEST_F(VariableStartupTest, AStartUpThatCannotSetUpItsStoresRefusesWithTheReason) {
  // A volume the RPMB driver takes: its store header at Length, whole and
  // valid (past the NV region, in what would be the journal, for a header
  // that crosses its end).
  auto HeaderLength = [](uint16_t Length) {
    const Bytes Volume = StoreInUse(AUTHENTICATED_VARIABLE_STORE_GUID, Length);
    Bytes Store = StoreWithJournal();
    std::copy(Volume.begin(), Volume.begin() + std::max<size_t>(NV_REGION_SIZE, Length + 20u),
              Store.begin());
    Store[Length + 20] = VAR_STORE_FORMAT_READY;
    Store[Length + 21] = VAR_STORE_STATE_GOOD;
    std::fill(Store.begin() + Length + 22, Store.begin() + Length + 28, 0);
    return Store;
  };
  Bytes ForeignFileSystem = NvRegionImage({}, true);
  ForeignFileSystem[16] ^= 1;
  Bytes NoSignature = NvRegionImage({}, true);
  NoSignature[40] = 'X';
  Bytes BadStore = NvRegionImage({}, true);
  BadStore[NvHeaderLength + 21] = 0xFF; // the store's State
  Bytes StorePastRegion = NvRegionImage({}, true);
  Put32(StorePastRegion, NvHeaderLength + 16, NV_REGION_SIZE);
  struct Case {
    const char *What;
    bool ThroughPellin; // the whole store; else the region, presented as it is by an FVB
    Bytes Region;
    std::optional<size_t> RefuseAllocation;
    bool WithHobStore;
    EFI_STATUS Reason;
  };
  const Case Cases[] = {
      // The RPMB driver accepts these two volume headers.
      {"store header past the region", true, HeaderLength(0x3FF0), {}, false, EFI_VOLUME_CORRUPTED},
      {"store not 4-byte aligned", true, HeaderLength(74), {}, false, EFI_VOLUME_CORRUPTED},
      {"no _FVH", false, NoSignature, {}, false, EFI_VOLUME_CORRUPTED},
      {"foreign file system", false, ForeignFileSystem, {}, false, EFI_VOLUME_CORRUPTED},
      {"store header not valid", false, BadStore, {}, false, EFI_VOLUME_CORRUPTED},
      {"store larger than the region", false, StorePastRegion, {}, false, EFI_VOLUME_CORRUPTED},
      // The service's allocations: state, NV copy, HOB copy, volatile store.
      {"no pool for the state", false, NvRegionImage({}, true), 0, false, EFI_OUT_OF_RESOURCES},
      {"no pool for the NV copy", false, NvRegionImage({}, true), 1, false, EFI_OUT_OF_RESOURCES},
      {"no pool for the HOB copy", false, NvRegionImage({}, true), 2, true, EFI_OUT_OF_RESOURCES},
      {"no pool for the volatile store", false, NvRegionImage({}, true), 2, false,
       EFI_OUT_OF_RESOURCES},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Hobs = GuidHobList();
    if (Each.WithHobStore) {
      Hobs.Add(AUTHENTICATED_VARIABLE_STORE_GUID, StoreImage({}, true, 0x100));
    }
    Os.Store = StoreWithJournal();
    RecordingFvb Presented;
    ASSERT_NO_FATAL_FAILURE(NewCore());
    if (Each.ThroughPellin) {
      Os.Store = Each.Region;
      const uint64_t Written = Os.Writes;
      ASSERT_NO_FATAL_FAILURE(Start(Driver::Pellin));
      ASSERT_EQ(Os.Writes, Written) << "the driver took the volume as it is";
    } else {
      std::copy(Each.Region.begin(), Each.Region.end(), Presented.Device.begin());
      ASSERT_NO_FATAL_FAILURE(Presented.Install(Mmst()));
    }
    const size_t Checks = AllocationsOfTheChecks();
    PoolWatch Pool(Mmst());
    if (Each.RefuseAllocation) {
      Pool.Refuse = Checks + *Each.RefuseAllocation;
    }
    OstrelTable = Pool.Table();
    ASSERT_NO_FATAL_FAILURE(Start(Driver::Ostrel));

    EXPECT_EQ(gVariableState, nullptr);
    EXPECT_EQ(gNvFvHeaderCache, nullptr);
    EXPECT_EQ(gNvVariableCache, nullptr);
    EXPECT_EQ(gUnavailableStatus, Each.Reason);
    // Nothing of the stores is left; the request handler's buffer and the
    // checks' table are.
    ASSERT_NE(gPayloadBuffer, nullptr);
    std::set<VOID *> Kept = ChecksPool();
    Kept.insert(gPayloadBuffer);
    EXPECT_EQ(Pool.Live, Kept);
    EXPECT_EQ(HandlerAnswer(MM_VARIABLE_FN_SET_VARIABLE, 40), Each.Reason);
    EXPECT_EQ(HandlerAnswer(MM_VARIABLE_FN_READY_TO_BOOT, 0), Each.Reason);
    EXPECT_EQ(Get(u"Any").Status, Each.Reason);
    EXPECT_EQ(Set(u"Any", BsRt, {1}), Each.Reason);
    EXPECT_EQ(FtwReadyNotify(nullptr, nullptr, nullptr), Each.Reason);
    EXPECT_EQ(EndOfDxeNotify(nullptr, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_FALSE(gEndOfDxe) << "nothing to change at the end of DXE";
  }
}

// Without the RPMB driver's interface there is no address to read; the
// service refuses with EFI_NOT_FOUND.
TEST_F(VariableStartupTest, WithoutTheFvbNoAddressIsReadAndEveryRequestIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Boot({Driver::Ostrel}));
  EXPECT_EQ(gNvBase, 0u);
  EXPECT_EQ(gVariableState, nullptr);
  EXPECT_EQ(HandlerAnswer(MM_VARIABLE_FN_GET_VARIABLE, 40), EFI_NOT_FOUND);
  UINT64 Storage = 0, Remaining = 0, Largest = 0;
  EXPECT_EQ(Variables()->MmQueryVariableInfo(NvBsRt, &Storage, &Remaining, &Largest),
            EFI_NOT_FOUND);
  UINTN NameSize = 2;
  CHAR16 Name[1] = {};
  EFI_GUID Guid = {};
  EXPECT_EQ(Variables()->MmGetNextVariableName(&NameSize, Name, &Guid), EFI_NOT_FOUND);
}

// A mirror the RPMB driver could not load at its entry (it installs its
// interface all the same) is read only once a read of the FVB loaded it.
TEST_F(VariableStartupTest, AMirrorTheDriverCouldNotLoadIsNeverTakenForAStore) {
  const Bytes Stored = NvRegionImage({{.Name = u"Stored", .Data = {1}}}, true);
  const Bytes Stale = NvRegionImage({{.Name = u"Stale", .Data = {2}}}, true);
  for (bool LoadsLater : {false, true}) {
    SCOPED_TRACE(LoadsLater ? "the read loads it" : "it cannot be loaded");
    Os.Store = StoreWithJournal();
    PutNvRegion(Stored);
    ASSERT_NO_FATAL_FAILURE(NewCore());
    Os.Refusals[RPMB_SERVICE_READ] = SecureOs::Reply(RPMB_STATUS_INVALID_PARAMETER);
    ASSERT_NO_FATAL_FAILURE(Start(Driver::Pellin));
    ASSERT_FALSE(Pellin::gRpmbFvbInstance.Initialized);
    // What the mirror's pages held before: a store that looks valid.
    std::copy(Stale.begin(), Stale.end(), Mirror());
    if (LoadsLater) {
      Os.Refusals.clear();
    }
    ASSERT_NO_FATAL_FAILURE(Start(Driver::Ostrel));
    if (LoadsLater) {
      ASSERT_NE(gVariableState, nullptr);
      EXPECT_EQ(Get(u"Stored").Data, Bytes{1});
      EXPECT_EQ(Get(u"Stale").Status, EFI_NOT_FOUND);
    } else {
      EXPECT_EQ(gVariableState, nullptr);
      EXPECT_NE(gUnavailableStatus, EFI_SUCCESS);
      EXPECT_EQ(Get(u"Stale").Status, gUnavailableStatus);
    }
    Os.Refusals.clear();
  }
}

// Without pool for its private buffer the handler still answers: every
// request is refused with EFI_OUT_OF_RESOURCES and no payload is read or
// copied; the stores serve the MM variable protocol all the same.
TEST_F(VariableStartupTest, WithoutItsPayloadBufferTheHandlerRefusesEveryRequest) {
  ASSERT_NO_FATAL_FAILURE(NewCore());
  ASSERT_NO_FATAL_FAILURE(Start(Driver::Pellin));
  ASSERT_NO_FATAL_FAILURE(Start(Driver::Ferrow));
  const size_t Checks = AllocationsOfTheChecks();
  PoolWatch Pool(Mmst());
  Pool.Refuse = Checks + 3; // the checks, state, NV copy, volatile store, then the buffer
  OstrelTable = Pool.Table();
  ASSERT_NO_FATAL_FAILURE(Start(Driver::Ostrel));
  ASSERT_NE(gVariableState, nullptr);
  EXPECT_EQ(gPayloadBuffer, nullptr);
  for (UINTN Function : {MM_VARIABLE_FN_GET_VARIABLE, MM_VARIABLE_FN_GET_PAYLOAD_SIZE}) {
    Bytes Reply;
    EXPECT_EQ(HandlerAnswer(Function, 40, &Reply), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(std::all_of(Reply.begin() + 8, Reply.end(), [](uint8_t B) { return B == 0xA5; }));
  }
  ASSERT_EQ(Set(u"Var", NvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Var").Data, Bytes{1});
}

// The FVB that serves an address: writable, and holding it in its blocks.
TEST_F(VariableStartupTest, TheFvbOfAnAddressIsAWritableOneThatHoldsIt) {
  ASSERT_NO_FATAL_FAILURE(NewCore());
  Ostrel::gMmst = Mmst();
  RecordingFvb ReadOnly;
  ReadOnly.Attributes &= ~EFI_FVB2_WRITE_STATUS;
  RecordingFvb Writable;
  RecordingFvb Other;
  ASSERT_NO_FATAL_FAILURE(ReadOnly.Install(Mmst()));
  ASSERT_NO_FATAL_FAILURE(Writable.Install(Mmst()));
  ASSERT_NO_FATAL_FAILURE(Other.Install(Mmst()));
  const uint64_t Base = reinterpret_cast<uintptr_t>(Writable.Device.data());
  struct Case {
    const char *What;
    uint64_t Address;
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Found;
  };
  const Case Cases[] = {
      {"its first byte", Base, Writable.Protocol()},
      {"its last byte", Base + RPMB_STORE_SIZE - 1, Writable.Protocol()},
      {"another device's", reinterpret_cast<uintptr_t>(Other.Device.data()) + 0x100,
       Other.Protocol()},
      {"a byte of the read-only device only",
       reinterpret_cast<uintptr_t>(ReadOnly.Device.data()) + 0x100, nullptr},
      {"past every device", 0xFFFFFFF0, nullptr},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = nullptr;
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(GetFvbByAddress(Each.Address, &Handle, &Fvb),
              Each.Found == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS);
    EXPECT_EQ(Fvb, Each.Found);
    if (Each.Found != nullptr) {
      VOID *Interface = nullptr;
      EFI_GUID Guid = MM_FVB_PROTOCOL_GUID;
      ASSERT_EQ(Mmst()->MmHandleProtocol(Handle, &Guid, &Interface), EFI_SUCCESS);
      EXPECT_EQ(Interface, Each.Found);
    }
  }
  EXPECT_EQ(GetFvbByAddress(Base, nullptr, nullptr), EFI_SUCCESS) << "both outputs optional";
}

TEST_F(VariableStartupTest, TheEndOfDxeNotificationEntersTheEndOfDxe) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_FALSE(gEndOfDxe);
  EFI_HANDLE Handle = nullptr;
  EFI_GUID EndOfDxe = EFI_MM_END_OF_DXE_PROTOCOL_GUID;
  ASSERT_EQ(Mmst()->MmInstallProtocolInterface(&Handle, &EndOfDxe, EFI_NATIVE_INTERFACE, nullptr),
            EFI_SUCCESS);
  EXPECT_TRUE(gEndOfDxe);
  EXPECT_EQ(HandlerAnswer(MM_VARIABLE_FN_LOCK_VARIABLE, 40), EFI_ACCESS_DENIED);
}

} // namespace
