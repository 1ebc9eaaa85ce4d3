// The client's side of a communicate request: the header it lays out in the
// shared buffer, the reply it reads back, and its errors, against a
// transport that plays the partition in the same buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "MmCommunicate.h"
#include "client/MmCommunicateClient.h"

namespace {

using namespace MmClient;

constexpr EFI_GUID HandlerGuid = {
    0x1B2C3D4E, 0x5F60, 0x4172, {0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9, 0xFA}};

struct ScriptedTransport : CommunicateTransport {
  std::vector<uint8_t> Bytes = std::vector<uint8_t>(256, 0xEE);
  std::vector<uint32_t> Offsets;
  std::function<int32_t(uint8_t *Request)> Partition = [](uint8_t *) { return 0; };
  std::span<uint8_t> Buffer() override { return Bytes; }
  int32_t Communicate(uint32_t Offset) override {
    Offsets.push_back(Offset);
    return Partition(Bytes.data() + Offset);
  }
};

uint32_t LengthAt(const uint8_t *Request) {
  uint32_t Length;
  std::memcpy(&Length, Request + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength), 4);
  return Length;
}

TEST(MmCommunicateClientTest, LaysOutTheHeaderAndReadsTheReplyInPlace) {
  ScriptedTransport Transport;
  EFI_GUID SeenGuid{};
  std::vector<uint8_t> SeenPayload;
  Transport.Partition = [&](uint8_t *Request) {
    std::memcpy(&SeenGuid, Request, sizeof(SeenGuid));
    SeenPayload.assign(Request + 20, Request + 20 + LengthAt(Request));
    Request[20] = 0x99; // the handler answers in place and shortens the reply
    const uint32_t Shorter = 2;
    std::memcpy(Request + 16, &Shorter, 4);
    return 0;
  };
  MmCommunicateClient Client(Transport, 16);
  const std::vector<uint8_t> Payload = {1, 2, 3, 4, 5};
  CommunicateReply Reply = Client.Send(HandlerGuid, Payload);

  EXPECT_EQ(Transport.Offsets, std::vector<uint32_t>{16});
  EXPECT_EQ(std::memcmp(&SeenGuid, &HandlerGuid, sizeof(HandlerGuid)), 0);
  EXPECT_EQ(SeenPayload, Payload);
  EXPECT_EQ(Reply.ReportCode, 0);
  EXPECT_EQ(Reply.Payload, (std::vector<uint8_t>{0x99, 2}));
  EXPECT_EQ(Transport.Bytes[15], 0xEE); // nothing before the request is touched
}

TEST(MmCommunicateClientTest, AReplyNeverReachesPastThePayloadItWasSent) {
  ScriptedTransport Transport;
  Transport.Partition = [](uint8_t *Request) {
    const uint32_t Longer = 200; // only the request's own bytes come back
    std::memcpy(Request + 16, &Longer, 4);
    return 0;
  };
  MmCommunicateClient Client(Transport);
  EXPECT_EQ(Client.Send(HandlerGuid, std::vector<uint8_t>{7, 8, 9}).Payload,
            (std::vector<uint8_t>{7, 8, 9}));
}

TEST(MmCommunicateClientTest, APayloadMustEndBeforeTheBufferDoes) {
  ScriptedTransport Transport;
  MmCommunicateClient Client(Transport, 10);
  // 256 bytes, header at 10: 20 header bytes, the payload, and one byte to spare.
  EXPECT_EQ(Client.MaxPayload(), 256u - 10 - 22);
  EXPECT_NO_THROW(Client.Send(HandlerGuid, std::vector<uint8_t>(Client.MaxPayload())));
  try {
    Client.Send(HandlerGuid, std::vector<uint8_t>(Client.MaxPayload() + 1));
    FAIL() << "an oversized payload was sent";
  } catch (const CommunicateError &Error) {
    EXPECT_EQ(Error.What, CommunicateError::Kind::PayloadTooLarge);
    EXPECT_NE(std::string(Error.what()).find("at most 224 bytes"), std::string::npos)
        << Error.what();
  }
  EXPECT_EQ(Transport.Offsets.size(), 1u); // the oversized one never went out

  MmCommunicateClient PastTheEnd(Transport, 250);
  EXPECT_EQ(PastTheEnd.MaxPayload(), 0u);
  EXPECT_THROW(PastTheEnd.Send(HandlerGuid, {}), CommunicateError);
}

TEST(MmCommunicateClientTest, ARefusalIsAnErrorOnlyForCall) {
  ScriptedTransport Transport;
  Transport.Partition = [](uint8_t *) { return -3; };
  MmCommunicateClient Client(Transport);
  EXPECT_EQ(Client.Send(HandlerGuid, std::vector<uint8_t>{1}).ReportCode, -3);
  try {
    Client.Call(HandlerGuid, std::vector<uint8_t>{1});
    FAIL() << "a refused request was taken as served";
  } catch (const CommunicateError &Error) {
    EXPECT_EQ(Error.What, CommunicateError::Kind::Refused);
    EXPECT_EQ(Error.ReportCode, -3);
    EXPECT_NE(std::string(Error.what()).find("access denied"), std::string::npos) << Error.what();
  }
}

} // namespace
