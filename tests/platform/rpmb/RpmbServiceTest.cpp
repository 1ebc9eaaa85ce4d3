// The RPMB service over a real store file and a fake partition memory:
// serving reads and writes, refusing malformed requests, counting, and the
// faults a run can inject.
#include "tests/platform/rpmb/RpmbServiceFixture.h"

#include <sstream>

using Platform::RpmbFaultPlan;
using Platform::RpmbService;

namespace {

// The log test shows these as 0x10001000 and 0x10010000. The gap of 0xF000 bytes is larger than
// the 0xC000-byte store, so even a whole-store transfer at BufferA never runs into BufferB.
constexpr uint32_t BufferA = FakePartitionMemory::Base + 0x1000;
constexpr uint32_t BufferB = FakePartitionMemory::Base + 0x10000;

TEST_F(RpmbServiceTest, WriteIsInTheFileWhenAnsweredAndReadsBack) {
  RpmbService Service(Settings());
  const Bytes Data = Pattern(300, 0x11);

  Memory.Put(BufferA, Data);
  // The reply names the service's endpoint as sender in the upper half of W1. The status comes in
  // W3, where 0 means done.
  const Platform::RpmbReply Reply = Service.HandleDirectRequest(
      RpmbRequest(RPMB_SERVICE_WRITE, BufferA, 300, 0x1234), Memory.Resolver());
  ASSERT_FALSE(Reply.PowerCut);
  EXPECT_EQ(Reply.Reply.W0, FFA_MSG_SEND_DIRECT_RESP);
  EXPECT_EQ(Reply.Reply.W1, RPMB_SERVICE_ENDPOINT_ID << 16);
  EXPECT_EQ(Reply.Reply.W2, 0u);
  EXPECT_EQ(Reply.Reply.W3, 0u);

  // Seen through another descriptor at the moment of the reply.
  Bytes Expected(RPMB_STORE_SIZE, 0xFF);
  // The offset is deliberately unaligned: 300 bytes from 0x1234 end at 0x1360, and everything
  // around them must still be the 0xFF of a new store.
  std::copy(Data.begin(), Data.end(), Expected.begin() + 0x1234);
  EXPECT_EQ(ReadFileBytes(StorePath), Expected);

  // Reading into the other buffer keeps the bytes left in BufferA from passing for an answer.
  EXPECT_EQ(StatusOf(Service.HandleDirectRequest(
                RpmbRequest(RPMB_SERVICE_READ, BufferB, RPMB_STORE_SIZE, 0), Memory.Resolver())),
            0);
  EXPECT_EQ(Memory.Copy(BufferB, RPMB_STORE_SIZE), Expected);
}

TEST_F(RpmbServiceTest, StoreOutlivesTheServiceAndIsNotBlankedAgain) {
  const Bytes Data = Pattern(RPMB_STORE_SIZE, 0x40);
  {
    // The inner scope matters: the store file is locked while a service holds it, so the first
    // must be gone before the second can open it.
    RpmbService Service(Settings());
    ASSERT_EQ(Write(Service, 0, Data), 0);
  }
  RpmbService Service(Settings());
  // 0xBFF0 + 16 is exactly 0xC000, the end of the store. Had the second start blanked the file,
  // these bytes would read 0xFF.
  ASSERT_EQ(StatusOf(Service.HandleDirectRequest(
                RpmbRequest(RPMB_SERVICE_READ, BufferB, 16, 0xBFF0), Memory.Resolver())),
            0);
  EXPECT_EQ(Memory.Copy(BufferB, 16), Bytes(Data.end() - 16, Data.end()));
}

// One request and the status its reply must carry in W3: -2 for a bad parameter, -1 for a service
// that is not known.
struct MalformedCase {
  const char *Name;
  SUPERVISOR_CALL_ARGS Request;
  int32_t Status;
};

// Every case would, if applied, touch the store or the fake memory.
std::vector<MalformedCase> MalformedCases(uint32_t Service) {
  const uint32_t End = FakePartitionMemory::Base + FakePartitionMemory::Size;
  // Starts from a request that would be served and changes one word, so that the refusal can only
  // come from that word.
  auto With = [Service](auto Change) {
    SUPERVISOR_CALL_ARGS Request = RpmbRequest(Service, BufferA, 64, 0x100);
    Change(Request);
    return Request;
  };
  // The wrapping rows catch sums made in 32 bits: 0xFFFFFF00 + 0x200 gives 0x100 and 0xFFFFFFFF +
  // 1 gives 0, both of which look like ends inside the store. In the same way a buffer at
  // 0xFFFFFFF0 with 64 bytes ends at 0x30.
  return {
      {"range one byte past the store", RpmbRequest(Service, BufferA, 2, RPMB_STORE_SIZE - 1), -2},
      {"offset at the end", RpmbRequest(Service, BufferA, 1, RPMB_STORE_SIZE), -2},
      {"offset that wraps to the start", RpmbRequest(Service, BufferA, 0x200, 0xFFFFFF00u), -2},
      {"length that wraps", RpmbRequest(Service, BufferA, 0xFFFFFFFFu, 1), -2},
      {"buffer below partition memory", RpmbRequest(Service, FakePartitionMemory::Base - 64, 64, 0),
       -2},
      {"buffer running off partition memory", RpmbRequest(Service, End - 32, 64, 0), -2},
      {"buffer address that wraps", RpmbRequest(Service, 0xFFFFFFF0u, 64, 0), -2},
      {"w7 not zero", With([](auto &R) { R.W7 = 1; }), -2},
      {"flags not zero", With([](auto &R) { R.W2 = 1; }), -2},
      {"not a direct request", With([](auto &R) { R.W0 = FFA_MSG_SEND_DIRECT_RESP; }), -2},
      {"another receiver", With([](auto &R) { R.W1 = PERMISSION_SERVICE_ENDPOINT_ID; }), -2},
  };
}

TEST_F(RpmbServiceTest, MalformedRequestsAreRefusedAndNotApplied) {
  RpmbService Service(Settings());
  const Bytes Store = Pattern(RPMB_STORE_SIZE, 0x5C);
  // The store is filled through BufferB, and BufferA then gets a different pattern. A write
  // wrongly applied would change the file, and a read wrongly applied would change the memory.
  ASSERT_EQ(Write(Service, 0, Store, BufferB), 0);
  Memory.Put(BufferA, Pattern(0x1000, 0x77));

  std::vector<MalformedCase> Cases = MalformedCases(RPMB_SERVICE_WRITE);
  for (MalformedCase &Case : MalformedCases(RPMB_SERVICE_READ)) {
    Cases.push_back(Case);
  }
  // These two stand outside the table because their service id is itself the fault; the rest of
  // the request is in range.
  Cases.push_back({"unknown service", RpmbRequest(0x84000068u, BufferA, 64, 0), -1});
  Cases.push_back({"fast-call id as service", RpmbRequest(FFA_VERSION, BufferA, 64, 0), -1});

  for (const MalformedCase &Case : Cases) {
    // Each name in the table occurs twice, once per service, so the read half is marked in the
    // trace.
    SCOPED_TRACE(std::string(Case.Name) + (Case.Request.W3 == RPMB_SERVICE_READ ? " (read)" : ""));
    const Bytes MemoryBefore = Memory.All();
    EXPECT_EQ(StatusOf(Service.HandleDirectRequest(Case.Request, Memory.Resolver())), Case.Status);
    EXPECT_EQ(ReadFileBytes(StorePath), Store);
    EXPECT_TRUE(Memory.All() == MemoryBefore);
  }
  // Both statuses count as refused: 11 cases for each of the two services and the 2 unknown ids
  // make 24. The bytes written are those of the setup write alone.
  EXPECT_EQ(Service.Statistics().Refused, Cases.size());
  EXPECT_EQ(Service.Statistics().WriteBytes, RPMB_STORE_SIZE);
  EXPECT_EQ(Service.Statistics().ReadBytes, 0u);
}

TEST_F(RpmbServiceTest, LastByteOfTheStoreAndEmptyRangesAreServed) {
  RpmbService Service(Settings());
  // Offset 0xBFFF with length 1 ends exactly at the store's end and is allowed. An offset of
  // 0xC000 is accepted only with length 0; with length 1 it is refused.
  ASSERT_EQ(Write(Service, RPMB_STORE_SIZE - 1, {0x3C}), 0);
  EXPECT_EQ(ReadFileBytes(StorePath).back(), 0x3C);
  // Nothing to move: the buffer is never looked at.
  EXPECT_EQ(StatusOf(Service.HandleDirectRequest(
                RpmbRequest(RPMB_SERVICE_WRITE, 0, 0, RPMB_STORE_SIZE), Memory.Resolver())),
            0);
}

TEST_F(RpmbServiceTest, CountsAndLogsEveryRequestByKind) {
  std::ostringstream Log;
  RpmbService::Settings Options = Settings();
  // The service keeps this pointer and writes to it on later requests, so the stream is declared
  // first and outlives it.
  Options.Log = &Log;
  RpmbService Service(Options);

  const auto Resolver = Memory.Resolver();
  Service.HandleDirectRequest(RpmbRequest(RPMB_SERVICE_READ, BufferB, RPMB_STORE_SIZE, 0),
                              Resolver);
  ASSERT_EQ(Write(Service, 0, Bytes(RPMB_STORE_SIZE, 0xFF), BufferB), 0);
  ASSERT_EQ(Write(Service, 0, Pattern(100, 1)), 0);
  // Refused requests are requests too; their bytes never moved.
  Service.HandleDirectRequest(RpmbRequest(RPMB_SERVICE_WRITE, BufferA, 16, RPMB_STORE_SIZE),
                              Resolver);
  // Buffer address 0 lies below the partition memory, so this read is refused although its store
  // range is good.
  Service.HandleDirectRequest(RpmbRequest(RPMB_SERVICE_READ, 0, 16, 0), Resolver);
  Service.HandleDirectRequest(RpmbRequest(0x84000099u, BufferA, 16, 0), Resolver);

  const Platform::RpmbStatistics &Counts = Service.Statistics();
  // The whole-store read and the refused one make 2 reads; two done writes and a refused one make
  // 3 writes. The unknown service is in neither count, only in Refused.
  EXPECT_EQ(Counts.Reads, 2u);
  EXPECT_EQ(Counts.Writes, 3u);
  EXPECT_EQ(Counts.ReadBytes, RPMB_STORE_SIZE);
  EXPECT_EQ(Counts.WriteBytes, RPMB_STORE_SIZE + 100);
  EXPECT_EQ(Counts.Refused, 3u);
  EXPECT_EQ(Service.StatisticsLine(), "rpmb: reads=2 writes=3 read-bytes=49152 write-bytes=49252");

  std::vector<std::string> Lines;
  std::istringstream Stream(Log.str());
  for (std::string Line; std::getline(Stream, Line);) {
    Lines.push_back(Line);
  }
  // One line per request, in the order they came, the unknown service included.
  ASSERT_EQ(Lines.size(), 6u);
  EXPECT_EQ(Lines[0], "rpmb: read offset=0x0000 length=49152 buffer=0x10010000 -> 0");
  // Only write lines carry a number. It is the write's place among the writes, and a refused write
  // takes one too, as the next line shows with #3.
  EXPECT_EQ(Lines[2], "rpmb: write #2 offset=0x0000 length=100 buffer=0x10001000 -> 0");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(Lines[3].rfind("rpmb: write #3 offset=0xC000 length=16", 0), 0u) << Lines[3];
  EXPECT_NE(Lines[3].find("-> -2 (range reaches past the store)"), std::string::npos) << Lines[3];
  EXPECT_EQ(Lines[5].rfind("rpmb: service 0x84000099", 0), 0u) << Lines[5];
  EXPECT_NE(Lines[5].find("-> -1"), std::string::npos) << Lines[5];
}

TEST_F(RpmbServiceTest, RefusedWritesAnswerTheirStatusAndApplyNothing) {
  RpmbFaultPlan Faults;
  // Maps a write's number, counted from 1, to the status it is answered with. The 7 shows that a
  // positive status is passed on unchanged too.
  Faults.RefusedWrites = {{2, -5}, {4, 7}};
  RpmbService Service(Settings(Faults));

  // Reads do not advance the write numbering.
  StatusOf(Service.HandleDirectRequest(RpmbRequest(RPMB_SERVICE_READ, BufferB, 16, 0),
                                       Memory.Resolver()));
  EXPECT_EQ(Write(Service, 0x000, Pattern(32, 1)), 0);
  EXPECT_EQ(Write(Service, 0x100, Pattern(32, 2)), -5);
  EXPECT_EQ(Write(Service, 0x200, Pattern(32, 3)), 0);
  EXPECT_EQ(Write(Service, 0x300, Pattern(32, 4)), 7);
  EXPECT_EQ(Write(Service, 0x400, Pattern(32, 5)), 0);

  Bytes Expected(RPMB_STORE_SIZE, 0xFF);
  // Write n went to (n - 1) * 0x100 with seed n, so the three accepted ones lie at 0x000, 0x200
  // and 0x400. The ranges of writes 2 and 4 must stay blank.
  for (uint8_t Seed : {1, 3, 5}) {
    const Bytes Data = Pattern(32, Seed);
    std::copy(Data.begin(), Data.end(), Expected.begin() + (Seed - 1) * 0x100);
  }
  EXPECT_EQ(ReadFileBytes(StorePath), Expected);
  EXPECT_EQ(Service.Statistics().Writes, 5u);
  EXPECT_EQ(Service.Statistics().WriteBytes, 3 * 32u);
}

TEST_F(RpmbServiceTest, PowerGoesAtTheWriteAfterTheCountAndNothingMoreIsServed) {
  RpmbFaultPlan Faults;
  // Both faults act in one run: write 1 is refused, write 2 is applied, and write 3 meets the cut.
  Faults.CutAfterWrites = 2;
  Faults.RefusedWrites = {{1, -2}};
  RpmbService Service(Settings(Faults));

  // A refused write still counts as one answered write.
  EXPECT_EQ(Write(Service, 0x000, Pattern(64, 1)), -2);
  EXPECT_EQ(Write(Service, 0x100, Pattern(64, 2)), 0);
  Memory.Put(BufferA, Pattern(64, 3));
  const Platform::RpmbReply Cut = Service.HandleDirectRequest(
      RpmbRequest(RPMB_SERVICE_WRITE, BufferA, 64, 0x200), Memory.Resolver());
  EXPECT_TRUE(Cut.PowerCut);
  EXPECT_TRUE(Service.PoweredOff());
  // A cut leaves no answer behind, so the reply words stay zero and a caller must look at PowerCut
  // before reading a status.
  EXPECT_EQ(Cut.Reply.W0, 0u);

  // Until the reset, every request meets a dead device.
  const Bytes MemoryBefore = Memory.All();
  for (uint32_t Kind : {RPMB_SERVICE_READ, RPMB_SERVICE_WRITE}) {
    EXPECT_TRUE(
        Service.HandleDirectRequest(RpmbRequest(Kind, BufferB, 64, 0x300), Memory.Resolver())
            .PowerCut);
  }
  EXPECT_TRUE(Memory.All() == MemoryBefore);

  Bytes Expected(RPMB_STORE_SIZE, 0xFF);
  const Bytes Applied = Pattern(64, 2);
  std::copy(Applied.begin(), Applied.end(), Expected.begin() + 0x100);
  EXPECT_EQ(ReadFileBytes(StorePath), Expected);
  // The write that met the cut is counted, but the one sent to the dead device afterwards is not.
  // Only write 2 moved bytes.
  EXPECT_EQ(Service.Statistics().Writes, 3u);
  EXPECT_EQ(Service.Statistics().WriteBytes, 64u);
}

TEST_F(RpmbServiceTest, CutAfterZeroWritesTakesTheFirstWrite) {
  RpmbFaultPlan Faults;
  // Zero is a plan of its own, not the same as no cut: a service with the default plan serves
  // writes without end. Reads before the first write are still served.
  Faults.CutAfterWrites = 0;
  RpmbService Service(Settings(Faults));
  ASSERT_EQ(StatusOf(Service.HandleDirectRequest(
                RpmbRequest(RPMB_SERVICE_READ, BufferB, RPMB_STORE_SIZE, 0), Memory.Resolver())),
            0);
  // Zeros differ from the blank 0xFF in every bit, so a single byte that landed would show in the
  // file.
  Memory.Put(BufferB, Bytes(RPMB_STORE_SIZE, 0));
  EXPECT_TRUE(Service
                  .HandleDirectRequest(RpmbRequest(RPMB_SERVICE_WRITE, BufferB, RPMB_STORE_SIZE, 0),
                                       Memory.Resolver())
                  .PowerCut);
  EXPECT_EQ(ReadFileBytes(StorePath), Bytes(RPMB_STORE_SIZE, 0xFF));
}

TEST_F(RpmbServiceTest, TornWriteLandsExactlyItsFirstFrames) {
  // An offset off the frame grid: frames are counted from the write's start.
  constexpr uint32_t Offset = 0x2010;
  // Three whole frames of 256 bytes make 768, and the fourth holds the last 232.
  constexpr uint32_t Length = 1000;
  const Bytes Old = Pattern(RPMB_STORE_SIZE, 0x90);
  const Bytes New = Pattern(Length, 0x05);

  for (uint32_t Frames : {0u, 1u, 3u, 4u, 1000u}) {
    SCOPED_TRACE(Frames);
    // The file is reset before the service opens it. The service of the previous pass has ended
    // with its scope, so its lock is gone.
    WriteFileBytes(StorePath, Old);
    RpmbFaultPlan Faults;
    Faults.CutAfterWrites = 0;
    Faults.TornFrames = Frames;
    RpmbService Service(Settings(Faults));

    Memory.Put(BufferA, New);
    ASSERT_TRUE(Service
                    .HandleDirectRequest(RpmbRequest(RPMB_SERVICE_WRITE, BufferA, Length, Offset),
                                         Memory.Resolver())
                    .PowerCut);

    // For the five values this gives 0, 256, 768, 1000 and 1000: a count beyond the write's end
    // lands the whole write and nothing after it.
    const size_t Landed = std::min<size_t>(Frames * 256u, Length);
    Bytes Expected = Old;
    std::copy(New.begin(), New.begin() + Landed, Expected.begin() + Offset);
    EXPECT_EQ(ReadFileBytes(StorePath), Expected);
    // Bytes that landed before the cut are counted, even though the write was never answered.
    EXPECT_EQ(Service.Statistics().WriteBytes, Landed);
  }
}

TEST_F(RpmbServiceTest, TornCutOfAMalformedWriteAppliesNothing) {
  RpmbFaultPlan Faults;
  Faults.CutAfterWrites = 0;
  Faults.TornFrames = 2;
  RpmbService Service(Settings(Faults));
  Memory.Put(BufferA, Pattern(0x400, 9));
  // 0xBF00 + 0x400 is 0xC300, past the store, though the first frame alone would fit. The whole
  // range must be judged before any frame lands, and the power still goes.
  EXPECT_TRUE(Service
                  .HandleDirectRequest(RpmbRequest(RPMB_SERVICE_WRITE, BufferA, 0x400, 0xBF00),
                                       Memory.Resolver())
                  .PowerCut);
  EXPECT_EQ(ReadFileBytes(StorePath), Bytes(RPMB_STORE_SIZE, 0xFF));
}

TEST_F(RpmbServiceTest, FaultPlansThatCouldLieAreRejected) {
  RpmbFaultPlan Success;
  Success.RefusedWrites = {{3, 0}};
  RpmbFaultPlan WriteZero;
  WriteZero.RefusedWrites = {{0, -2}};
  RpmbFaultPlan TornWithoutCut;
  TornWithoutCut.TornFrames = 1;
  for (const RpmbFaultPlan &Plan : {Success, WriteZero, TornWithoutCut}) {
    EXPECT_THROW(RpmbService{Settings(Plan)}, Host::Error);
  }
}

} // namespace
