#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "Ffa.h"
#include "core/entry/PartitionManagerRequest.h"
#include "core/entry/RequestLoop.h"
#include "tests/support/PartitionThread.h"

namespace {

struct CpuEntryCall {
  UINT32 EventId;
  UINT32 CpuIndex;
  UINT32 BufferAddress;
  bool operator==(const CpuEntryCall &) const = default;
};

// The CPU driver's place in the loop: records what it is given and returns the
// scripted statuses in turn. Written on the partition thread, read by the test
// after the partition's next supervisor call, which orders the two.
std::vector<CpuEntryCall> EntryCalls;
std::deque<EFI_STATUS> EntryStatuses;

EFI_STATUS TestCpuEntry(UINT32 EventId, UINT32 CpuIndex, UINT32 BufferAddress) {
  EntryCalls.push_back({EventId, CpuIndex, BufferAddress});
  if (EntryStatuses.empty()) {
    ADD_FAILURE() << "the CPU entry was called more often than scripted";
    return EFI_SUCCESS;
  }
  const EFI_STATUS Status = EntryStatuses.front();
  EntryStatuses.pop_front();
  return Status;
}

UINT32 EntryAddress(CPU_REQUEST_ENTRY Entry) {
  return static_cast<UINT32>(reinterpret_cast<uintptr_t>(Entry));
}

// The only words a direct response may carry.
SupervisorCallWords CompletionReport(INT32 ReportCode) {
  return {FFA_MSG_SEND_DIRECT_RESP,        0, 0, EVENT_COMPLETE_ID,
          static_cast<UINT32>(ReportCode), 0, 0, 0};
}

class RequestLoopTest : public ::testing::Test {
protected:
  RequestLoopTest() {
    EntryCalls.clear();
    EntryStatuses.clear();
    Halvard::CpuEntrySlot = EntryAddress(&TestCpuEntry);
  }

  void StartLoop(INT32 ReportCode) {
    Partition.emplace([ReportCode] { Halvard::RequestLoop(ReportCode); });
  }

  // The partition is ended before the slot is cleared: it reads the slot.
  struct SlotReset {
    ~SlotReset() { Halvard::CpuEntrySlot = 0; }
  } ResetSlot;
  std::optional<PartitionThread> Partition;
};

struct ReportCase {
  EFI_STATUS Status;
  INT32 ReportCode;
};

TEST_F(RequestLoopTest, ReportsEachStatusOfTheCpuEntryInTheNextDirectResponse) {
  // Warnings that share the low bits of a mapped error must not pass for it.
  const ReportCase Cases[] = {
      {EFI_SUCCESS, 0},
      {EFI_INVALID_PARAMETER, -2},
      {EFI_OUT_OF_RESOURCES, -5},
      {EFI_ACCESS_DENIED, -3},
      {EFI_WARN_INTERRUPT_SOURCE_QUIESCED, -1},
      {EFI_NOT_FOUND, -1},
      {EFI_UNSUPPORTED, -1},
      {EFI_WARN_DELETE_FAILURE, -1},
      {0x00000009u, -1},
      {0x0000000Fu, -1},
      {EFI_INTERRUPT_PENDING, -1},
      {EFI_SUCCESS, 0},
  };
  for (const ReportCase &Case : Cases) {
    EntryStatuses.push_back(Case.Status);
  }

  StartLoop(-7);
  EXPECT_EQ(Partition->NextCall(), CompletionReport(-7));
  UINT32 Buffer = 0x7F000000u;
  for (const ReportCase &Case : Cases) {
    SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << Case.Status);
    Buffer += 0x40;
    const size_t Before = EntryCalls.size();
    // The partition manager may carry the endpoints in w1 and garbage in w2.
    Partition->Reply({FFA_MSG_SEND_DIRECT_REQ, 0x80000000u, 0xDEADBEEFu, Buffer});
    EXPECT_EQ(Partition->NextCall(), CompletionReport(Case.ReportCode));
    ASSERT_EQ(EntryCalls.size(), Before + 1);
    EXPECT_EQ(EntryCalls.back(), (CpuEntryCall{FFA_MSG_SEND_DIRECT_REQ, 0, Buffer}));
  }
}

TEST_F(RequestLoopTest, HandsEveryResumptionToTheCpuEntryAsItCame) {
  // The CPU entry, not the loop, decides what a resumption is worth: an FF-A
  // error return and the older communicate id arrive unchanged.
  EntryStatuses = {EFI_INVALID_PARAMETER, EFI_SUCCESS};
  StartLoop(0);
  EXPECT_EQ(Partition->NextCall(), CompletionReport(0));

  Partition->Reply({FFA_ERROR, 0, static_cast<UINT32>(FFA_RET_INTERRUPTED), 0x1234u});
  EXPECT_EQ(Partition->NextCall(), CompletionReport(-2));
  Partition->Reply({MM_COMMUNICATE_ID, 0, 0, 0x7F001000u});
  EXPECT_EQ(Partition->NextCall(), CompletionReport(0));

  EXPECT_EQ(EntryCalls, (std::vector<CpuEntryCall>{{FFA_ERROR, 0, 0x1234u},
                                                   {MM_COMMUNICATE_ID, 0, 0x7F001000u}}));
}

TEST_F(RequestLoopTest, RefusesRequestsWhileTheSlotIsEmptyAndUsesTheEntryOnceItIsFilled) {
  Halvard::CpuEntrySlot = 0;
  EntryStatuses = {EFI_SUCCESS};
  StartLoop(0);
  EXPECT_EQ(Partition->NextCall(), CompletionReport(0));

  Partition->Reply(DirectRequestReply(0x7F000100u));
  EXPECT_EQ(Partition->NextCall(), CompletionReport(-1));
  Partition->Reply(DirectRequestReply(0x7F000200u));
  EXPECT_EQ(Partition->NextCall(), CompletionReport(-1));
  EXPECT_TRUE(EntryCalls.empty());

  // The slot is read on every pass.
  Halvard::CpuEntrySlot = EntryAddress(&TestCpuEntry);
  Partition->Reply(DirectRequestReply(0x7F000300u));
  EXPECT_EQ(Partition->NextCall(), CompletionReport(0));
  EXPECT_EQ(EntryCalls, (std::vector<CpuEntryCall>{{FFA_MSG_SEND_DIRECT_REQ, 0, 0x7F000300u}}));
}

// A driver's own messages made while a request is served, as the RPMB driver
// makes them, leave the loop's record alone.
EFI_STATUS DriverCallingCpuEntry(UINT32 EventId, UINT32 CpuIndex, UINT32 BufferAddress) {
  EntryCalls.push_back({EventId, CpuIndex, BufferAddress});
  SUPERVISOR_CALL_ARGS Args = {
      FFA_MSG_SEND_DIRECT_REQ, 0x00000004u, 0, 0x10u, 0xAAu, 0xBBu, 0xCCu, 0xDDu};
  INT32 Value = 0;
  return Halvard::PartitionManagerRequest(&Args, &Value) == EFI_SUCCESS && Value == 7
             ? EFI_ACCESS_DENIED
             : EFI_SUCCESS;
}

TEST_F(RequestLoopTest, CallsMadeDuringARequestDoNotDisturbTheReport) {
  Halvard::CpuEntrySlot = EntryAddress(&DriverCallingCpuEntry);
  StartLoop(0);
  Partition->AnswerAutomatically(
      [](const SupervisorCallWords &Request) -> std::optional<SupervisorCallReply> {
        if (Request[0] == FFA_MSG_SEND_DIRECT_REQ && Request[1] == 0x00000004u) {
          return DirectResponseReply(7, SwappedEndpoints(Request[1]));
        }
        return std::nullopt;
      });
  EXPECT_EQ(Partition->NextCall(), CompletionReport(0));

  Partition->Reply(DirectRequestReply(0x7F000040u));
  EXPECT_EQ(Partition->NextCall(), CompletionReport(-3));
  EXPECT_EQ(Partition->Calls(),
            (std::vector<SupervisorCallWords>{
                CompletionReport(0),
                {FFA_MSG_SEND_DIRECT_REQ, 0x00000004u, 0, 0x10u, 0xAAu, 0xBBu, 0xCCu, 0xDDu},
                CompletionReport(-3)}));
  EXPECT_EQ(EntryCalls, (std::vector<CpuEntryCall>{{FFA_MSG_SEND_DIRECT_REQ, 0, 0x7F000040u}}));
}

} // namespace
