// The partition manager's answers, call by call, without a partition process:
// the version, the memory-permission service, routing to registered
// services, completions and refusals.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Ffa.h"
#include "HostError.h"
#include "PhysicalPresence.h"
#include "platform/PhysicalPresenceService.h"
#include "platform/SpmSubstitute.h"

namespace {

using namespace Platform;

// Plays the partition's part: each test hands request words to Spm.Answer and checks the answer,
// which is a reply, a completion or a power cut. Permission changes are remembered in Spm, so a
// set is checked by later gets, and the answer also carries the matching protection in Apply.
// Direct requests for other endpoints go to the service registered there, which reaches partition
// memory only through its context.
constexpr PartitionLayout L = DEFAULT_LAYOUT;

RequestWords PermissionRequest(uint32_t Service, uint32_t Address, uint32_t Pages = 0,
                               uint32_t Word = 0) {
  // The words are w0 to w7: the endpoint sits in the low half of w1, the service in w3, its
  // arguments from w4 on. A get uses only the address, so pages and word default to 0.
  return {FFA_MSG_SEND_DIRECT_REQ, PERMISSION_ENDPOINT, 0, Service, Address, Pages, Word, 0};
}

class SpmSubstituteTest : public ::testing::Test {
protected:
  std::vector<uint8_t> Memory = std::vector<uint8_t>(L.Memory.Size);
  // Declared after Memory because members are built in order and Spm works on that buffer; bytes a
  // service writes show up in Memory.
  SpmSubstitute Spm{L, Memory};

  // The word the permission service reports for Address, or the FF-A error code.
  int64_t WordAt(uint32_t Address) {
    CallAnswer Answer = Spm.Answer(PermissionRequest(MEMORY_ATTRIBUTES_GET_ID, Address));
    EXPECT_EQ(Answer.What, CallAnswer::Kind::Reply);
    // An error code sits in w2 and is negative, so it is sign-extended; a permission word comes
    // back in w3. The 64-bit result holds both without mixing them up.
    if (Answer.Words[0] == FFA_ERROR)
      return static_cast<int32_t>(Answer.Words[2]);
    EXPECT_EQ(Answer.Words[0], FFA_MSG_SEND_DIRECT_RESP);
    return Answer.Words[3];
  }
};

TEST_F(SpmSubstituteTest, AnswersVersionAndRefusesWhatNobodyServes) {
  // The caller offers 1.0 and is told 1.1: major version in the high half of w0, minor in the low
  // half. This reply has no function id in front.
  EXPECT_EQ(Spm.Answer({FFA_VERSION, FFA_VERSION_1_0}).Words, (ReplyWords{0x00010001, 0, 0, 0}));

  const ReplyWords NotSupported = FfaError(FFA_RET_NOT_SUPPORTED);
  // Four ways to miss: an unknown function, endpoint 9, endpoint 4 before anything is registered
  // there, and an unknown service at the permission endpoint.
  EXPECT_EQ(Spm.Answer({0x84000099}).Words, NotSupported);
  EXPECT_EQ(Spm.Answer({FFA_MSG_SEND_DIRECT_REQ, 9, 0, 0x84000066}).Words, NotSupported);
  EXPECT_EQ(Spm.Answer({FFA_MSG_SEND_DIRECT_REQ, 4, 0, 0x84000066}).Words, NotSupported);
  EXPECT_EQ(Spm.Answer(PermissionRequest(0x84000099, L.Heap.Base)).Words, NotSupported);
}

TEST_F(SpmSubstituteTest, PagesStartWithTheirLoadPermissions) {
  // The low two bits are the data access, 1 for read-write and 3 for read-only, and 4 adds
  // execute-never: 7 = 3 + 4, 5 = 1 + 4.
  EXPECT_EQ(WordAt(L.BootInfo.Base), 7);        // read-only, execute-never
  EXPECT_EQ(WordAt(L.Volume.Base + 0x5678), 1); // read-write, executable
  EXPECT_EQ(WordAt(L.Heap.End() - 1), 5);       // read-write, execute-never
  EXPECT_EQ(WordAt(L.Stacks.Base), 5);
  EXPECT_EQ(WordAt(L.SharedBuffer.Base), 5);
  // End() is exclusive, so it already lies outside, as does the byte just below the base.
  for (uint32_t Outside : {L.Memory.Base - 1, L.Memory.End(), L.NsBuffer.Base, 0u})
    EXPECT_EQ(WordAt(Outside), FFA_RET_INVALID_PARAMETERS) << std::hex << Outside;

  const std::vector<Protocol::Protection> Initial = Spm.Permissions().InitialProtections();
  // Only the boot information needs a protection at the start; the executable volume adds no
  // entry.
  ASSERT_EQ(Initial.size(), 1u);
  EXPECT_EQ(Initial[0].Address, L.BootInfo.Base);
  EXPECT_EQ(Initial[0].Length, L.BootInfo.Size);
  EXPECT_EQ(Initial[0].Mode, Protocol::Access::ReadOnly);
}

TEST_F(SpmSubstituteTest, ChangeCoversWholePagesFromThePageOfTheAddress) {
  CallAnswer Answer =
      Spm.Answer(PermissionRequest(MEMORY_ATTRIBUTES_SET_ID, L.Heap.Base + 0x1234, 2, 3));
  EXPECT_EQ(Answer.Words, (ReplyWords{FFA_MSG_SEND_DIRECT_RESP, 0x00030000, 0, 0}));
  EXPECT_EQ(Answer.Apply.Address, L.Heap.Base + 0x1000);
  EXPECT_EQ(Answer.Apply.Length, 0x2000u);
  // Read-only without execute-never: code.
  EXPECT_EQ(Answer.Apply.Mode, Protocol::Access::ReadExecute);
  EXPECT_EQ(WordAt(L.Heap.Base + 0x0FFF), 5);
  EXPECT_EQ(WordAt(L.Heap.Base + 0x1000), 3);
  EXPECT_EQ(WordAt(L.Heap.Base + 0x2FFF), 3);
  EXPECT_EQ(WordAt(L.Heap.Base + 0x3000), 5);

  Answer = Spm.Answer(PermissionRequest(MEMORY_ATTRIBUTES_SET_ID, L.Heap.Base + 0x2000, 1, 5));
  EXPECT_EQ(Answer.Apply.Mode, Protocol::Access::ReadWrite);
  EXPECT_EQ(WordAt(L.Heap.Base + 0x2000), 5);

  // The last page of partition memory can be changed; nothing past it.
  Answer = Spm.Answer(PermissionRequest(MEMORY_ATTRIBUTES_SET_ID, L.Memory.End() - 1, 1, 7));
  EXPECT_EQ(Answer.Words[0], FFA_MSG_SEND_DIRECT_RESP);
  EXPECT_EQ(Answer.Apply.Mode, Protocol::Access::ReadOnly);
  EXPECT_EQ(WordAt(L.Memory.End() - 0x1000), 7);
}

TEST_F(SpmSubstituteTest, RefusedChangesLeaveEveryPageAlone) {
  struct Case {
    uint32_t Address, Pages, Word;
  };
  // In 32 bits 0xFFFFFFFF pages come to 0xFFFFF000 bytes, and adding that to the heap's base would
  // give an end one page below it, which a plain comparison with the limit would let through.
  const Case Cases[] = {
      {L.Memory.End() - 0x1000, 2, 3}, // runs past the end of partition memory
      {L.Memory.Base - 0x1000, 1, 3},  // below it
      {L.NsBuffer.Base, 1, 3},         // the normal world's buffer is not ours to protect
      {L.Heap.Base, 0xFFFFFFFF, 3},    // a count that would wrap
      {L.Heap.Base, 1, 0},             // no data access
      {L.Heap.Base, 1, 2},             // no such data access
      {L.Heap.Base, 1, 0x9},           // unknown bits
  };
  for (const Case &C : Cases) {
    CallAnswer Answer =
        Spm.Answer(PermissionRequest(MEMORY_ATTRIBUTES_SET_ID, C.Address, C.Pages, C.Word));
    EXPECT_EQ(Answer.Words, FfaError(FFA_RET_INVALID_PARAMETERS))
        << std::hex << C.Address << " " << C.Word;
    EXPECT_EQ(Answer.Apply.Mode, Protocol::Access::Unchanged);
  }
  // The first case named one valid page before running past the end; that page keeps its 5, so a
  // range is checked whole before any of it changes.
  EXPECT_EQ(WordAt(L.Memory.End() - 0x1000), 5);
  EXPECT_EQ(WordAt(L.Heap.Base), 5);

  // No pages: a success that changes nothing.
  CallAnswer Empty = Spm.Answer(PermissionRequest(MEMORY_ATTRIBUTES_SET_ID, L.Heap.Base, 0, 3));
  EXPECT_EQ(Empty.Words[0], FFA_MSG_SEND_DIRECT_RESP);
  EXPECT_EQ(Empty.Apply.Length, 0u);
  EXPECT_EQ(WordAt(L.Heap.Base), 5);
}

// Stands in for a real service: keeps each request it gets, fills the buffer named in it, and can
// cut the power once the bytes are written.
struct RecordingService : EndpointService {
  std::vector<RequestWords> Seen;
  bool Cut = false;
  std::string Name() const override { return "recording"; }
  ReplyWords Serve(const RequestWords &Request, ServiceContext &Context) override {
    Seen.push_back(Request);
    // Fill the partition's buffer at w4 with w5 bytes of 0xAB, as a read would.
    std::optional<std::span<uint8_t>> Bytes = Context.PartitionBytes(Request[4], Request[5]);
    // The service's own status travels in w3 of a normal response, unlike an FF-A error, which
    // replaces w0.
    if (!Bytes)
      return DirectResponse(Request, static_cast<uint32_t>(-2));
    std::fill(Bytes->begin(), Bytes->end(), 0xAB);
    if (Cut)
      Context.CutPower();
    return DirectResponse(Request, 0);
  }
};

TEST_F(SpmSubstituteTest, DirectRequestsReachTheServiceOfTheirEndpoint) {
  auto Service = std::make_shared<RecordingService>();
  Spm.Register(4, Service);
  EXPECT_THROW(Spm.Register(PERMISSION_ENDPOINT, Service), Host::Error);

  const RequestWords Read = {FFA_MSG_SEND_DIRECT_REQ, 4, 0, 0x84000066,
                             L.Heap.Base + 0x10,      3, 0, 0};
  CallAnswer Answer = Spm.Answer(Read);
  EXPECT_EQ(Answer.Words, (ReplyWords{FFA_MSG_SEND_DIRECT_RESP, 0x00040000, 0, 0}));
  ASSERT_EQ(Service->Seen.size(), 1u);
  EXPECT_EQ(Service->Seen[0], Read);
  const size_t At = L.Heap.Base - L.Memory.Base;
  EXPECT_EQ(Memory[At + 0x0F], 0);
  EXPECT_EQ(Memory[At + 0x10], 0xAB);
  EXPECT_EQ(Memory[At + 0x12], 0xAB);
  EXPECT_EQ(Memory[At + 0x13], 0);

  // A buffer reaching past partition memory is not handed to the service.
  Answer = Spm.Answer({FFA_MSG_SEND_DIRECT_REQ, 4, 0, 0x84000066, L.Memory.End() - 2, 3, 0, 0});
  EXPECT_EQ(static_cast<int32_t>(Answer.Words[3]), -2);

  Service->Cut = true;
  EXPECT_EQ(Spm.Answer(Read).What, CallAnswer::Kind::PowerCut);
}

TEST_F(SpmSubstituteTest, PhysicalPresenceIsTheSettingOfTheRun) {
  for (bool Present : {false, true}) {
    // The second round registers at the same endpoint again, and the newer service takes the older
    // one's place.
    Spm.Register(PHYSICAL_PRESENCE_ENDPOINT_ID, std::make_shared<PhysicalPresenceService>(Present));
    CallAnswer Answer = Spm.Answer(
        {FFA_MSG_SEND_DIRECT_REQ, PHYSICAL_PRESENCE_ENDPOINT_ID, 0, PHYSICAL_PRESENCE_QUERY_ID});
    EXPECT_EQ(Answer.Words[0], FFA_MSG_SEND_DIRECT_RESP);
    EXPECT_EQ(Answer.Words[3], Present ? PHYSICAL_PRESENCE_PRESENT : PHYSICAL_PRESENCE_ABSENT);
  }
  EXPECT_EQ(
      Spm.Answer({FFA_MSG_SEND_DIRECT_REQ, PHYSICAL_PRESENCE_ENDPOINT_ID, 0, 0x84000099}).Words,
      FfaError(FFA_RET_NOT_SUPPORTED));
}

TEST_F(SpmSubstituteTest, OnlyACompletionEndsARequest) {
  CallAnswer Answer =
      Spm.Answer({FFA_MSG_SEND_DIRECT_RESP, 0, 0, EVENT_COMPLETE_ID, static_cast<uint32_t>(-3)});
  // The report code is w4 read as signed, so the word 0xFFFFFFFD comes back as -3.
  EXPECT_EQ(Answer.What, CallAnswer::Kind::Completed);
  EXPECT_EQ(Answer.ReportCode, -3);

  Answer = Spm.Answer({FFA_MSG_SEND_DIRECT_RESP, 0, 0, 0x12345678, 0});
  // Any other id in w3 is answered with an error instead, and the request goes on.
  EXPECT_EQ(Answer.What, CallAnswer::Kind::Reply);
  EXPECT_EQ(Answer.Words, FfaError(FFA_RET_INVALID_PARAMETERS));
}

} // namespace
