// The service behind the SPM substitute's endpoint seam: memory only through
// the context, a power cut handed on, the device powered again at each boot.
#include "tests/platform/rpmb/RpmbServiceFixture.h"

#include "platform/rpmb/RpmbEndpoint.h"

using Platform::RequestWords;
using Platform::RpmbEndpoint;

namespace {

// The substitute's side of the seam, over the fake partition memory.
class RecordingContext : public Platform::ServiceContext {
public:
  explicit RecordingContext(FakePartitionMemory &Memory) : Resolve(Memory.Resolver()) {}
  std::optional<std::span<uint8_t>> PartitionBytes(uint32_t Address, uint32_t Length) override {
    std::span<uint8_t> Bytes = Resolve(Address, Length);
    return Bytes.empty() ? std::nullopt : std::optional(Bytes);
  }
  void CutPower() override { Cuts++; }
  int Cuts = 0;

private:
  Platform::PartitionMemoryResolver Resolve;
};

RequestWords Words(uint32_t Service, uint32_t Buffer, uint32_t Length, uint32_t Offset) {
  const SUPERVISOR_CALL_ARGS Args = RpmbRequest(Service, Buffer, Length, Offset);
  return {Args.W0, Args.W1, Args.W2, Args.W3, Args.W4, Args.W5, Args.W6, Args.W7};
}

TEST_F(RpmbServiceTest, EndpointServesThroughTheContextAndPowersOnAtEachBoot) {
  Platform::RpmbFaultPlan Faults;
  Faults.CutAfterWrites = 1;
  RpmbEndpoint Endpoint(Settings(Faults));
  RecordingContext Context(Memory);
  constexpr uint32_t Buffer = FakePartitionMemory::Base + 0x2000;

  Endpoint.PartitionStarting();
  Memory.Put(Buffer, Pattern(16, 1));
  EXPECT_EQ(Endpoint.Describe(Words(RPMB_SERVICE_WRITE, Buffer, 16, 0x20)),
            "write #1: 0x10 bytes at 0x20 from 0x10002000");
  EXPECT_EQ(Endpoint.Serve(Words(RPMB_SERVICE_WRITE, Buffer, 16, 0x20), Context),
            (Platform::ReplyWords{FFA_MSG_SEND_DIRECT_RESP, 0x00040000, 0, 0}));
  // Memory the context does not give is no memory at all.
  EXPECT_EQ(Endpoint.Serve(Words(RPMB_SERVICE_READ, 0x1000, 16, 0), Context)[3],
            static_cast<uint32_t>(RPMB_STATUS_INVALID_PARAMETER));

  Memory.Put(Buffer, Pattern(16, 2));
  Endpoint.Serve(Words(RPMB_SERVICE_WRITE, Buffer, 16, 0x40), Context);
  EXPECT_EQ(Context.Cuts, 1);

  // The next boot finds the device answering, the cut write never made.
  Endpoint.PartitionStarting();
  EXPECT_EQ(Endpoint.Serve(Words(RPMB_SERVICE_READ, Buffer, 0x60, 0), Context)[3], 0u);
  Bytes Expected(0x60, 0xFF);
  const Bytes First = Pattern(16, 1);
  std::copy(First.begin(), First.end(), Expected.begin() + 0x20);
  EXPECT_EQ(Memory.Copy(Buffer, 0x60), Expected);
  EXPECT_EQ(Context.Cuts, 1);
  EXPECT_EQ(Endpoint.Rpmb().StatisticsLine(),
            "rpmb: reads=2 writes=2 read-bytes=96 write-bytes=16");
}

} // namespace
