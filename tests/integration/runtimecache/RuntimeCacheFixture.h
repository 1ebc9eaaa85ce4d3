// The normal world's runtime cache over the real partition program: a host
// platform with the secure OS's RPMB store in a scratch directory, booted
// fresh, and a RuntimeCacheTransport in front of it. Every read is asked
// twice, through the copies and through the service itself, and the two
// answers are compared byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EfiStatus.h"
#include "MmVariableComm.h"
#include "RpmbStore.h"
#include "client/MmCommunicateClient.h"
#include "client/RuntimeCacheTransport.h"
#include "client/VariableClient.h"
#include "platform/HostPlatform.h"
#include "platform/InProcessTransport.h"
#include "platform/ProgramStart.h"
#include "platform/rpmb/RpmbEndpoint.h"
#include "tests/support/ScratchDirectory.h"

// As tests/support names it.
using Bytes = std::vector<uint8_t>;

namespace RuntimeCacheTest {

inline Bytes NameBytes(const std::u16string &Name) {
  return MmClient::EncodeVariableName(Name);
}

template <typename FIXED>
Bytes PayloadOf(const FIXED &Fixed, const Bytes &Name, size_t Room) {
  Bytes Payload(sizeof(FIXED));
  std::memcpy(Payload.data(), &Fixed, sizeof(FIXED));
  Payload.insert(Payload.end(), Name.begin(), Name.end());
  Payload.resize(Payload.size() + Room, 0);
  return Payload;
}

// A GetVariable payload with DataRoom bytes for the data.
inline Bytes GetPayload(const std::u16string &Name, const EFI_GUID &Guid, UINTN DataRoom) {
  const Bytes Encoded = NameBytes(Name);
  const MM_VARIABLE_ACCESS_PAYLOAD Access = {Guid, DataRoom, static_cast<UINTN>(Encoded.size()), 0};
  return PayloadOf(Access, Encoded, DataRoom);
}

// A GetNextVariableName payload after Name with a name buffer of NameRoom
// bytes (at least Name's own).
inline Bytes NextPayload(const std::u16string &Name, const EFI_GUID &Guid, UINTN NameRoom) {
  Bytes Encoded = NameBytes(Name);
  if (Encoded.size() < NameRoom)
    Encoded.resize(NameRoom, 0);
  const MM_VARIABLE_NEXT_NAME_PAYLOAD Next = {Guid, static_cast<UINTN>(Encoded.size())};
  return PayloadOf(Next, Encoded, 0);
}

// A whole message (function header, payload) as the copies answer it in place.
inline Bytes MessageOf(UINTN Function, const Bytes &Payload) {
  const MM_VARIABLE_COMM_HEADER Header = {Function, MmClient::VariableClient::Unanswered};
  Bytes Message(sizeof(Header));
  std::memcpy(Message.data(), &Header, sizeof(Header));
  Message.insert(Message.end(), Payload.begin(), Payload.end());
  return Message;
}

class RuntimeCacheFixture : public ::testing::Test {
protected:
  void SetUp() override {
    Platform::PlatformOptions Options;
    Options.PartitionProgram = Platform::PartitionProgramOr(PARTITION_PROGRAM);
    Options.Volume = PARTITION_VOLUME;
    Host.emplace(Options);
    Host->Register(RPMB_SERVICE_ENDPOINT_ID,
                   std::make_shared<Platform::RpmbEndpoint>(
                       Platform::RpmbService::Settings{Scratch / "store", {}, nullptr}));
    ASSERT_EQ(Host->Boot().ReportCode, 0);
    Below.emplace(*Host);
    Cache.emplace(*Below, Host->Layout().NsBuffer.Base);
    CachedRequests.emplace(*Cache);
    ServiceRequests.emplace(Cache->ServicePath());
    Cached.emplace(*CachedRequests);
    Service.emplace(*ServiceRequests);
    ASSERT_EQ(Cache->Register(), EFI_SUCCESS);
  }

  void TearDown() override {
    Cached.reset();
    Service.reset();
    CachedRequests.reset();
    ServiceRequests.reset();
    Cache.reset();
    Below.reset();
    Host.reset();
  }

  // The same request through the copies and through the service: the same
  // status and the same payload, byte for byte. The copies must have served
  // it without a request of their own but a sync.
  MmClient::VariableClient::Reply Compare(UINTN Function, const Bytes &Payload) {
    const MmClient::RuntimeCacheTransport::Counts Before = Cache->Statistics();
    const MmClient::VariableClient::Reply FromCopies = Cached->Call(Function, Payload);
    const MmClient::RuntimeCacheTransport::Counts After = Cache->Statistics();
    const MmClient::VariableClient::Reply FromService = Service->Call(Function, Payload);
    EXPECT_EQ(After.FromCache, Before.FromCache + 1) << "the copies did not answer";
    EXPECT_EQ(After.ToService, Before.ToService) << "the copies sent the read on";
    EXPECT_EQ(FromCopies.Status, FromService.Status) << "function " << Function;
    EXPECT_EQ(FromCopies.Payload, FromService.Payload) << "function " << Function;
    return FromService;
  }

  MmClient::VariableClient::Reply CompareGet(const std::u16string &Name, const EFI_GUID &Guid,
                                             UINTN DataRoom) {
    return Compare(MM_VARIABLE_FN_GET_VARIABLE, GetPayload(Name, Guid, DataRoom));
  }

  // The whole enumeration, step by step, compared at each step; a step
  // whose buffer is too small is compared and then asked again with room.
  // Returns how many variables there were.
  size_t CompareEnumeration(UINTN NameRoom) {
    std::u16string Name;
    EFI_GUID Guid = {};
    for (size_t Count = 0; Count < 1000; Count++) {
      MmClient::VariableClient::Reply Step =
          Compare(MM_VARIABLE_FN_GET_NEXT_VARIABLE_NAME, NextPayload(Name, Guid, NameRoom));
      if (Step.Status == EFI_BUFFER_TOO_SMALL)
        Step = Compare(MM_VARIABLE_FN_GET_NEXT_VARIABLE_NAME, NextPayload(Name, Guid, 1024));
      if (Step.Status != EFI_SUCCESS) {
        EXPECT_EQ(Step.Status, EFI_NOT_FOUND);
        return Count;
      }
      MM_VARIABLE_NEXT_NAME_PAYLOAD Next = {};
      std::memcpy(&Next, Step.Payload.data(), sizeof(Next));
      Guid = Next.Guid;
      Name.assign(reinterpret_cast<const char16_t *>(Step.Payload.data() + sizeof(Next)));
    }
    ADD_FAILURE() << "the enumeration does not end";
    return 0;
  }

  ScratchDirectory Scratch{"runtime-cache"};
  std::optional<Platform::HostPlatform> Host;
  std::optional<Platform::InProcessTransport> Below;
  std::optional<MmClient::RuntimeCacheTransport> Cache;
  std::optional<MmClient::MmCommunicateClient> CachedRequests, ServiceRequests;
  std::optional<MmClient::VariableClient> Cached, Service;
};

} // namespace RuntimeCacheTest
