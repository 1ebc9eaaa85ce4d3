// The normal world's runtime cache over the real partition program, booted
// fresh for each test (CachedPlatform). Every read is asked twice, through
// the copies and through the service itself, and the two answers are
// compared byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "EfiStatus.h"
#include "MmVariableComm.h"
#include "client/RuntimeCacheTransport.h"
#include "client/VariableClient.h"
#include "tests/integration/runtimecache/CachedPlatform.h"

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
    Booted.emplace(PARTITION_PROGRAM, PARTITION_VOLUME);
    Cache = &*Booted->Cache;
    Cached = &*Booted->Cached;
    Service = &*Booted->Service;
  }

  void TearDown() override { Booted.reset(); }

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

  std::optional<CachedPlatform> Booted;
  MmClient::RuntimeCacheTransport *Cache = nullptr;
  MmClient::VariableClient *Cached = nullptr, *Service = nullptr;
};

} // namespace RuntimeCacheTest
