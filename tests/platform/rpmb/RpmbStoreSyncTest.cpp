// A write is answered only once its bytes are durable. This program's own
// fdatasync stands in front of the C library's: it sees every sync the store
// makes, and can fail one as a dying disk would.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/platform/rpmb/RpmbServiceFixture.h"

namespace {

std::atomic<int> FailNextSyncs{0};
std::vector<int> SyncedDescriptors; // one thread at a time drives the service

} // namespace

extern "C" int fdatasync(int Descriptor) {
  SyncedDescriptors.push_back(Descriptor);
  if (FailNextSyncs > 0) {
    FailNextSyncs--;
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fdatasync, Descriptor));
}

namespace {

using Platform::RpmbService;

class RpmbStoreSyncTest : public RpmbServiceTest {
protected:
  void SetUp() override {
    SyncedDescriptors.clear();
    FailNextSyncs = 0;
  }

  // The files the syncs so far were made on.
  static std::vector<std::filesystem::path> SyncedFiles() {
    std::vector<std::filesystem::path> Files;
    for (int Descriptor : SyncedDescriptors) {
      Files.push_back(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(Descriptor)));
    }
    return Files;
  }
};

TEST_F(RpmbStoreSyncTest, EveryAcceptedWriteIsSyncedBeforeItIsAnswered) {
  Platform::RpmbFaultPlan Faults;
  Faults.RefusedWrites[2] = -5;
  RpmbService Service(Settings(Faults));
  const std::filesystem::path Store = std::filesystem::canonical(StorePath);

  ASSERT_EQ(Write(Service, 0x100, Pattern(64, 1)), 0);
  EXPECT_EQ(SyncedFiles(), (std::vector<std::filesystem::path>{Store}));
  // A refused write, a malformed one and a read sync nothing.
  EXPECT_EQ(Write(Service, 0x200, Pattern(64, 2)), -5);
  EXPECT_EQ(Write(Service, RPMB_STORE_SIZE - 8, Pattern(64, 3)), RPMB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(
      StatusOf(Service.HandleDirectRequest(
          RpmbRequest(RPMB_SERVICE_READ, FakePartitionMemory::Base, 64, 0x100), Memory.Resolver())),
      0);
  EXPECT_EQ(SyncedDescriptors.size(), 1u);
  ASSERT_EQ(Write(Service, 0x300, Pattern(64, 4)), 0);
  EXPECT_EQ(SyncedFiles(), (std::vector<std::filesystem::path>{Store, Store}));
}

TEST_F(RpmbStoreSyncTest, AFailedSyncIsADeviceErrorAndTheWriteIsNotDone) {
  RpmbService Service(Settings());
  FailNextSyncs = 1;
  EXPECT_EQ(Write(Service, 0x100, Pattern(64, 1)), Platform::RPMB_STATUS_DEVICE_ERROR);
  EXPECT_EQ(SyncedDescriptors.size(), 1u);
  EXPECT_EQ(Service.Statistics().WriteBytes, 0u);
  EXPECT_EQ(Service.Statistics().Refused, 1u);
  // The disk recovers: the next write is done again.
  EXPECT_EQ(Write(Service, 0x100, Pattern(64, 1)), 0);
  EXPECT_EQ(Service.Statistics().WriteBytes, 64u);
}

} // namespace
