// The update paths over the real RPMB driver and the secure OS's RPMB
// service behind it: every device write is one RPMB write request, so the
// requests counted here are what each update costs on the eMMC.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FirmwareVolumeBlock.h"
#include "rpmb_fvb/RpmbFvb.h"
#include "tests/support/MmCoreEnvironment.h" // before SecureOs.h: its Bytes is a global name
#include "tests/support/SecureOs.h"
#include "tests/support/TestConduit.h"
#include "tests/variable/VariableServiceFixture.h"

using namespace Ostrel;

namespace {

class UpdateOverRpmbTest : public VariableServiceFixture {
protected:
  SecureOs Os;
  RecordingConduit Conduit{[this](const SupervisorCallWords &W) { return Os.Answer(W); }};

  // The secure OS's store holds the NV region; the RPMB driver starts on it
  // and the variable service on the driver's mirror.
  void Start(const TestStores &Stores) {
    Os.Store = FormattedStore();
    const Bytes Region = NvRegionImage(Stores.Nv, Stores.Auth);
    std::copy(Region.begin(), Region.end(), Os.Store.begin());
    ASSERT_EQ(Pellin::RpmbFvbEntryPoint(nullptr, Core.Mmst()), EFI_SUCCESS);
    EFI_GUID Guid = MM_FVB_PROTOCOL_GUID;
    VOID *Interface = nullptr;
    ASSERT_EQ(Core.Mmst()->MmLocateProtocol(&Guid, nullptr, &Interface), EFI_SUCCESS);
    uint64_t Mirror = 0;
    std::memcpy(&Mirror, static_cast<uint8_t *>(Interface) + 36, sizeof(Mirror));
    StartService(Stores, reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(Mirror)),
                 static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *>(Interface));
    Calls = Conduit.CallCount();
  }

  // The lengths of the write requests since Start.
  std::vector<UINT32> WriteLengths() const {
    std::vector<UINT32> Lengths;
    const std::vector<SupervisorCallWords> All = Conduit.Calls();
    for (size_t Index = Calls; Index < All.size(); Index++) {
      EXPECT_EQ(All[Index][3], RPMB_SERVICE_WRITE) << "only writes after start-up";
      Lengths.push_back(All[Index][5]);
    }
    return Lengths;
  }

  std::vector<StoredRecord> StoreRecords() const {
    return ReadStore(Os.Store.data() + NvHeaderLength, NvStoreSize, Auth());
  }

private:
  size_t Calls = 0;
};

TEST_F(UpdateOverRpmbTest, EachUpdateCostsItsWriteRequestsAndReachesTheStore) {
  const TestRecord Old = {.Name = u"Var", .Data = {1}};
  struct Case {
    const char *What;
    std::vector<TestRecord> Before;
    UINT32 Attributes;
    Bytes Data;
    std::vector<UINT32> Lengths; // of the write requests, in order
    std::vector<std::string> After;
  };
  // A record "Var" with one byte is a 60-byte header, then 9 bytes of name and data.
  const Case Cases[] = {
      {"new variable", {}, NvBsRt, {2}, {60, 1, 9, 1}, {"Var:3F"}},
      {"replacement", {Old}, NvBsRt, {2}, {1, 60, 1, 9, 1, 1}, {"Var:3C", "Var:3F"}},
      {"delete", {Old}, 0, {}, {1}, {"Var:3D"}},
      {"same data", {Old}, NvBsRt, {1}, {}, {"Var:3F"}},
      {"across a block boundary",
       {{.Name = u"Fill", .Data = Bytes(0xFB8 - 100 - 28 - 60 - 10, 0x11)}},
       NvBsRt,
       Bytes(200, 2),
       {60, 1, 100 - 60, 8 + 200 - 40, 1},
       {"Fill:3F", "Var:3F"}},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Start({.Nv = Each.Before});
    ASSERT_EQ(Set(u"Var", Each.Attributes, Each.Data), EFI_SUCCESS);
    EXPECT_EQ(WriteLengths(), Each.Lengths);
    EXPECT_EQ(StateList(StoreRecords()), Each.After);
    EXPECT_TRUE(std::equal(NvCopy.begin(), NvCopy.end(), Os.Store.begin()))
        << "the NV cache holds what the secure OS stored";
    ExpectCacheMirrorsLiveRegion();
    EXPECT_EQ(Get(u"Var").Data, Each.Attributes == 0 ? Bytes{} : Each.Data);
  }
}

TEST_F(UpdateOverRpmbTest, ARefusedWriteRequestLeavesTheOldValue) {
  Start({.Nv = {{.Name = u"Var", .Data = {1}}}});
  const Bytes Before = Os.Store;
  Os.Refusals[RPMB_SERVICE_WRITE] = SecureOs::Reply(RPMB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Var", NvBsRt, {2}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WriteLengths(), std::vector<UINT32>{1}) << "the first refusal ends the update";
  EXPECT_EQ(Os.Store, Before);
  ExpectCacheMirrorsLiveRegion();
  EXPECT_EQ(Get(u"Var").Data, Bytes{1});

  Os.Refusals.clear();
  ASSERT_EQ(Set(u"Var", NvBsRt, {3}), EFI_SUCCESS);
  EXPECT_EQ(StateList(StoreRecords()), (std::vector<std::string>{"Var:3C", "Var:3F"}));
}

} // namespace
