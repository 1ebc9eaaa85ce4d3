// One normal-world request end to end, in process: the request loop's
// resumption, the CPU entry slot, the CPU driver's checks and MMRAM copy, the
// core request entry's root dispatch, the CPU driver's GUID dispatch, a
// handler, the copy back, and the report code in the next direct response.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "Ffa.h"
#include "core/entry/RequestLoop.h"
#include "core/services/AllocatorBookkeeping.h"
#include "core/services/CoreServices.h"
#include "tests/support/CoreBringUp.h"
#include "tests/support/CpuDriverState.h"
#include "tests/support/MmCoreEnvironment.h"
#include "tests/support/PartitionThread.h"

namespace {

constexpr EFI_GUID ReplyGuid = {
    0x4E1F0A22, 0x61B7, 0x4C0D, {0xA1, 0x3E, 0x57, 0x0B, 0x9C, 0x2D, 0x11, 0x84}};
constexpr EFI_GUID FailingGuid = {
    0x4E1F0A22, 0x61B7, 0x4C0D, {0xA1, 0x3E, 0x57, 0x0B, 0x9C, 0x2D, 0x11, 0x85}};
constexpr EFI_GUID UnknownGuid = {
    0x4E1F0A22, 0x61B7, 0x4C0D, {0xA1, 0x3E, 0x57, 0x0B, 0x9C, 0x2D, 0x11, 0x86}};

constexpr UINT8 Guard = 0xA5;

// What the last handler saw, and what it does; set by the test while the
// partition waits in its supervisor call, read after the next report.
struct HandlerView {
  int Calls = 0;
  UINT8 *CommBuffer = nullptr;
  UINTN SizeOnEntry = 0;
  const VOID *Context = nullptr;
  UINTN CurrentlyExecutingCpu = 0xFFFF;
  UINTN NumberOfCpus = 0;
  EFI_GUID HeaderInFront = {};
  std::function<void(UINT8 *CommBuffer, UINTN *CommBufferSize)> Act;
};
HandlerView View;

EFI_STATUS ReplyHandler(EFI_HANDLE, const VOID *Context, VOID *CommBuffer, UINTN *CommBufferSize) {
  View.Calls++;
  View.CommBuffer = static_cast<UINT8 *>(CommBuffer);
  View.SizeOnEntry = *CommBufferSize;
  View.Context = Context;
  View.CurrentlyExecutingCpu = Halvard::gMmst->CurrentlyExecutingCpu;
  View.NumberOfCpus = Halvard::gMmst->NumberOfCpus;
  std::memcpy(&View.HeaderInFront, View.CommBuffer - 20, sizeof(EFI_GUID));
  if (View.Act) {
    View.Act(View.CommBuffer, CommBufferSize);
  }
  return EFI_SUCCESS;
}

EFI_STATUS FailingHandler(EFI_HANDLE, const VOID *, VOID *CommBuffer, UINTN *) {
  View.Calls++;
  static_cast<UINT8 *>(CommBuffer)[0] = 0xEE;
  return EFI_DEVICE_ERROR;
}

class RequestPathTest : public ::testing::Test {
protected:
  static constexpr UINT32 NsSize = 512 * EFI_PAGE_SIZE; // larger than the MMRAM heap

  void SetUp() override {
    ResetCpuDriverState();
    View = {};
    Halvard::CpuEntrySlot = 0;
    StartupHobLayout Layout;
    Layout.NsBufferBase = NsBuffer.Address();
    Layout.NsBufferSize = NsBuffer.Size();
    Layout.CpuEntrySlotAddress = AddressOf(&Halvard::CpuEntrySlot);
    Layout.CpuCount = 2;
    Hobs.emplace(Layout);
    BringUpCore(&*Hobs);
    ASSERT_EQ(Quillon::CpuDriverEntry(nullptr, Core.Mmst()), EFI_SUCCESS);
    ASSERT_NE(Halvard::CpuEntrySlot, 0u);

    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Core.Mmst()->MmiHandlerRegister(ReplyHandler, &ReplyGuid, &Handle), EFI_SUCCESS);
    ASSERT_EQ(Core.Mmst()->MmiHandlerRegister(FailingHandler, &FailingGuid, &Handle), EFI_SUCCESS);

    Partition.emplace([] { Halvard::RequestLoop(0); });
    EXPECT_EQ(ReportOf(Partition->NextCall()), 0);
  }

  void TearDown() override {
    Partition.reset();
    ResetCpuDriverState();
    Halvard::CpuEntrySlot = 0;
  }

  static INT32 ReportOf(const SupervisorCallWords &Call) {
    EXPECT_EQ(Call[0], FFA_MSG_SEND_DIRECT_RESP);
    EXPECT_EQ(Call[3], EVENT_COMPLETE_ID);
    return static_cast<INT32>(Call[4]);
  }

  // Resumes the loop with one request and returns the report of it.
  INT32 Send(UINT32 Address, UINT32 EventId = FFA_MSG_SEND_DIRECT_REQ) {
    Partition->Reply({EventId, 0, 0, Address});
    return ReportOf(Partition->NextCall());
  }

  // A communicate header at Offset in the normal-world buffer.
  UINT32 Place(UINT32 Offset, const EFI_GUID &Guid, UINT32 MessageLength) {
    std::memcpy(NsBuffer.Bytes() + Offset, &Guid, sizeof(Guid));
    std::memcpy(NsBuffer.Bytes() + Offset + 16, &MessageLength, sizeof(MessageLength));
    return NsBuffer.Address() + Offset;
  }

  UINT32 MessageLengthAt(UINT32 Offset) const {
    UINT32 Value;
    std::memcpy(&Value, NsBuffer.Bytes() + Offset + 16, sizeof(Value));
    return Value;
  }

  std::vector<UINT8> Snapshot() const {
    return {NsBuffer.Bytes(), NsBuffer.Bytes() + NsBuffer.Size()};
  }

  bool InNsBuffer(const UINT8 *Pointer) const {
    return Pointer >= NsBuffer.Bytes() && Pointer < NsBuffer.Bytes() + NsBuffer.Size();
  }

  UINT32 Start() const { return NsBuffer.Address(); }
  uint64_t End() const { return static_cast<uint64_t>(NsBuffer.Address()) + NsBuffer.Size(); }

  MmCoreEnvironment Core;
  TestMemory NsBuffer{NsSize, Guard};
  std::optional<StartupHobList> Hobs;
  std::optional<PartitionThread> Partition;
};

TEST_F(RequestPathTest, ARegisteredHandlerRepliesInTheBuffer) {
  const UINT32 Request = Place(0x100, ReplyGuid, 16);
  std::memset(NsBuffer.Bytes() + 0x100 + 20, 0x11, 16);
  View.Act = [](UINT8 *CommBuffer, UINTN *CommBufferSize) {
    std::memcpy(CommBuffer, "reply", 5);
    *CommBufferSize = 5;
  };
  EXPECT_EQ(Send(Request), 0);

  ASSERT_EQ(View.Calls, 1);
  // The handler worked on an MMRAM copy, the header right in front of it.
  EXPECT_FALSE(InNsBuffer(View.CommBuffer));
  EXPECT_EQ(View.SizeOnEntry, 16u);
  EXPECT_EQ(View.Context, nullptr);
  EXPECT_EQ(View.CurrentlyExecutingCpu, 0u);
  EXPECT_EQ(View.NumberOfCpus, 2u);
  EXPECT_EQ(Quillon::PerCpuRequestCopy[0], nullptr);

  EXPECT_EQ(MessageLengthAt(0x100), 5u);
  EXPECT_EQ(std::memcmp(NsBuffer.Bytes() + 0x100 + 20, "reply", 5), 0);
  // Everything up to the checked size came back from the copy, nothing after.
  EXPECT_EQ(NsBuffer.Bytes()[0x100 + 20 + 15], 0x11);
  EXPECT_EQ(NsBuffer.Bytes()[0x100 + 20 + 16], Guard);
}

TEST_F(RequestPathTest, AHandlersOwnFailureTravelsOnlyInTheBuffer) {
  const UINT32 Request = Place(0, FailingGuid, 4);
  EXPECT_EQ(Send(Request), 0);
  EXPECT_EQ(View.Calls, 1);
  EXPECT_EQ(NsBuffer.Bytes()[20], 0xEE);
}

TEST_F(RequestPathTest, AnUnregisteredGuidEndsWithSuccessAndTheBufferUnchanged) {
  const UINT32 Request = Place(0x40, UnknownGuid, 32);
  const std::vector<UINT8> Before = Snapshot();
  EXPECT_EQ(Send(Request), 0);
  EXPECT_EQ(View.Calls, 0);
  EXPECT_TRUE(Snapshot() == Before);
  EXPECT_EQ(Quillon::PerCpuRequestCopy[0], nullptr);
}

TEST_F(RequestPathTest, EmptyPayloadReachesTheHandlerRightAfterTheHeader) {
  const UINT32 Request = Place(0, ReplyGuid, 0);
  EXPECT_EQ(Send(Request), 0);
  ASSERT_EQ(View.Calls, 1);
  EXPECT_EQ(View.SizeOnEntry, 0u);
  EXPECT_FALSE(InNsBuffer(View.CommBuffer));
  // CommBuffer is the copy plus 20: the copied header sits in front of it.
  EXPECT_EQ(std::memcmp(&View.HeaderInFront, &ReplyGuid, sizeof(ReplyGuid)), 0);
  EXPECT_EQ(NsBuffer.Bytes()[21], Guard);
}

// The refusals of the CPU entry and the boundaries of each range check; the
// failed free of the copy has a test of its own below.
struct PathCase {
  const char *Name;
  // Sets up the request and returns {EventId, BufferAddress}.
  std::function<std::pair<UINT32, UINT32>()> Prepare;
  INT32 Report;
  bool Dispatched;
};

TEST_F(RequestPathTest, EachBufferCheckReachesTheConduitAsItsReportCode) {
  auto Direct = [](UINT32 Address) { return std::make_pair(FFA_MSG_SEND_DIRECT_REQ, Address); };
  const std::vector<PathCase> Cases = {
      {"unknown event id", [this]() { return std::make_pair(0x84000040u, Place(0, ReplyGuid, 4)); },
       -2, false},
      {"an error return instead of a request",
       [this]() { return std::make_pair(FFA_ERROR, Place(0, ReplyGuid, 4)); }, -2, false},
      {"MM_COMMUNICATE_ID is served too",
       [this]() { return std::make_pair(MM_COMMUNICATE_ID, Place(0, ReplyGuid, 4)); }, 0, true},
      {"buffer address 0", [&]() { return Direct(0); }, -2, false},
      {"one byte below the buffer", [&]() { return Direct(Start() - 1); }, -3, false},
      {"header ending at the end", [&]() { return Direct(static_cast<UINT32>(End() - 21)); }, -2,
       false},
      {"header and empty payload ending one byte before the end",
       [&]() { return Direct(Place(NsSize - 22, ReplyGuid, 0)); }, 0, true},
      {"payload ending exactly at the end",
       [&]() { return Direct(Place(NsSize - 64, ReplyGuid, 64 - 21)); }, -3, false},
      {"payload ending one byte before the end",
       [&]() { return Direct(Place(NsSize - 64, ReplyGuid, 64 - 22)); }, 0, true},
      {"no pool for the copy", [&]() { return Direct(Place(0, ReplyGuid, NsSize - 22)); }, -5,
       false},
      {"a length that would wrap 32 bits",
       [&]() { return Direct(Place(0, ReplyGuid, 0xFFFFFFFFu)); }, -3, false},
      {"core entry never registered",
       [&]() {
         Quillon::CoreEntry = nullptr;
         return Direct(Place(0, ReplyGuid, 4));
       },
       -1, false},
  };
  const EFI_MM_ENTRY_POINT CoreEntry = Quillon::CoreEntry;
  for (const PathCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    View = {};
    std::memset(NsBuffer.Bytes(), Guard, NsBuffer.Size());
    auto [EventId, Address] = Case.Prepare();
    const std::vector<UINT8> Before = Snapshot();
    EXPECT_EQ(Send(Address, EventId), Case.Report);
    EXPECT_EQ(View.Calls, Case.Dispatched ? 1 : 0);
    if (!Case.Dispatched) {
      EXPECT_TRUE(Snapshot() == Before) << "a refused request wrote to the normal world";
    }
    EXPECT_EQ(Quillon::PerCpuRequestCopy[0], nullptr);
    Quillon::CoreEntry = CoreEntry;
  }
}

TEST_F(RequestPathTest, AnUnfreeableCopyIsReportedAfterTheReplyWentBack) {
  const UINT32 Request = Place(0, ReplyGuid, 8);
  // A stray write marks the copy's pool block as already free, so the
  // allocator refuses to free it a second time.
  View.Act = [](UINT8 *CommBuffer, UINTN *) {
    std::memcpy(CommBuffer, "done", 4);
    auto *Header =
        reinterpret_cast<Halvard::POOL_HEADER *>(CommBuffer - 20 - sizeof(Halvard::POOL_HEADER));
    UINT32 Size = 0;
    UINT8 Available = 0;
    Halvard::PeekPoolHeader(Header, &Size, &Available);
    Halvard::WritePoolHeader(Header, Size, 1);
  };
  EXPECT_EQ(Send(Request), -5);
  EXPECT_EQ(std::memcmp(NsBuffer.Bytes() + 20, "done", 4), 0);
  // The entry keeps the copy it could not free.
  EXPECT_EQ(reinterpret_cast<UINT8 *>(Quillon::PerCpuRequestCopy[0]), View.CommBuffer - 20);

  // The next request is served as usual.
  View.Act = nullptr;
  EXPECT_EQ(Send(Place(0x80, ReplyGuid, 4)), 0);
  EXPECT_EQ(Quillon::PerCpuRequestCopy[0], nullptr);
}

TEST_F(RequestPathTest, AGrownLengthGoesBackButNotTheBytesBeyondTheCheckedSize) {
  const UINT32 Request = Place(0x200, ReplyGuid, 8);
  View.Act = [](UINT8 *, UINTN *CommBufferSize) { *CommBufferSize += 100; };
  EXPECT_EQ(Send(Request), 0);
  EXPECT_EQ(MessageLengthAt(0x200), 108u);
  for (UINT32 Offset = 0x200 + 29; Offset < 0x200 + 29 + 128; Offset++) {
    ASSERT_EQ(NsBuffer.Bytes()[Offset], Guard) << "byte " << Offset - 0x200 << " of the request";
  }
}

TEST_F(RequestPathTest, RewritingTheBufferDuringDispatchCannotWidenTheCopyBack) {
  const UINT32 Request = Place(0x300, ReplyGuid, 8);
  std::memset(NsBuffer.Bytes() + 0x300 + 20, 0x22, 8);
  UINT8 *Normal = NsBuffer.Bytes() + 0x300;
  // The normal world rewrites its length and payload while the request runs.
  View.Act = [Normal](UINT8 *CommBuffer, UINTN *CommBufferSize) {
    const UINT32 Hostile = 0x1000;
    std::memcpy(Normal + 16, &Hostile, sizeof(Hostile));
    std::memset(Normal + 20, 0x33, 64);
    std::memset(CommBuffer, 0x44, *CommBufferSize);
  };
  EXPECT_EQ(Send(Request), 0);
  // The handler saw the length as checked, in the copy.
  EXPECT_EQ(View.SizeOnEntry, 8u);
  // Exactly the 29 checked bytes came back from the copy: the length as
  // checked and the handler's payload; what the normal world wrote beyond
  // them stays as it wrote it.
  EXPECT_EQ(MessageLengthAt(0x300), 8u);
  for (UINT32 Offset = 20; Offset < 28; Offset++) {
    EXPECT_EQ(Normal[Offset], 0x44) << Offset;
  }
  EXPECT_EQ(Normal[28], Guard) << "the last checked byte comes from the copy";
  for (UINT32 Offset = 29; Offset < 84; Offset++) {
    EXPECT_EQ(Normal[Offset], 0x33) << Offset;
  }
  EXPECT_EQ(Normal[84], Guard);
}

} // namespace
