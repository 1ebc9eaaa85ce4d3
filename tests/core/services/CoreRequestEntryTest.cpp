#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "MmConfiguration.h"
#include "core/services/CoreMmiHandlers.h"
#include "core/services/CoreRequestEntry.h"
#include "core/services/CoreServices.h"
#include "core/services/CoreState.h"
#include "tests/support/MmCoreEnvironment.h"
#include "tests/support/TestMemory.h"

namespace {

using namespace Halvard;

// A communicate request as the CPU driver copies it into MMRAM: header GUID,
// payload length at 16, payload at 20.
struct Request {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  UINT8 Data[12];
};
// Stops the build if the layout moves: a 16-byte GUID, then a 4-byte length, which puts the
// payload at 20.
static_assert(offsetof(Request, MessageLength) == 16 && offsetof(Request, Data) == 20);

// What the CPU driver keeps: the entry the core hands it, the request being
// served, and what its root handler saw.
struct CpuDriverRecord {
  EFI_MM_ENTRY_POINT CoreEntry;
  const EFI_MM_CONFIGURATION_PROTOCOL *RegisteredThrough;
  UINTN RegisterCalls;
  // Points to a local of Send while a request is being served and is null otherwise.
  Request *Pending;
  UINTN RootCalls;
  UINT8 InRequestSeen;
  EFI_STATUS LastGuidStatus;
};
CpuDriverRecord CpuDriver;

EFI_STATUS RecordMmEntry(const EFI_MM_CONFIGURATION_PROTOCOL *This, EFI_MM_ENTRY_POINT Entry) {
  CpuDriver.RegisteredThrough = This;
  CpuDriver.CoreEntry = Entry;
  CpuDriver.RegisterCalls++;
  return EFI_SUCCESS;
}

EFI_STATUS RefuseMmEntry(const EFI_MM_CONFIGURATION_PROTOCOL *, EFI_MM_ENTRY_POINT) {
  return EFI_UNSUPPORTED;
}

EFI_MM_CONFIGURATION_PROTOCOL Configuration = {nullptr, RecordMmEntry};

// The CPU driver's root handler: dispatches the pending copy by its GUID.
EFI_STATUS RootHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  CpuDriver.RootCalls++;
  // Read here because the flag is set only while the entry runs; a test looking afterwards finds
  // it cleared.
  CpuDriver.InRequestSeen = gMmCoreState->InRequest;
  if (CpuDriver.Pending == nullptr) {
    return EFI_NOT_FOUND;
  }
  Request *Copy = CpuDriver.Pending;
  // A dispatch inside the root dispatch: the same MmiManage, now with a GUID, so the handlers
  // registered for that GUID run. The status is kept as well as returned, because Send reads it
  // from the record.
  CpuDriver.LastGuidStatus =
      gMmst->MmiManage(&Copy->HeaderGuid, nullptr, Copy->Data, &Copy->MessageLength);
  return CpuDriver.LastGuidStatus;
}

// Drivers learn about core events through notifications on the installed GUIDs.
struct EventCount {
  const EFI_GUID *Protocol;
  UINTN Notifications;
  bool InterfaceWasNull;
};
EventCount Events[] = {{&EFI_MM_READY_TO_LOCK_PROTOCOL_GUID, 0, true},
                       {&EFI_MM_END_OF_DXE_PROTOCOL_GUID, 0, true},
                       {&EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, 0, true},
                       {&EFI_EVENT_GROUP_READY_TO_BOOT, 0, true}};

// Compares the contents of the GUIDs, as the pointer passed in need not be the one stored in
// Events. InterfaceWasNull starts true and is only ever narrowed, so a single interface that is
// not null stays visible to the end of the test.
EFI_STATUS CountEvent(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE) {
  for (EventCount &Event : Events) {
    if (std::memcmp(Protocol, Event.Protocol, sizeof(EFI_GUID)) == 0) {
      Event.Notifications++;
      Event.InterfaceWasNull = Event.InterfaceWasNull && Interface == nullptr;
    }
  }
  return EFI_SUCCESS;
}

UINTN NotificationsFor(const EFI_GUID &Protocol) {
  for (const EventCount &Event : Events) {
    if (std::memcmp(&Protocol, Event.Protocol, sizeof(EFI_GUID)) == 0) {
      return Event.Notifications;
    }
  }
  // A GUID that is not in Events gives a value no real count reaches, so a mistyped GUID fails the
  // test instead of passing as zero.
  return ~0u;
}

// A fresh core as start-up leaves it, with the CPU driver dispatched: the core
// state record, the configuration-protocol notification, the CPU driver's
// protocol and root handler, then the core's own handlers.
class CoreRequests : public ::testing::Test {
protected:
  CoreRequests() {
    // The core state and the handler table are globals, so what an earlier test left in them must
    // go before anything is registered.
    InitializeCoreState();
    InitializeCoreMmiHandlers();
    CpuDriver = {};
    for (EventCount &Event : Events) {
      Event.Notifications = 0;
      Event.InterfaceWasNull = true;
    }

    // Has the shape of the HOB's descriptor block with room for two entries: a count, padding and
    // the descriptors. The size passed along is 8 + 2 * 32 = 72 bytes.
    struct {
      UINT32 NumberOfMmReservedRegions;
      UINT32 Unused;
      EFI_MMRAM_DESCRIPTOR Descriptor[2];
    } Ranges = {2, 0, {{0x1000, 0x1000, 0x2000, 0x18}, {0x8000, 0x8000, 0x4000, 0x08}}};
    EXPECT_EQ(CreateCoreState(reinterpret_cast<EFI_MMRAM_HOB_DESCRIPTOR_BLOCK *>(&Ranges),
                              sizeof(Ranges)),
              EFI_SUCCESS);
    gMmCoreState->SystemTable = AddressOf(&gMmCoreMmst);
    gMmCoreState->EntryPoint = reinterpret_cast<uintptr_t>(&CoreRequestEntry);
    MaxBufferAddress = 0xFFFFFFFF;

    VOID *Registration = nullptr;
    // Must come before the configuration protocol is installed below: the installation is what
    // calls OnMmConfiguration and hands the entry to the CPU driver.
    EXPECT_EQ(Mmst->MmRegisterProtocolNotify(&EFI_MM_CONFIGURATION_PROTOCOL_GUID, OnMmConfiguration,
                                             &Registration),
              EFI_SUCCESS);
    for (const EventCount &Event : Events) {
      EXPECT_EQ(Mmst->MmRegisterProtocolNotify(Event.Protocol, CountEvent, &Registration),
                EFI_SUCCESS);
    }

    EFI_HANDLE Handle = nullptr;
    EFI_GUID ConfigurationGuid = EFI_MM_CONFIGURATION_PROTOCOL_GUID;
    EXPECT_EQ(Mmst->MmInstallProtocolInterface(&Handle, &ConfigurationGuid, EFI_NATIVE_INTERFACE,
                                               &Configuration),
              EFI_SUCCESS);
    EFI_HANDLE RootHandle = nullptr;
    // No GUID makes this a root handler, which the core calls on every entry.
    EXPECT_EQ(Mmst->MmiHandlerRegister(RootHandler, nullptr, &RootHandle), EFI_SUCCESS);

    RegisterCoreMmiHandlers();
  }
  ~CoreRequests() override {
    InitializeCoreState();
    InitializeCoreMmiHandlers();
  }

  // One request through the CPU driver's path; the status of the GUID dispatch.
  EFI_STATUS Send(const EFI_GUID &Guid) {
    Request Copy = {Guid, 0, {}};
    CpuDriver.Pending = &Copy;
    // A status the core is not expected to give. If the root handler never gets as far as the
    // dispatch, Send returns this value rather than the result of an earlier request.
    CpuDriver.LastGuidStatus = EFI_ABORTED;
    EFI_MM_ENTRY_CONTEXT Context = {nullptr, 0, 1, nullptr, nullptr};
    EXPECT_NE(CpuDriver.CoreEntry, nullptr);
    if (CpuDriver.CoreEntry != nullptr) {
      CpuDriver.CoreEntry(&Context);
    }
    // Copy goes away when Send returns, so the pointer must not outlive it.
    CpuDriver.Pending = nullptr;
    return CpuDriver.LastGuidStatus;
  }

  UINTN HandlesWith(const EFI_GUID &Protocol) {
    EFI_GUID Copy = Protocol;
    UINTN Size = 0;
    // Asks with a size of 0, so the core reports the bytes it would need instead of copying
    // handles. Two handles are 8 bytes, and 8 / 4 gives 2.
    EFI_STATUS Status = Mmst->MmLocateHandle(ByProtocol, &Copy, nullptr, &Size, nullptr);
    if (Status == EFI_NOT_FOUND) {
      return 0;
    }
    EXPECT_EQ(Status, EFI_BUFFER_TOO_SMALL);
    return Size / sizeof(EFI_HANDLE);
  }

  MmCoreEnvironment Core;
  EFI_MM_SYSTEM_TABLE *Mmst = Core.Mmst();
};

TEST_F(CoreRequests, ConfigurationProtocolReceivesTheCoreEntry) {
  EXPECT_EQ(CpuDriver.RegisterCalls, 1u);
  EXPECT_EQ(CpuDriver.CoreEntry, &CoreRequestEntry);
  EXPECT_EQ(CpuDriver.RegisteredThrough, &Configuration);
  EXPECT_EQ(gMmCoreState->EntryRegistered, 1);

  // The protocol's own answer does not matter; an interface that cannot take
  // the entry registers nothing.
  gMmCoreState->EntryRegistered = 0;
  // Called directly with an interface that returns EFI_UNSUPPORTED. The flag is still set, because
  // it records that the entry was offered, not that it was accepted.
  EFI_MM_CONFIGURATION_PROTOCOL Refusing = {nullptr, RefuseMmEntry};
  EXPECT_EQ(OnMmConfiguration(&EFI_MM_CONFIGURATION_PROTOCOL_GUID, &Refusing, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(gMmCoreState->EntryRegistered, 1);
  gMmCoreState->EntryRegistered = 0;
  EXPECT_EQ(OnMmConfiguration(&EFI_MM_CONFIGURATION_PROTOCOL_GUID, nullptr, nullptr), EFI_SUCCESS);
  // With no interface, or one without a register function, there is nothing to call. The
  // notification still reports success, but the flag must stay 0.
  EFI_MM_CONFIGURATION_PROTOCOL Empty = {nullptr, nullptr};
  EXPECT_EQ(OnMmConfiguration(&EFI_MM_CONFIGURATION_PROTOCOL_GUID, &Empty, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gMmCoreState->EntryRegistered, 0);
}

EFI_STATUS StartupThisApEntry(EFI_AP_PROCEDURE, UINTN, VOID *) {
  return EFI_SUCCESS;
}

TEST_F(CoreRequests, EntryContextLandsInTheTableAndMarksTheRequest) {
  UINTN SaveStateSize = 0;
  VOID *SaveState = nullptr;
  // Five different values, so a field stored in the wrong place shows up. The function is here
  // only for its address; the test compares that and nothing more.
  EFI_MM_ENTRY_CONTEXT Context = {StartupThisApEntry, 2, 3, &SaveStateSize, &SaveState};
  CoreRequestEntry(&Context);

  struct Word {
    UINTN Offset;
    UINT32 Expected;
  };
  // The five context fields must follow each other in the table as 4-byte words, from 0x44 to
  // 0x54. They are read by raw offset, which also pins the layout drivers were built against.
  const Word Words[] = {
      {0x44, static_cast<UINT32>(reinterpret_cast<uintptr_t>(&StartupThisApEntry))},
      {0x48, 2},
      {0x4C, 3},
      {0x50, static_cast<UINT32>(reinterpret_cast<uintptr_t>(&SaveStateSize))},
      {0x54, static_cast<UINT32>(reinterpret_cast<uintptr_t>(&SaveState))},
  };
  for (const Word &Entry : Words) {
    UINT32 Value;
    std::memcpy(&Value, reinterpret_cast<const UINT8 *>(Mmst) + Entry.Offset, sizeof(Value));
    EXPECT_EQ(Value, Entry.Expected) << "offset 0x" << std::hex << Entry.Offset;
  }
  // No request is pending, so RootHandler returns early, but it has already counted the call and
  // noted the flag.
  EXPECT_EQ(CpuDriver.RootCalls, 1u);
  EXPECT_EQ(CpuDriver.InRequestSeen, 1);
  EXPECT_EQ(gMmCoreState->InRequest, 0);
}

// Each core event, requested twice: the protocol it installs and how often.
TEST_F(CoreRequests, CoreEventsInstallTheirProtocolsOnceOrEveryTime) {
  struct Event {
    const char *Name;
    EFI_GUID Request;
    EFI_GUID Installed;
    // Handles and notifications expected after the second request: 2 if the event installs its
    // protocol each time, 1 if only the first request counts.
    UINTN AfterSecond;
    EFI_STATUS SecondStatus;
  };
  const Event Cases[] = {
      {"end of DXE", EFI_END_OF_DXE_EVENT_GROUP_GUID, EFI_MM_END_OF_DXE_PROTOCOL_GUID, 2,
       EFI_SUCCESS},
      {"exit boot services", EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, EFI_EVENT_GROUP_EXIT_BOOT_SERVICES,
       1, EFI_SUCCESS},
      {"ready to boot", EFI_EVENT_GROUP_READY_TO_BOOT, EFI_EVENT_GROUP_READY_TO_BOOT, 1,
       EFI_SUCCESS},
      // The handler unregisters itself: the repeat reaches no handler at all.
      {"ready to lock", EFI_DXE_MM_READY_TO_LOCK_PROTOCOL_GUID, EFI_MM_READY_TO_LOCK_PROTOCOL_GUID,
       1, EFI_NOT_FOUND},
  };
  for (const Event &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<UINTN> Before;
    // Taken before both requests, so the last loop can show that neither of them touched another
    // event's protocol.
    for (const EventCount &Other : Events) {
      Before.push_back(Other.Notifications);
    }

    EXPECT_EQ(Send(Case.Request), EFI_SUCCESS);
    EXPECT_EQ(HandlesWith(Case.Installed), 1u);
    EXPECT_EQ(NotificationsFor(Case.Installed), 1u);
    EXPECT_EQ(Send(Case.Request), Case.SecondStatus);
    EXPECT_EQ(HandlesWith(Case.Installed), Case.AfterSecond);
    EXPECT_EQ(NotificationsFor(Case.Installed), Case.AfterSecond);

    // No other event's protocol moved.
    for (UINTN Index = 0; Index < std::size(Events); Index++) {
      if (std::memcmp(Events[Index].Protocol, &Case.Installed, sizeof(EFI_GUID)) != 0) {
        EXPECT_EQ(Events[Index].Notifications, Before[Index]);
      }
    }
  }
  for (const EventCount &Event : Events) {
    EXPECT_TRUE(Event.InterfaceWasNull);
  }
  // Handler 0 is the one that unregistered itself, and its handle must be cleared with it. Handler
  // 1 stays registered.
  EXPECT_EQ(gCoreMmiHandlers[0].DispatchHandle, nullptr);
  EXPECT_NE(gCoreMmiHandlers[1].DispatchHandle, nullptr);
  // Four events, each sent twice. The root handler also ran for the repeat that found no handler
  // for its GUID.
  EXPECT_EQ(CpuDriver.RootCalls, 8u);
}

TEST_F(CoreRequests, OneShotEventsCountAsDoneEvenWhenTheirInstallationFails) {
  for (const EFI_GUID &Guid : {EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, EFI_EVENT_GROUP_READY_TO_BOOT}) {
    {
      // Allocations fail only while this object lives. Memory is back after the inner block, so
      // the second request could install the protocol; it succeeds without doing so, because the
      // event already counts as done.
      MmramExhaustion Exhausted(Mmst);
      EXPECT_EQ(Send(Guid), EFI_OUT_OF_RESOURCES);
    }

    EXPECT_EQ(Send(Guid), EFI_SUCCESS);
    EXPECT_EQ(HandlesWith(Guid), 0u);
    EXPECT_EQ(NotificationsFor(Guid), 0u);
  }
}

// A handler for the handed-over buffer's GUID: records what it was given and
// replies with 3 bytes.
struct HandOverRecord {
  UINTN Calls;
  VOID *CommBuffer;
  UINTN Size;
} HandOver;

EFI_STATUS CountReply(EFI_HANDLE, const VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  HandOver.Calls++;
  HandOver.CommBuffer = CommBuffer;
  // Read before the size is overwritten with the reply length, since the same variable carries
  // both.
  HandOver.Size = *CommBufferSize;
  *CommBufferSize = 3;
  return EFI_SUCCESS;
}

constexpr EFI_GUID HandOverGuid = {0x4A4D0001, 0x1111, 0x2222, {3, 3, 3, 3, 4, 4, 4, 4}};
constexpr EFI_GUID UnhandledGuid = {0x4A4D0002, 0x1111, 0x2222, {3, 3, 3, 3, 4, 4, 4, 4}};

// A buffer handed over through the core state record must lie wholly at or
// below MaxBufferAddress and hold at least the header. The checks are run
// against a MaxBufferAddress at the end of a real buffer, so accepted buffers
// are real memory, and against the start-up value, where 32-bit sums would wrap.
TEST_F(CoreRequests, HandedOverBufferIsRangeCheckedThenDispatchedByItsGuid) {
  TestMemory Buffer(EFI_PAGE_SIZE);
  const UINT64 A = Buffer.Address();
  // The address of the last byte of the buffer, not the one after it. A buffer at A + 16 of 4080
  // bytes ends exactly there and is accepted; the same size at A + 17 is one byte too long.
  const UINT64 Max = A + EFI_PAGE_SIZE - 1;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Mmst->MmiHandlerRegister(CountReply, &HandOverGuid, &Handle), EFI_SUCCESS);

  struct Case {
    const char *Name;
    UINT64 Max;
    UINT64 Buffer;
    UINT64 Size;
    bool Accepted;
    const EFI_GUID *Guid;
  };
  // The cases with a limit of 0xFFFFFFFF would pass a check done in 32 bits: 0xFFFFFFF0 + 0x20
  // wraps to 0x10, a size of 4 GiB becomes 0, and 4 GiB + A becomes A. A size of 20 is the header
  // with an empty payload, the smallest one allowed.
  const Case Cases[] = {
      {"whole buffer, ending at the limit", Max, A, EFI_PAGE_SIZE, true, &HandOverGuid},
      {"ending at the limit", Max, A + 16, EFI_PAGE_SIZE - 16, true, &HandOverGuid},
      {"one byte past the limit", Max, A + 17, EFI_PAGE_SIZE - 16, false, &HandOverGuid},
      {"size above the limit", Max, A, Max + 1, false, &HandOverGuid},
      {"address above the limit", Max, Max + 1, 20, false, &HandOverGuid},
      {"header only", Max, A, 20, true, &HandOverGuid},
      {"shorter than the header", Max, A, 19, false, &HandOverGuid},
      {"empty", Max, A, 0, false, &HandOverGuid},
      {"no handler for its GUID", Max, A, 64, true, &UnhandledGuid},
      {"wrapping past 4 GiB", 0xFFFFFFFF, 0xFFFFFFF0, 0x20, false, &HandOverGuid},
      {"size of 4 GiB", 0xFFFFFFFF, A, 0x100000000ull, false, &HandOverGuid},
      {"address above 4 GiB", 0xFFFFFFFF, 0x100000000ull + A, 20, false, &HandOverGuid},
      {"within 4 GiB", 0xFFFFFFFF, A, 64, true, &HandOverGuid},
  };
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(Entry.Name);
    HandOver = {};
    std::memset(Buffer.Bytes(), 0, EFI_PAGE_SIZE);
    // The GUID is written only where it fits in the real buffer, as some cases name addresses
    // outside it. Refused cases that start inside it get the GUID too, so a missing handler cannot
    // be the reason they fail.
    if (Entry.Buffer >= A && Entry.Buffer + sizeof(EFI_GUID) <= A + EFI_PAGE_SIZE) {
      std::memcpy(PointerAt(Entry.Buffer), Entry.Guid, sizeof(EFI_GUID));
    }
    MaxBufferAddress = Entry.Max;
    gMmCoreState->CommunicationBuffer = Entry.Buffer;
    gMmCoreState->CommunicationSize = Entry.Size;
    // Set to a value none of the cases expect, so the entry must have written the status itself.
    gMmCoreState->CommunicationStatus = EFI_ABORTED;
    UINTN RootCalls = CpuDriver.RootCalls;

    EFI_MM_ENTRY_CONTEXT Context = {nullptr, 0, 1, nullptr, nullptr};
    CoreRequestEntry(&Context);

    // The entry clears the address in every case, refused ones included, so the same buffer is not
    // served again on the next entry.
    EXPECT_EQ(gMmCoreState->CommunicationBuffer, 0u);
    EXPECT_EQ(CpuDriver.RootCalls, RootCalls + 1) << "the root dispatch runs in every case";
    bool Handled = Entry.Accepted && Entry.Guid == &HandOverGuid;
    EXPECT_EQ(HandOver.Calls, Handled ? 1u : 0u);
    if (!Entry.Accepted) {
      EXPECT_EQ(gMmCoreState->CommunicationStatus, EFI_INVALID_PARAMETER);
      EXPECT_EQ(gMmCoreState->CommunicationSize, Entry.Size);
    } else if (Handled) {
      // The handler sees only the payload: for the whole buffer that is address A + 20 and 4096 -
      // 20 = 4076 bytes. The size reported back counts the header again, so a reply of 3 bytes
      // gives 23.
      EXPECT_EQ(HandOver.CommBuffer, PointerAt(Entry.Buffer + 20));
      EXPECT_EQ(HandOver.Size, Entry.Size - 20);
      EXPECT_EQ(gMmCoreState->CommunicationStatus, EFI_SUCCESS);
      EXPECT_EQ(gMmCoreState->CommunicationSize, 3u + 20);
    } else {
      // An accepted buffer that no handler wants: the dispatch status is passed back and the size
      // stays as it was handed in.
      EXPECT_EQ(gMmCoreState->CommunicationStatus, EFI_NOT_FOUND);
      EXPECT_EQ(gMmCoreState->CommunicationSize, Entry.Size);
    }
  }
}

} // namespace
