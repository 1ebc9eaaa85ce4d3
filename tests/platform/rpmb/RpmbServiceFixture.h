// What the RPMB service's tests share: a private directory for store files,
// a fake partition memory with its resolver, and request builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "Ffa.h"
#include "RpmbStore.h"
#include "platform/rpmb/RpmbService.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ScratchDirectory.h"

using Bytes = std::vector<uint8_t>;

// Bytes that differ at every offset, so a shifted copy shows.
inline Bytes Pattern(size_t Length, uint8_t Seed) {
  Bytes Data(Length);
  for (size_t Index = 0; Index < Length; Index++) {
    Data[Index] = static_cast<uint8_t>(Seed + Index * 7 + (Index >> 8));
  }
  return Data;
}

// Partition memory as the service sees it: a range of addresses backed by a
// host buffer, and the resolver the platform would hand in.
class FakePartitionMemory {
public:
  static constexpr uint32_t Base = 0x10000000;
  static constexpr uint32_t Size = 0x20000;

  FakePartitionMemory() : Backing(Size, 0xA5) {}

  uint8_t *At(uint32_t Address) { return Backing.data() + (Address - Base); }
  Bytes Copy(uint32_t Address, uint32_t Length) { return Bytes(At(Address), At(Address) + Length); }
  void Put(uint32_t Address, const Bytes &Data) {
    std::copy(Data.begin(), Data.end(), At(Address));
  }
  const Bytes &All() const { return Backing; }

  Platform::PartitionMemoryResolver Resolver() {
    return [this](uint32_t Address, uint32_t Length) -> std::span<uint8_t> {
      if (Address < Base || Length > Size || Address - Base > Size - Length) {
        return {};
      }
      return {At(Address), Length};
    };
  }

private:
  Bytes Backing;
};

inline SUPERVISOR_CALL_ARGS RpmbRequest(uint32_t Service, uint32_t Buffer, uint32_t Length,
                                        uint32_t Offset) {
  return {FFA_MSG_SEND_DIRECT_REQ, RPMB_SERVICE_ENDPOINT_ID, 0, Service, Buffer, Length, Offset, 0};
}

inline int32_t StatusOf(const Platform::RpmbReply &Reply) {
  EXPECT_FALSE(Reply.PowerCut);
  return static_cast<int32_t>(Reply.Reply.W3);
}

// A fresh directory per test, removed afterwards.
class RpmbServiceTest : public ::testing::Test {
protected:
  Platform::RpmbService::Settings Settings(Platform::RpmbFaultPlan Faults = {}) const {
    return {StorePath, std::move(Faults), nullptr};
  }

  int32_t Write(Platform::RpmbService &Service, uint32_t Offset, const Bytes &Data,
                uint32_t Buffer = FakePartitionMemory::Base + 0x1000) {
    Memory.Put(Buffer, Data);
    return StatusOf(Service.HandleDirectRequest(
        RpmbRequest(RPMB_SERVICE_WRITE, Buffer, static_cast<uint32_t>(Data.size()), Offset),
        Memory.Resolver()));
  }

  ScratchDirectory Directory{"rpmb-test"};
  std::filesystem::path StorePath = Directory / "store.bin";
  FakePartitionMemory Memory;
};
