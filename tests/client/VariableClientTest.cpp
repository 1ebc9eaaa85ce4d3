// The client's side of the variable calls against a transport that plays the
// service in the shared buffer: the request each call lays out, how a reply
// is read back, an unanswered request, and the enumeration loop.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "MmCommunicate.h"
#include "MmVariableComm.h"
#include "client/VariableClient.h"

namespace {

using namespace MmClient;

constexpr EFI_GUID Vendor = {
    0x2C8F3A91, 0x7D04, 0x4E6B, {0x91, 0x5A, 0x0C, 0x3E, 0x77, 0x12, 0xB4, 0x68}};

// Plays the service: Serve sees the message (function header and payload)
// in place and answers in it.
struct ServiceTransport : CommunicateTransport {
  std::vector<uint8_t> Bytes = std::vector<uint8_t>(0x1000, 0xEE);
  std::function<void(uint8_t *Message, uint32_t Length)> Serve;
  std::span<uint8_t> Buffer() override { return Bytes; }
  int32_t Communicate(uint32_t Offset) override {
    uint8_t *Request = Bytes.data() + Offset;
    uint32_t Length = 0;
    std::memcpy(&Length, Request + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength), 4);
    Serve(Request + MM_COMMUNICATE_HEADER_SIZE, Length);
    return 0;
  }
};

template <typename T>
T Read(const uint8_t *At) {
  T Value;
  std::memcpy(&Value, At, sizeof(T));
  return Value;
}

template <typename T>
void Write(uint8_t *At, const T &Value) {
  std::memcpy(At, &Value, sizeof(T));
}

TEST(VariableClientTest, GetVariableLaysOutNameAndDataAndReadsTheAnswer) {
  ServiceTransport Transport;
  std::vector<uint8_t> Seen;
  Transport.Serve = [&](uint8_t *Message, uint32_t Length) {
    Seen.assign(Message, Message + Length);
    uint8_t *Payload = Message + 8;
    Write<UINTN>(Payload + 16, 3);    // DataSize
    Write<UINT32>(Payload + 24, 0x7); // Attributes
    std::memcpy(Payload + 28 + 8, "abc", 3);
    Write<EFI_STATUS>(Message + 4, EFI_SUCCESS);
  };
  MmCommunicateClient Communicate(Transport);
  VariableClient Client(Communicate);
  const VariableClient::Variable Result = Client.GetVariable(u"Var", Vendor, 5);

  ASSERT_EQ(Seen.size(), 8u + 28 + 8 + 5);
  EXPECT_EQ(Read<UINTN>(Seen.data()), MM_VARIABLE_FN_GET_VARIABLE);
  EXPECT_EQ(Read<EFI_STATUS>(Seen.data() + 4), VariableClient::Unanswered);
  EXPECT_EQ(std::memcmp(Seen.data() + 8, &Vendor, sizeof(Vendor)), 0);
  EXPECT_EQ(Read<UINTN>(Seen.data() + 8 + 16), 5u);
  EXPECT_EQ(Read<UINTN>(Seen.data() + 8 + 20), 8u);
  EXPECT_EQ(std::memcmp(Seen.data() + 8 + 28, u"Var", 8), 0);

  EXPECT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_EQ(Result.DataSize, 3u);
  EXPECT_EQ(Result.Attributes, 0x7u);
  EXPECT_EQ(Result.Data, (std::vector<uint8_t>{'a', 'b', 'c'}));

  // A request the service leaves unanswered reads as such.
  Transport.Serve = [](uint8_t *, uint32_t) {};
  EXPECT_EQ(Client.SetVariable(u"Var", Vendor, 0x7, std::vector<uint8_t>{1}),
            VariableClient::Unanswered);
}

TEST(VariableClientTest, ListingGrowsTheNameBufferUntilTheServiceSaysNoMore) {
  ServiceTransport Transport;
  const std::vector<std::u16string> Names = {u"A", u"LongerName", u"B"};
  std::vector<UINTN> BufferSizes;
  Transport.Serve = [&](uint8_t *Message, uint32_t Length) {
    uint8_t *Payload = Message + 8;
    const UINTN Size = Read<UINTN>(Payload + 16);
    BufferSizes.push_back(Size);
    EXPECT_EQ(Size, Length - 8 - 20) << "the name buffer is the rest of the payload";
    const std::u16string Previous(reinterpret_cast<const char16_t *>(Payload + 20));
    size_t Next = 0;
    while (Next < Names.size() && !Previous.empty() && Names[Next] != Previous) {
      Next++;
    }
    Next += Previous.empty() ? 0 : 1;
    if (Next >= Names.size()) {
      Write<EFI_STATUS>(Message + 4, EFI_NOT_FOUND);
      return;
    }
    const UINTN Needed = static_cast<UINTN>((Names[Next].size() + 1) * 2);
    Write<UINTN>(Payload + 16, Needed);
    if (Needed > Size) {
      Write<EFI_STATUS>(Message + 4, EFI_BUFFER_TOO_SMALL);
      return;
    }
    std::memcpy(Payload + 20, Names[Next].c_str(), Needed);
    Write<EFI_GUID>(Payload, Vendor);
    Write<EFI_STATUS>(Message + 4, EFI_SUCCESS);
  };
  MmCommunicateClient Communicate(Transport);
  VariableClient Client(Communicate);
  const VariableClient::Listing Listing = Client.ListVariables();

  EXPECT_EQ(Listing.Status, EFI_NOT_FOUND);
  ASSERT_EQ(Listing.Names.size(), 3u);
  for (size_t Index = 0; Index < Names.size(); Index++) {
    EXPECT_EQ(Listing.Names[Index].Name, Names[Index]);
    EXPECT_EQ(std::memcmp(&Listing.Names[Index].Guid, &Vendor, sizeof(Vendor)), 0);
  }
  // 2 bytes fit no name; "A" then needs 4, "LongerName" 22, and the buffer
  // never shrinks below the name it starts from.
  EXPECT_EQ(BufferSizes, (std::vector<UINTN>{2, 4, 4, 22, 22, 22}));
}

// A read asks once with room for any variable, within both the transport's
// buffer and what the service always accepts, and again only when the
// service says the data needs more.
TEST(VariableClientTest, ReadVariableAsksOnceUnlessTheServiceNeedsMore) {
  struct Case {
    const char *What;
    size_t BufferSize;
    UINTN VariableSize;
    std::vector<UINTN> Asked; // the data buffer of each request
  };
  const UINTN Service = MM_VARIABLE_PAYLOAD_ALWAYS_ACCEPTED - 28 - 8;
  const UINTN Transport = MmCommunicateClient::MaxPayloadFor(0x1000, 0) - 8 - 28 - 8;
  const Case Cases[] = {
      {"a small variable", 0x4000, 5, {Service}},
      {"the largest the service takes", 0x4000, Service, {Service}},
      {"a small transport buffer", 0x1000, 5, {Transport}},
      {"more than the first buffer", 0x4000, Service + 20, {Service, Service + 20}},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    ServiceTransport Channel;
    Channel.Bytes.assign(Each.BufferSize, 0xEE);
    std::vector<UINTN> Asked;
    Channel.Serve = [&](uint8_t *Message, uint32_t Length) {
      uint8_t *Payload = Message + 8;
      const UINTN Room = Read<UINTN>(Payload + 16);
      Asked.push_back(Room);
      EXPECT_EQ(Length, 8 + 28 + 8 + Room);
      Write<UINTN>(Payload + 16, Each.VariableSize);
      if (Each.VariableSize > Room) {
        Write<EFI_STATUS>(Message + 4, EFI_BUFFER_TOO_SMALL);
        return;
      }
      std::memset(Payload + 28 + 8, 0x5A, Each.VariableSize);
      Write<EFI_STATUS>(Message + 4, EFI_SUCCESS);
    };
    MmCommunicateClient Communicate(Channel);
    VariableClient Client(Communicate);
    const VariableClient::Variable Result = Client.ReadVariable(u"Var", Vendor);
    EXPECT_EQ(Result.Status, EFI_SUCCESS);
    EXPECT_EQ(Result.Data, std::vector<uint8_t>(Each.VariableSize, 0x5A));
    EXPECT_EQ(Asked, Each.Asked);
  }
}

} // namespace
