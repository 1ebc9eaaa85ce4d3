// The variable service behind the real request path, for the handler's
// tests: the stores of a VariableServiceTest, a start-up-shaped HOB list
// naming the normal-world buffer, the real Quillon, the handler registered as
// start-up registers it, and RequestLoop on a thread of its own. The test is
// the normal world: it writes requests into the normal-world buffer (which
// starts filled with guard bytes) and sends them through the client library.
// The pages right before and after the buffer are inaccessible, so any read
// or write past it faults.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "Ffa.h"
#include "MmVariableComm.h"
#include "MmVariableProtocol.h"
#include "base/HobList.h"
#include "client/CommunicateTransport.h"
#include "client/MmCommunicateClient.h"
#include "client/VariableClient.h"
#include "core/entry/RequestLoop.h"
#include "tests/support/CoreBringUp.h"
#include "tests/support/CpuDriverState.h"
#include "tests/support/PartitionThread.h"
#include "tests/support/TestMemory.h"
#include "tests/variable/VariableServiceFixture.h"

inline constexpr uint8_t NormalWorldGuard = 0xA5;

// Where the tests' normal world keeps its flags and its copies of the stores,
// above the room for requests.
inline constexpr size_t ReadLockAt = 0x4000;
inline constexpr size_t PendingUpdateAt = 0x4001;
inline constexpr size_t HobFlushCompleteAt = 0x4002;
inline constexpr size_t HobCacheAt = 0x5000;
inline constexpr size_t NvCacheAt = 0x7000;
inline constexpr size_t VolatileCacheAt = 0xC000;

// Requests reach the partition as the partition manager hands them over: a
// direct request whose w3 is the buffer's address, answered by the report
// code in the next direct response.
class PartitionTransport : public MmClient::CommunicateTransport {
public:
  PartitionTransport(std::span<uint8_t> Buffer, std::optional<PartitionThread> &Partition)
      : Memory(Buffer), Thread(Partition) {}
  std::span<uint8_t> Buffer() override { return Memory; }
  int32_t Communicate(uint32_t Offset) override {
    Thread->Reply(DirectRequestReply(AddressOf(Memory.data()) + Offset));
    const SupervisorCallWords Report = Thread->NextCall();
    EXPECT_EQ(Report[0], FFA_MSG_SEND_DIRECT_RESP);
    return static_cast<int32_t>(Report[4]);
  }

private:
  std::span<uint8_t> Memory;
  std::optional<PartitionThread> &Thread;
};

// A buffer between two inaccessible pages.
class FencedMemory {
public:
  FencedMemory(size_t Size, uint8_t Fill) : Mapping(Size + 2 * EFI_PAGE_SIZE, Fill), Length(Size) {
    Fence(PROT_NONE);
  }
  ~FencedMemory() { Fence(PROT_READ | PROT_WRITE); }
  FencedMemory(const FencedMemory &) = delete;
  FencedMemory &operator=(const FencedMemory &) = delete;

  uint8_t *Bytes() const { return Mapping.Bytes() + EFI_PAGE_SIZE; }
  size_t Size() const { return Length; }
  std::span<uint8_t> Span() const { return {Bytes(), Length}; }

private:
  void Fence(int Protection) {
    EXPECT_EQ(mprotect(Mapping.Bytes(), EFI_PAGE_SIZE, Protection), 0);
    EXPECT_EQ(mprotect(Bytes() + Length, EFI_PAGE_SIZE, Protection), 0);
  }
  TestMemory Mapping;
  size_t Length;
};

class VariableRequestTest : public VariableServiceTest {
protected:
  // Requests go at offset 0; everything else the tests place lies above this.
  static constexpr uint32_t RequestRoom = 0x4000;
  static constexpr size_t NormalWorldSize = 0x20000;

  FencedMemory NormalWorld{NormalWorldSize, NormalWorldGuard};
  std::optional<StartupHobList> Hobs;
  std::optional<PartitionThread> Partition;
  PartitionTransport Transport{NormalWorld.Span(), Partition};
  MmClient::MmCommunicateClient Communicate{Transport, 0};
  MmClient::VariableClient Client{Communicate};

  // Starts the service over Stores and the request loop in front of it.
  void Serve(const TestStores &Stores) {
    Start(Stores);
    ResetCpuDriverState();
    Halvard::CpuEntrySlot = 0;
    StartupHobLayout Layout;
    Layout.NsBufferBase = AddressOf(NormalWorld.Bytes());
    Layout.NsBufferSize = NormalWorld.Size();
    Layout.CpuEntrySlotAddress = AddressOf(&Halvard::CpuEntrySlot);
    Hobs.emplace(Layout);
    BringUpCore(&*Hobs);
    ASSERT_EQ(Quillon::CpuDriverEntry(nullptr, Core.Mmst()), EFI_SUCCESS);
    Ostrel::gHobList = LookupHobList(Core.Mmst());
    ASSERT_EQ(Ostrel::RegisterVariableMmiHandler(), EFI_SUCCESS);
    Partition.emplace([] { Halvard::RequestLoop(0); });
    const SupervisorCallWords Started = Partition->NextCall();
    ASSERT_EQ(Started[0], FFA_MSG_SEND_DIRECT_RESP);
  }

  void TearDown() override {
    Partition.reset();
    ResetCpuDriverState();
    Halvard::CpuEntrySlot = 0;
  }

  // A message: the function header with ReturnStatus preset, then Payload.
  static Bytes Message(UINTN Function, const Bytes &Payload = {},
                       EFI_STATUS Preset = MmClient::VariableClient::Unanswered) {
    Bytes Result(sizeof(MM_VARIABLE_COMM_HEADER));
    const MM_VARIABLE_COMM_HEADER Header = {Function, Preset};
    std::memcpy(Result.data(), &Header, sizeof(Header));
    Result.insert(Result.end(), Payload.begin(), Payload.end());
    return Result;
  }

  // Sends a message as it stands and returns it as the partition left it.
  Bytes Send(const Bytes &Raw) {
    MmClient::CommunicateReply Reply = Communicate.Send(MM_VARIABLE_PROTOCOL_GUID, Raw);
    EXPECT_EQ(Reply.ReportCode, 0);
    return Reply.Payload;
  }

  static EFI_STATUS StatusOf(const Bytes &Reply) {
    MM_VARIABLE_COMM_HEADER Header = {};
    std::memcpy(&Header, Reply.data(), std::min(Reply.size(), sizeof(Header)));
    return Header.ReturnStatus;
  }

  std::vector<uint8_t> NormalWorldBytes() const {
    return {NormalWorld.Bytes(), NormalWorld.Bytes() + NormalWorld.Size()};
  }

  // The registration of the copies at their places (the HOB copy left out
  // without WithHob).
  MM_VARIABLE_CACHE_CONTEXT_PAYLOAD CacheContext(bool WithHob = true) const {
    return {AddressAt(ReadLockAt),         AddressAt(PendingUpdateAt),
            AddressAt(HobFlushCompleteAt), WithHob ? AddressAt(HobCacheAt) : 0,
            AddressAt(NvCacheAt),          AddressAt(VolatileCacheAt)};
  }

  void Put32At(size_t Offset, UINT32 Value) { std::memcpy(BytesAt(Offset), &Value, 4); }
  // The Size the normal world declares in the header of its copy at CacheAt.
  void PutCacheSize(size_t CacheAt, UINT32 Size) {
    Put32At(CacheAt + offsetof(VAR_STORE_HEADER, Size), Size);
  }

  // The address of an offset in the normal-world buffer, as the partition sees it.
  UINTN AddressAt(size_t Offset) const { return AddressOf(NormalWorld.Bytes() + Offset); }
  uint8_t *BytesAt(size_t Offset) const { return NormalWorld.Bytes() + Offset; }
};

// A payload built field by field.
template <typename FIXED>
Bytes PayloadOf(const FIXED &Fixed, const Bytes &Tail = {}) {
  Bytes Payload(sizeof(FIXED));
  std::memcpy(Payload.data(), &Fixed, sizeof(FIXED));
  Payload.insert(Payload.end(), Tail.begin(), Tail.end());
  return Payload;
}
