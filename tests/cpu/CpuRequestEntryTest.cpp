#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "Ffa.h"
#include "tests/cpu/CpuDriverFixture.h"

namespace {

constexpr EFI_GUID EchoGuid = {
    0x0C5E11A0, 0x7A3B, 0x4C2D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65}};

int EchoCalls = 0;
UINTN EchoSizeOnEntry = 0;
EFI_STATUS EchoHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *CommBufferSize) {
  EchoCalls++;
  EchoSizeOnEntry = *CommBufferSize;
  return EFI_SUCCESS;
}

// The pool allocation of the copy falls between the check of the length and
// the copy itself: the hook rewrites the length there, as a hostile normal
// world may.
UINT8 *RewriteAt = nullptr;
EFI_ALLOCATE_POOL RealAllocatePool = nullptr;
EFI_STATUS RewritingAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  const UINT32 Hostile = 0x10000;
  std::memcpy(RewriteAt + 16, &Hostile, sizeof(Hostile));
  return RealAllocatePool(Type, Size, Buffer);
}

class CpuRequestEntryTest : public CpuDriverFixture {
protected:
  void SetUp() override {
    ASSERT_EQ(StartDriver(Layout()), EFI_SUCCESS);
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Core.Mmst()->MmiHandlerRegister(EchoHandler, &EchoGuid, &Handle), EFI_SUCCESS);
    EchoCalls = 0;
  }

  // A request for EchoGuid with MessageLength bytes of payload at Offset.
  UINT32 PlaceRequest(UINT32 Offset, UINT32 MessageLength) {
    std::memcpy(NsBuffer.Bytes() + Offset, &EchoGuid, sizeof(EchoGuid));
    std::memcpy(NsBuffer.Bytes() + Offset + 16, &MessageLength, sizeof(MessageLength));
    return NsBuffer.Address() + Offset;
  }
};

TEST_F(CpuRequestEntryTest, RefusedEventsAndCpusNeverTouchTheBuffer) {
  const UINT32 Request = PlaceRequest(0, 4);
  // Any read or write of the buffer now faults.
  ASSERT_EQ(mprotect(NsBuffer.Bytes(), NsBuffer.Size(), PROT_NONE), 0);
  struct {
    UINT32 EventId, CpuIndex, Address;
  } const Cases[] = {
      {0x84000040, 0, Request},        {FFA_MSG_SEND_DIRECT_REQ + 1, 0, Request},
      {MM_COMMUNICATE_ID, 1, Request}, {FFA_MSG_SEND_DIRECT_REQ, 0xFFFFFFFF, Request},
      {FFA_MSG_SEND_DIRECT_REQ, 0, 0},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(Quillon::CpuRequestEntry(Case.EventId, Case.CpuIndex, Case.Address),
              EFI_INVALID_PARAMETER)
        << std::hex << Case.EventId << " cpu " << Case.CpuIndex;
  }
  ASSERT_EQ(mprotect(NsBuffer.Bytes(), NsBuffer.Size(), PROT_READ | PROT_WRITE), 0);
  EXPECT_EQ(EchoCalls, 0);
}

// Requests at the very end of the normal-world buffer, which a fault page
// follows: every check gives its status before a byte past the end is read.
TEST_F(CpuRequestEntryTest, RequestsAtTheEndOfTheBufferAreCheckedBeforeTheyAreRead) {
  struct Case {
    const char *Name;
    UINT32 FromEnd; // bytes between the request's start and the buffer's end
    UINT32 MessageLength;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {"header past the end", 10, 0, EFI_INVALID_PARAMETER},
      {"header ending exactly at the end", 21, 0, EFI_INVALID_PARAMETER},
      {"header ending one byte before", 22, 0, EFI_SUCCESS},
      {"payload ending exactly at the end", 22, 1, EFI_ACCESS_DENIED},
      {"payload ending one byte before", 121, 99, EFI_SUCCESS},
      {"payload ending at the end", 121, 100, EFI_ACCESS_DENIED},
      {"a length that would wrap", 121, 0xFFFFFFFF, EFI_ACCESS_DENIED},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const UINT32 Offset = static_cast<UINT32>(NsBuffer.Size()) - C.FromEnd;
    // Only what lies inside the buffer is written: the rest would fault.
    UINT8 Header[20];
    std::memcpy(Header, &EchoGuid, sizeof(EchoGuid));
    std::memcpy(Header + 16, &C.MessageLength, sizeof(C.MessageLength));
    std::memcpy(NsBuffer.Bytes() + Offset, Header, std::min<size_t>(sizeof(Header), C.FromEnd));
    EchoCalls = 0;
    EXPECT_EQ(Quillon::CpuRequestEntry(FFA_MSG_SEND_DIRECT_REQ, 0, NsBuffer.Address() + Offset),
              C.Status);
    EXPECT_EQ(EchoCalls, C.Status == EFI_SUCCESS ? 1 : 0);
    EXPECT_EQ(Quillon::PerCpuRequestCopy[0], nullptr);
  }
}

TEST_F(CpuRequestEntryTest, BothEventIdsAreServed) {
  for (UINT32 EventId : {MM_COMMUNICATE_ID, FFA_MSG_SEND_DIRECT_REQ}) {
    EXPECT_EQ(Quillon::CpuRequestEntry(EventId, 0, PlaceRequest(64, 8)), EFI_SUCCESS);
  }
  EXPECT_EQ(EchoCalls, 2);
  EXPECT_EQ(Quillon::PerCpuRequestCopy[0], nullptr);
}

TEST_F(CpuRequestEntryTest, WithoutTheCoreEntryNothingIsDispatchedOrLeftBehind) {
  Quillon::CoreEntry = nullptr;
  const UINT32 Request = PlaceRequest(0, 8);
  std::vector<UINT8> Before(NsBuffer.Bytes(), NsBuffer.Bytes() + NsBuffer.Size());
  Core.Mmst()->CurrentlyExecutingCpu = 7;
  UINTN StaleSize = 0;
  VOID *StaleState = nullptr;
  Core.Mmst()->CpuSaveStateSize = &StaleSize;
  Core.Mmst()->CpuSaveState = &StaleState;
  EXPECT_EQ(Quillon::CpuRequestEntry(FFA_MSG_SEND_DIRECT_REQ, 0, Request), EFI_UNSUPPORTED);
  EXPECT_EQ(EchoCalls, 0);
  EXPECT_EQ(Quillon::PerCpuRequestCopy[0], nullptr);
  EXPECT_EQ(std::memcmp(Before.data(), NsBuffer.Bytes(), Before.size()), 0);
  // The table already carries the request's CPU context.
  EXPECT_EQ(Core.Mmst()->CurrentlyExecutingCpu, 0u);
  EXPECT_EQ(Core.Mmst()->NumberOfCpus, 1u);
  EXPECT_EQ(Core.Mmst()->CpuSaveStateSize, nullptr);
  EXPECT_EQ(Core.Mmst()->CpuSaveState, nullptr);
}

TEST_F(CpuRequestEntryTest, TheLengthIsReadOnceAndTheCopyKeepsTheCheckedValue) {
  const UINT32 Request = PlaceRequest(0, 8);
  RewriteAt = NsBuffer.Bytes();
  RealAllocatePool = Core.Mmst()->MmAllocatePool;
  Core.Mmst()->MmAllocatePool = RewritingAllocatePool;
  const EFI_STATUS Status = Quillon::CpuRequestEntry(FFA_MSG_SEND_DIRECT_REQ, 0, Request);
  Core.Mmst()->MmAllocatePool = RealAllocatePool;
  EXPECT_EQ(Status, EFI_SUCCESS);
  ASSERT_EQ(EchoCalls, 1);
  EXPECT_EQ(EchoSizeOnEntry, 8u);
  // The reply carries the length as checked, not the one written meanwhile.
  UINT32 Returned = 0;
  std::memcpy(&Returned, NsBuffer.Bytes() + 16, sizeof(Returned));
  EXPECT_EQ(Returned, 8u);
}

TEST_F(CpuRequestEntryTest, ABufferDescriptorPastTheAddressSpaceIsCutAtItsEnd) {
  // A descriptor reaching 4 GiB past its start must not let a buffer run off
  // the end of the 32-bit address space: nothing up there is read.
  Quillon::NsBufferDescriptor.PhysicalSize = 0x100000000ull;
  EXPECT_EQ(Quillon::CpuRequestEntry(FFA_MSG_SEND_DIRECT_REQ, 0, 0xFFFFFFF0u),
            EFI_INVALID_PARAMETER);
  Quillon::NsBufferDescriptor.PhysicalSize = ~0ull;
  EXPECT_EQ(Quillon::CpuRequestEntry(FFA_MSG_SEND_DIRECT_REQ, 0, 0xFFFFFFF0u),
            EFI_INVALID_PARAMETER);
  // Buffers inside it are still served.
  EXPECT_EQ(Quillon::CpuRequestEntry(FFA_MSG_SEND_DIRECT_REQ, 0, PlaceRequest(0, 8)), EFI_SUCCESS);
  EXPECT_EQ(EchoCalls, 1);
}

TEST_F(CpuRequestEntryTest, TheRootHandlerFindsNoRequestOutsideOne) {
  Core.Mmst()->CurrentlyExecutingCpu = 0;
  EXPECT_EQ(Quillon::CpuRootMmiHandler(nullptr, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  Core.Mmst()->CurrentlyExecutingCpu = 1;
  EXPECT_EQ(Quillon::CpuRootMmiHandler(nullptr, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(EchoCalls, 0);
}

// The entry context counts every CPU the processor HOB describes, not only
// the enabled ones the request copies are kept for.
class FewerEnabledCpusTest : public CpuDriverFixture {};

TEST_F(FewerEnabledCpusTest, NumberOfCpusIsTheProcessorCount) {
  StartupHobLayout Hobs = Layout();
  Hobs.CpuCount = 4;
  Hobs.EnabledProcessorCount = 2;
  ASSERT_EQ(StartDriver(Hobs), EFI_SUCCESS);
  ASSERT_EQ(Quillon::PerCpuRequestCopyCount, 2u);
  static UINTN CpusSeen = 0;
  CpusSeen = 0;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Core.Mmst()->MmiHandlerRegister(
                [](EFI_HANDLE, const VOID *, VOID *, UINTN *) {
                  CpusSeen = Quillon::gMmst->NumberOfCpus;
                  return EFI_SUCCESS;
                },
                &EchoGuid, &Handle),
            EFI_SUCCESS);
  const UINT32 Length = 4;
  std::memcpy(NsBuffer.Bytes(), &EchoGuid, sizeof(EchoGuid));
  std::memcpy(NsBuffer.Bytes() + 16, &Length, sizeof(Length));
  EXPECT_EQ(Quillon::CpuRequestEntry(FFA_MSG_SEND_DIRECT_REQ, 0, NsBuffer.Address()), EFI_SUCCESS);
  EXPECT_EQ(CpusSeen, 4u);
  EXPECT_EQ(Core.Mmst()->NumberOfCpus, 4u);
}

} // namespace
