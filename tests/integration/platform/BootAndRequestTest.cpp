// The built volume booted in a real partition process: what start-up reports,
// which drivers it starts, and requests that travel the whole path (the
// platform, the socket, the request loop, the CPU driver's checks, MMI
// dispatch) and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "EfiStatus.h"
#include "Ffa.h"
#include "ImageDescriptor.h"
#include "MmCommunicate.h"
#include "MmConfiguration.h"
#include "RpmbStore.h"
#include "client/MmCommunicateClient.h"
#include "platform/InProcessTransport.h"
#include "tests/integration/platform/PlatformFixture.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/StartupVolume.h"

namespace {

using namespace PlatformTest;
using Platform::HostPlatform;

// The core's own result comes back in Boot.Core and is not counted in Boot.Images, so the list has
// four entries and not five.
TEST(PlatformBootTest, StartsEveryDriverInTheOrderTheirExpressionsGive) {
  HostPlatform Host(DefaultOptions());
  const Platform::BootResult Boot = Host.Boot();
  EXPECT_EQ(Boot.ReportCode, 0);

  ASSERT_TRUE(Boot.Core.has_value());
  EXPECT_EQ(Boot.Core->Name, "Halvard");
  EXPECT_EQ(Boot.Core->Status, EFI_SUCCESS) << Boot.Core->Detail;

  // Quillon and Pellin wait for nothing and start in volume order; Pellin's
  // protocol releases Ferrow, whose protocol releases Ostrel.
  ASSERT_EQ(Boot.Images.size(), 4u);
  for (int I : {0, 1, 2, 3}) {
    EXPECT_TRUE(Boot.Images[I].Started && Boot.Images[I].Returned);
    EXPECT_EQ(Boot.Images[I].Status, EFI_SUCCESS);
    // The entry point is taken as the address of an image descriptor, so a whole descriptor must
    // fit in the heap from there on, not just its first byte.
    EXPECT_TRUE(Host.Layout().Heap.Contains(Boot.Images[I].EntryPoint, sizeof(IMAGE_DESCRIPTOR)));
  }
  EXPECT_EQ(Boot.Images[0].Name, "Quillon");
  EXPECT_EQ(Boot.Images[1].Name, "Pellin");
  EXPECT_EQ(Boot.Images[2].Name, "Ferrow");
  EXPECT_EQ(Boot.Images[3].Name, "Ostrel");
  EXPECT_TRUE(Host.Running());
}

TEST(PlatformBootTest, ACoreEventRequestTravelsTheWholePathInOneRoundTrip) {
  // Declared ahead of the host because the observer holds a reference to it: locals are destroyed
  // in reverse order, so the list outlives whatever the host still reports while it shuts down.
  std::vector<Platform::FfaEvent> Events;
  Platform::PlatformOptions Options = DefaultOptions();
  Options.Observer = [&](const Platform::FfaEvent &Event) { Events.push_back(Event); };
  HostPlatform Host(Options);
  ASSERT_EQ(Host.Boot().ReportCode, 0);
  // Start-up passes through the observer as well; dropping those events lets the indices 0 and 1
  // below mean the request alone.
  Events.clear();

  Platform::InProcessTransport Transport(Host);
  MmClient::MmCommunicateClient Client(Transport);
  const std::vector<uint8_t> Payload = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  const MmClient::CommunicateReply Reply = Client.Send(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, Payload);
  EXPECT_EQ(Reply.ReportCode, 0);
  EXPECT_EQ(Reply.Payload, Payload);

  // The resumption and the partition's direct response: nothing else.
  ASSERT_EQ(Events.size(), 2u);
  EXPECT_EQ(Events[0].Way, Platform::FfaEvent::Direction::ToPartition);
  EXPECT_EQ(Events[0].Words[0], FFA_MSG_SEND_DIRECT_REQ);
  // Word 3 carries the address of the message, here the buffer's base because the client places
  // its message at the start.
  EXPECT_EQ(Events[0].Words[3], Host.Layout().NsBuffer.Base);
  EXPECT_EQ(Events[1].Way, Platform::FfaEvent::Direction::FromPartition);
  EXPECT_EQ(Events[1].Words[0], FFA_MSG_SEND_DIRECT_RESP);
  EXPECT_EQ(Events[1].Words[3], EVENT_COMPLETE_ID);
  EXPECT_EQ(Events[1].Words[4], 0u);
}

TEST(PlatformBootTest, BuffersOutsideTheNormalWorldBufferAreRefusedByTheCpuDriver) {
  HostPlatform Host(DefaultOptions());
  ASSERT_EQ(Host.Boot().ReportCode, 0);
  const Platform::Region Ns = Host.Layout().NsBuffer;
  std::span<uint8_t> Buffer = Host.NsBuffer();

  struct Case {
    const char *What;
    uint32_t Address;
    uint32_t MessageLength; // written at Address when it lies in the buffer
    int32_t Report;
  };
  // A request is accepted when Address + 21 + MessageLength stays strictly below the buffer's end:
  // 20 bytes of header, one byte to spare, then the payload length. From End - 32, a length of 11
  // reaches End and gets -3, while 10 reaches End - 1 and passes. The length 0xFFFFFFF0 at the
  // base would come to Base + 5 in 32 bits and look small, so the sum must not be trusted to
  // 32-bit arithmetic. With no room for even an empty payload the answer is -2, as at End - 21.
  const Case Cases[] = {
      {"below the buffer", Ns.Base - 0x100, 0, -3},
      {"the 21-byte header ends at the buffer's end", Ns.End() - 21, 0, -2},
      {"the header and payload end at the buffer's end", Ns.Base, Ns.Size - 21, -3},
      {"a length that would wrap", Ns.Base, 0xFFFFFFF0, -3},
      {"header and payload end exactly at the buffer's end", Ns.End() - 32, 11, -3},
      {"one byte less: the last byte to spare", Ns.End() - 32, 10, 0},
      {"an empty payload with the last byte to spare", Ns.End() - 22, 0, 0},
      {"address 0", 0, 0, -2},
  };
  for (const Case &C : Cases) {
    // Only a header that lies wholly in the buffer is written: for address 0 or one below the
    // base, the subtraction would wrap and the write would land far outside the mapping.
    if (Ns.Contains(C.Address, 20))
      WriteHeader(Buffer, C.Address - Ns.Base, UNHANDLED_GUID, C.MessageLength);
    EXPECT_EQ(Host.Request(C.Address), C.Report) << C.What;
  }
  EXPECT_TRUE(Host.Running());
}

// The CPU driver copies a request into fresh pool, which may need fresh pages:
// after start-up those include the pages of the refused driver's image, so
// they must be ordinary read-write memory again.
TEST(PlatformBootTest, ALargeRequestIsServedAfterADriverWasRefused) {
  HostPlatform Host(DefaultOptions());
  ASSERT_EQ(Host.Boot().ReportCode, 0);
  Platform::InProcessTransport Transport(Host);
  MmClient::MmCommunicateClient Client(Transport);
  // With its 20-byte header the request is 65556 bytes, just over sixteen 4 KiB pages, so the copy
  // cannot be met from a small leftover piece of pool.
  std::vector<uint8_t> Payload(64 * 1024);
  for (size_t I = 0; I < Payload.size(); ++I)
    Payload[I] = static_cast<uint8_t>(I * 7);
  const MmClient::CommunicateReply Reply = Client.Send(UNHANDLED_GUID, Payload);
  EXPECT_EQ(Reply.ReportCode, 0);
  EXPECT_EQ(Reply.Payload, Payload);
}

TEST(PlatformBootTest, AHostileNormalWorldCannotMoveThePartitionOutsideWhatItChecked) {
  HostPlatform Host(DefaultOptions());
  ASSERT_EQ(Host.Boot().ReportCode, 0);
  std::span<uint8_t> Buffer = Host.NsBuffer();

  // The hostile thread only ever writes lengths up to 64 or lengths that
  // cannot fit; a partition that checks one length and uses another would
  // copy past byte 85 (header 20 + 64 + the byte to spare).
  constexpr uint32_t Checked = 20 + 64 + 1;
  constexpr uint8_t Guard = 0x5A;
  // The 8192 guard bytes start at offset 85, right after the largest request that can pass the
  // check, so a copy back that runs on past it changes them.
  std::memset(Buffer.data() + Checked, Guard, 8192);
  WriteHeader(Buffer, 0, UNHANDLED_GUID, 16);

  std::atomic<bool> Stop = false;
  std::thread Hostile([&] {
    // 0, 16, 33 and 64 fit the buffer; the other three cannot, so whichever length the partition
    // happens to read decides between report 0 and -3.
    const uint32_t Lengths[] = {0, 16, 64, 0x00100000, 0xFFFFFFF0, 0x7FFFFFFF, 33};
    for (uint32_t Round = 0; !Stop.load(std::memory_order_relaxed); ++Round) {
      // Offset 16 is the length field, after the 16-byte GUID. The atomic store keeps each length
      // whole; relaxed order is enough because every interleaving is a case worth testing.
      std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(Buffer.data() + 16))
          .store(Lengths[Round % std::size(Lengths)], std::memory_order_relaxed);
      // The payload changes under the partition too, at offsets 20 to 83, which stay clear of the
      // guard.
      std::atomic_ref<uint8_t>(Buffer[20 + Round % 64])
          .store(static_cast<uint8_t>(Round), std::memory_order_relaxed);
    }
  });
  int Served = 0;
  for (int Request = 0; Request < 400; ++Request) {
    const int32_t Report = Host.RequestAt(0);
    ASSERT_TRUE(Report == 0 || Report == -3) << Report;
    Served += Report == 0;
  }
  // The thread has to be gone before the header is written again below, or it could replace the
  // length 4 and make the last request fail.
  Stop = true;
  Hostile.join();

  for (uint32_t I = Checked; I < Checked + 8192; ++I)
    ASSERT_EQ(Buffer[I], Guard) << "byte " << I << " of the normal-world buffer was written";
  WriteHeader(Buffer, 0, UNHANDLED_GUID, 4);
  EXPECT_EQ(Host.RequestAt(0), 0);
  EXPECT_TRUE(Host.Running());
  // How many requests were served depends on thread timing, so the count is recorded and not
  // asserted.
  RecordProperty("served", Served);
}

TEST(PlatformBootTest, TheBindingRefusesADescriptorThatWasNotRelocatedToItsAddress) {
  const ScratchDirectory Directory("binding");

  {
    Platform::PlatformOptions Options = DefaultOptions();
    Options.Volume = TamperedVolume(Directory.Path(), "Pellin").string();
    HostPlatform Host(Options);
    const Platform::BootResult Boot = Host.Boot();
    // A driver that fails to start does not fail the boot: the report code stays 0 and the failure
    // shows only in that image's entry.
    EXPECT_EQ(Boot.ReportCode, 0);
    // Pellin fails to start, so nothing that waits for its protocol is reached.
    ASSERT_EQ(Boot.Images.size(), 2u);
    EXPECT_EQ(Boot.Images[0].Name, "Quillon");
    EXPECT_TRUE(Boot.Images[0].Returned);
    EXPECT_FALSE(Boot.Images[1].Started);
    EXPECT_EQ(Boot.Images[1].Status, EFI_LOAD_ERROR);
    EXPECT_NE(Boot.Images[1].Detail.find("Pellin: descriptor address"), std::string::npos)
        << Boot.Images[1].Detail;
    ASSERT_TRUE(Boot.Core.has_value());
    EXPECT_EQ(Boot.Core->Status, EFI_SUCCESS);
  }
  {
    // The same tampering on the core shows up in Boot.Core, not in the image list.
    Platform::PlatformOptions Options = DefaultOptions();
    Options.Volume = TamperedVolume(Directory.Path(), "Halvard").string();
    HostPlatform Host(Options);
    const Platform::BootResult Boot = Host.Boot();
    ASSERT_TRUE(Boot.Core.has_value());
    EXPECT_EQ(Boot.Core->Status, EFI_LOAD_ERROR);
    EXPECT_NE(Boot.Core->Detail.find("was not relocated"), std::string::npos) << Boot.Core->Detail;
  }
}

// Two files whose images both name Quillon: the second would run Quillon's
// entry again over the globals the first set up.
TEST(PlatformBootTest, ASecondImageOfAStartedDriverIsRefused) {
  const ScratchDirectory Directory("twice");
  StartupVolumeSpec Spec;
  Spec.Drivers = {"Quillon", "Quillon"};
  Platform::PlatformOptions Options = DefaultOptions();
  Options.Volume = WriteFileBytes(Directory / "twice.fv", BuildStartupVolume(Spec)).string();
  HostPlatform Host(Options);
  const Platform::BootResult Boot = Host.Boot();
  EXPECT_EQ(Boot.ReportCode, 0);
  ASSERT_EQ(Boot.Images.size(), 2u);
  EXPECT_EQ(Boot.Images[0].Name, "Quillon");
  EXPECT_TRUE(Boot.Images[0].Started && Boot.Images[0].Returned);
  EXPECT_EQ(Boot.Images[0].Status, EFI_SUCCESS);
  EXPECT_EQ(Boot.Images[1].Name, "Quillon");
  EXPECT_FALSE(Boot.Images[1].Started);
  EXPECT_EQ(Boot.Images[1].Status, EFI_ALREADY_STARTED);
  EXPECT_NE(Boot.Images[1].Detail.find("started already"), std::string::npos)
      << Boot.Images[1].Detail;
  // The first one still serves.
  WriteHeader(Host.NsBuffer(), 0, UNHANDLED_GUID, 4);
  EXPECT_EQ(Host.RequestAt(0), 0);
}

// Stands in for the store service and keeps every request for the test to inspect. Reads are
// answered with erased bytes and other requests succeed without keeping their data, so the driver
// finds a blank store each time it reads.
struct RecordingStore : Platform::EndpointService {
  std::vector<Platform::RequestWords> Requests;
  bool BufferWasPartitionMemory = false;
  std::string Name() const override { return "recording store"; }
  Platform::ReplyWords Serve(const Platform::RequestWords &Request,
                             Platform::ServiceContext &Context) override {
    Requests.push_back(Request);
    // Words 4 and 5 are the buffer's address and length. When they do not name partition memory
    // the result is empty, nothing is filled and the reply is -2.
    auto Bytes = Context.PartitionBytes(Request[4], Request[5]);
    if (Requests.size() == 1)
      BufferWasPartitionMemory = Bytes.has_value();
    if (Bytes && Request[3] == RPMB_SERVICE_READ)
      std::fill(Bytes->begin(), Bytes->end(), RPMB_ERASED_BYTE);
    return Platform::DirectResponse(Request, Bytes ? 0 : static_cast<uint32_t>(-2));
  }
};

TEST(PlatformBootTest, TheRpmbDriverReachesTheServiceAtEndpointFour) {
  HostPlatform Host(DefaultOptions());
  auto Store = std::make_shared<RecordingStore>();
  // Registered before the boot because the driver already reads the store while it starts.
  Host.Register(RPMB_SERVICE_ENDPOINT_ID, Store);
  ASSERT_EQ(Host.Boot().ReportCode, 0);

  ASSERT_FALSE(Store->Requests.empty());
  const Platform::RequestWords &First = Store->Requests.front();
  EXPECT_EQ(First[1], RPMB_SERVICE_ENDPOINT_ID);
  EXPECT_EQ(First[3], RPMB_SERVICE_READ);
  EXPECT_EQ(First[5], RPMB_STORE_SIZE);
  EXPECT_EQ(First[6], 0u);
  EXPECT_TRUE(Store->BufferWasPartitionMemory);
  EXPECT_TRUE(Host.Layout().Heap.Contains(First[4], First[5]));
}

} // namespace
