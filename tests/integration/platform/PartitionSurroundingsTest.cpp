// What the partition process finds around it: its own stack region (a
// buffer there reaches the secure OS, and a guard page lies below it), no
// environment of the platform's but the sanitizers', and a mirror of the
// store loaded before the variable service reads it, whatever order the
// volume lists the drivers in.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PartitionVolume.h"
#include "RpmbStore.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "client/MmCommunicateClient.h"
#include "client/VariableClient.h"
#include "platform/InProcessTransport.h"
#include "platform/PartitionEnvironment.h"
#include "platform/rpmb/RpmbEndpoint.h"
#include "tests/integration/platform/PlatformFixture.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using namespace PlatformTest;
using Platform::HostPlatform;

constexpr uint32_t NvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A platform with the RPMB service on a store file of its own, logging
// every request.
struct StoredPlatform {
  explicit StoredPlatform(const std::filesystem::path &Store,
                          Platform::PlatformOptions Options = DefaultOptions())
      : Host(std::move(Options)) {
    Host.Register(RPMB_SERVICE_ENDPOINT_ID, std::make_shared<Platform::RpmbEndpoint>(
                                                Platform::RpmbService::Settings{Store, {}, &Log}));
  }
  std::ostringstream Log;
  HostPlatform Host;
};

TEST(PartitionSurroundingsTest, ThePartitionRunsOnItsStackRegionWithAGuardPageBelow) {
  ScratchDirectory Directory("stack");
  StoredPlatform Platform(Directory / "store.bin");
  ASSERT_EQ(Platform.Host.Boot().ReportCode, 0);
  Platform::InProcessTransport Transport(Platform.Host);
  MmClient::MmCommunicateClient Communicate(Transport);
  MmClient::VariableClient Variables(Communicate);
  // A replacement: the old record's state bytes are written from a byte on
  // the variable service's stack, as the journal's flags are from Ferrow's.
  Platform.Log.str("");
  ASSERT_EQ(Variables.SetVariable(u"Var", EFI_GLOBAL_VARIABLE, NvBsRt, std::vector<uint8_t>{1}),
            EFI_SUCCESS);
  ASSERT_EQ(Variables.SetVariable(u"Var", EFI_GLOBAL_VARIABLE, NvBsRt, std::vector<uint8_t>{2}),
            EFI_SUCCESS);
  const Platform::Region &Stacks = Platform.Host.Layout().Stacks;
  int FromTheStack = 0;
  std::istringstream Lines(Platform.Log.str());
  for (std::string Line; std::getline(Lines, Line);) {
    unsigned Buffer = 0;
    const size_t At = Line.find("buffer=0x");
    ASSERT_NE(At, std::string::npos) << Line;
    ASSERT_EQ(std::sscanf(Line.c_str() + At, "buffer=0x%x", &Buffer), 1);
    EXPECT_NE(Line.find("-> 0"), std::string::npos) << Line;
    FromTheStack += Stacks.Contains(Buffer, 1);
  }
  EXPECT_EQ(FromTheStack, 2) << Platform.Log.str();
  EXPECT_EQ(Variables.ReadVariable(u"Var", EFI_GLOBAL_VARIABLE).Data, std::vector<uint8_t>{2});

  const pid_t Pid = Platform.Host.PartitionPid();
  EXPECT_EQ(MappingPermissions(Pid, Stacks.Base - Platform::PAGE_SIZE), "---s");
  EXPECT_EQ(MappingPermissions(Pid, Stacks.Base), "rw-s");
}

// The names of the entries of /proc/PID/environ.
std::vector<std::string> EnvironmentOf(pid_t Pid) {
  std::ifstream File("/proc/" + std::to_string(Pid) + "/environ");
  std::vector<std::string> Entries;
  for (std::string Entry; std::getline(File, Entry, '\0');)
    Entries.push_back(Entry);
  return Entries;
}

TEST(PartitionSurroundingsTest, ThePartitionStartsWithNoneOfThePlatformsEnvironment) {
  // What OpenSSL would read when it loads, and anything else.
  setenv("OPENSSL_ia32cap", "~0x200000200000000", 1);
  setenv("OPENSSL_CONF", "/nonexistent/openssl.cnf", 1);
  setenv("PARTITION_SURROUNDINGS_PROBE", "1", 1);
  setenv("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1", 1);
  HostPlatform Host(DefaultOptions());
  ASSERT_EQ(Host.Boot().ReportCode, 0);
  const std::vector<std::string> Entries = EnvironmentOf(Host.PartitionPid());
  unsetenv("OPENSSL_ia32cap");
  unsetenv("OPENSSL_CONF");
  unsetenv("PARTITION_SURROUNDINGS_PROBE");

  for (const std::string &Entry : Entries) {
    const std::string Name = Entry.substr(0, Entry.find('='));
    EXPECT_NE(std::find(std::begin(Platform::PARTITION_ENVIRONMENT_NAMES),
                        std::end(Platform::PARTITION_ENVIRONMENT_NAMES), Name),
              std::end(Platform::PARTITION_ENVIRONMENT_NAMES))
        << Entry;
  }
  // The sanitizers' options reach it as they are.
  EXPECT_NE(
      std::find(Entries.begin(), Entries.end(), "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"),
      Entries.end());
  EXPECT_TRUE(Host.Running());
}

TEST(PartitionEnvironment, KeepsOnlyTheSanitizersVariables) {
  std::array<std::string, 7> Given = {
      "PATH=/usr/bin:/bin", "OPENSSL_ia32cap=~0", "ASAN_OPTIONS=abort_on_error=1",
      "HOME=/root",         "ASAN_OPTIONSX=1",    "LSAN_OPTIONS=detect_leaks=0",
      "NO_EQUALS_SIGN_HERE"};
  std::vector<char *> Environ;
  for (std::string &Entry : Given)
    Environ.push_back(Entry.data());
  Environ.push_back(nullptr);
  EXPECT_EQ(Platform::PartitionEnvironment(Environ.data()),
            (std::vector<std::string>{"PATH=/usr/bin:/bin", "ASAN_OPTIONS=abort_on_error=1",
                                      "LSAN_OPTIONS=detect_leaks=0"}));
}

// Whatever order the volume lists the drivers in, their expressions start
// the RPMB driver (whose entry loads the mirror), then the journal, then
// the variable service, which finds the store's variable in the mirror.
TEST(PartitionSurroundingsTest, TheVariableServiceReadsALoadedMirrorWhateverTheVolumeOrder) {
  ScratchDirectory Directory("volume-order");
  const std::filesystem::path Store = Directory / "store.bin";
  {
    StoredPlatform First(Store);
    ASSERT_EQ(First.Host.Boot().ReportCode, 0);
    Platform::InProcessTransport Transport(First.Host);
    MmClient::MmCommunicateClient Communicate(Transport);
    ASSERT_EQ(MmClient::VariableClient(Communicate)
                  .SetVariable(u"Kept", EFI_GLOBAL_VARIABLE, NvBsRt, std::vector<uint8_t>{7}),
              EFI_SUCCESS);
  }
  std::array<PartitionAssembler::PartitionFile, 5> Files = PartitionAssembler::PARTITION_FILES;
  std::sort(Files.begin() + 1, Files.end(),
            [](const auto &A, const auto &B) { return A.Name < B.Name; });
  int Orders = 0;
  do {
    std::string Order;
    for (const auto &File : Files)
      Order += std::string(File.Name) + " ";
    SCOPED_TRACE(Order);
    const std::filesystem::path Volume =
        WriteFileBytes(Directory / "partition.fv", PartitionAssembler::BuildPartitionVolume(Files));
    Platform::PlatformOptions Options = DefaultOptions();
    Options.Volume = Volume.string();
    StoredPlatform Platform(Store, Options);
    const Platform::BootResult Boot = Platform.Host.Boot();
    ASSERT_EQ(Boot.Images.size(), 4u);
    std::vector<std::string> Started;
    for (const Platform::ImageRecord &Image : Boot.Images)
      Started.push_back(Image.Name);
    // Quillon and Pellin start in volume order; the others follow their protocols.
    EXPECT_LT(std::find(Started.begin(), Started.end(), "Pellin"),
              std::find(Started.begin(), Started.end(), "Ferrow"));
    EXPECT_EQ(Started.back(), "Ostrel");
    Platform::InProcessTransport Transport(Platform.Host);
    MmClient::MmCommunicateClient Communicate(Transport);
    EXPECT_EQ(MmClient::VariableClient(Communicate).ReadVariable(u"Kept", EFI_GLOBAL_VARIABLE).Data,
              std::vector<uint8_t>{7});
    Orders++;
  } while (std::next_permutation(Files.begin() + 1, Files.end(),
                                 [](const auto &A, const auto &B) { return A.Name < B.Name; }));
  EXPECT_EQ(Orders, 24);
}

} // namespace
