// The partition as a process of its own: its page permissions are real, and a
// partition that dies or hangs in the middle of a request is reported and can
// be rebooted.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "EfiStatus.h"
#include "Ffa.h"
#include "PeImage.h"
#include "client/MmCommunicateClient.h"
#include "platform/InProcessTransport.h"
#include "platform/ProgramStart.h"
#include "tests/integration/platform/PlatformFixture.h"
#include "tests/support/FileBytes.h"

namespace {

using namespace PlatformTest;
using Platform::HostPlatform;
using Platform::PartitionFailure;

// Writes the bytes a page already holds, through the kernel's own check of
// the partition's page protections.
int WriteBackInto(pid_t Pid, uint64_t Address) {
  uint8_t Byte = 0;
  iovec Local{&Byte, 1};
  iovec Remote{reinterpret_cast<void *>(static_cast<uintptr_t>(Address)), 1};
  if (process_vm_readv(Pid, &Local, 1, &Remote, 1, 0) != 1)
    return errno;
  return process_vm_writev(Pid, &Local, 1, &Remote, 1, 0) == 1 ? 0 : errno;
}

const void *At(uint32_t Address) {
  return reinterpret_cast<const void *>(uintptr_t{Address});
}

TEST(PartitionProcessTest, LoadedDriversHaveReadOnlyCodeAndConstants) {
  HostPlatform Host(DefaultOptions());
  const Platform::BootResult Boot = Host.Boot();
  ASSERT_EQ(Boot.ReportCode, 0);
  const pid_t Pid = Host.PartitionPid();
  // A write through the kernel's check needs the partition's own mapping at
  // an address this process can name: only where the partition runs
  // natively. An emulator maps it at its own addresses, which may lie above
  // what a 32-bit process can name, and a test program that an emulator runs
  // has no process_vm_writev. The permissions are checked either way.
  const bool Native = Platform::ProgramCommand({DefaultOptions().PartitionProgram}).size() == 1;

  const std::vector<uint8_t> Volume = ReadFileBytes(PARTITION_VOLUME);
  int Checked = 0;
  for (const Platform::ImageRecord &Image : Boot.Images) {
    if (!Image.Started)
      continue;
    // The binding names a bound image by its descriptor at the entry point
    // and an image with its own code by its entry point: both the entry's.
    const VolumeImage Pe = ImageInVolume(Volume, Image.Name);
    const uint32_t Base = Image.EntryPoint - Pe.EntryRva;
    for (const VolumeImage::Section &Section : Pe.Sections) {
      if (Section.Name == ".reloc")
        continue;
      const uint32_t Page = Base + Section.Rva;
      const bool Writable = (Section.Characteristics & IMAGE_SCN_MEM_WRITE) != 0;
      const bool Code = (Section.Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0;
      SCOPED_TRACE(Image.Name + " " + Section.Name);
      // The platform maps partition memory at the partition's addresses.
      const std::optional<SharedMapping> Mapping = MappingOfSharedByte(Pid, At(Page));
      ASSERT_TRUE(Mapping.has_value());
      // An emulator runs code through its own translation and keeps the
      // host's mapping of code pages unexecutable.
      EXPECT_EQ(Mapping->Permissions, Writable ? "rw-s" : Code && Native ? "r-xs" : "r--s");
      if (Native) {
        EXPECT_EQ(WriteBackInto(Pid, Mapping->Address), Writable ? 0 : EFAULT);
      }
      EXPECT_EQ(Host.Permissions().Get(Page).value_or(0) & 3, Writable ? 1u : 3u);
      ++Checked;
    }
  }
  EXPECT_GE(Checked, 8);
  // The boot information is the partition manager's: read-only from the start.
  EXPECT_EQ(MappingPermissions(Pid, At(Host.Layout().BootInfo.Base)), "r--s");
  // The normal-world buffer stays writable for the partition's replies.
  EXPECT_EQ(MappingPermissions(Pid, Host.NsBuffer().data()), "rw-s");
}

TEST(PartitionProcessTest, APartitionKilledInARequestIsReportedAndRebootsCleanly) {
  pid_t Victim = -1;
  Platform::PlatformOptions Options = DefaultOptions();
  // Killed right after the request reached it, while it was stopped: it can
  // never have answered.
  Options.Observer = [&](const Platform::FfaEvent &Event) {
    if (Victim > 0 && Event.Way == Platform::FfaEvent::Direction::ToPartition &&
        Event.Words[0] == FFA_MSG_SEND_DIRECT_REQ)
      kill(Victim, SIGKILL);
  };
  HostPlatform Host(Options);
  ASSERT_EQ(Host.Boot().ReportCode, 0);
  Platform::InProcessTransport Transport(Host);
  MmClient::MmCommunicateClient Client(Transport);
  const std::vector<uint8_t> Payload = {1, 2, 3};

  Victim = Host.PartitionPid();
  ASSERT_EQ(kill(Victim, SIGSTOP), 0);
  ASSERT_TRUE(WaitForState(Victim, 'T'));
  try {
    Client.Send(UNHANDLED_GUID, Payload);
    FAIL() << "a request to a killed partition was answered";
  } catch (const MmClient::CommunicateError &Error) {
    EXPECT_EQ(Error.What, MmClient::CommunicateError::Kind::PartitionUnavailable);
    const std::string Message = Error.what();
    EXPECT_NE(Message.find("the partition died while serving the request at 0x12000000"),
              std::string::npos)
        << Message;
    EXPECT_NE(Message.find("killed by signal 9 (SIGKILL"), std::string::npos) << Message;
  }
  Victim = -1;
  EXPECT_FALSE(Host.Running());
  EXPECT_THROW(Client.Send(UNHANDLED_GUID, Payload), MmClient::CommunicateError);

  const Platform::BootResult Again = Host.Reboot();
  EXPECT_EQ(Again.ReportCode, 0);
  EXPECT_EQ(Again.Images.size(), 4u);
  EXPECT_EQ(Client.Send(UNHANDLED_GUID, Payload).Payload, Payload);
}

TEST(PartitionProcessTest, APartitionThatStopsAnsweringTimesOut) {
  // The start-up keeps the default bound: run by an emulator with the
  // sanitizers, on a busy machine, it may take longer than the short one.
  HostPlatform Host(DefaultOptions());
  ASSERT_EQ(Host.Boot().ReportCode, 0);
  Host.SetReplyTimeout(std::chrono::milliseconds(500));
  const pid_t Hung = Host.PartitionPid();
  ASSERT_EQ(kill(Hung, SIGSTOP), 0);
  WriteHeader(Host.NsBuffer(), 0, UNHANDLED_GUID, 0);
  try {
    Host.RequestAt(0);
    FAIL() << "a stopped partition answered";
  } catch (const PartitionFailure &Failure) {
    EXPECT_EQ(Failure.Why, PartitionFailure::Reason::TimedOut);
    EXPECT_NE(std::string(Failure.what())
                  .find("stopped answering (not done within 500 ms) while serving"),
              std::string::npos)
        << Failure.what();
  }
  Host.SetReplyTimeout(Platform::PlatformOptions{}.ReplyTimeout);
  EXPECT_EQ(Host.Reboot().ReportCode, 0);
  EXPECT_NE(Host.PartitionPid(), Hung);
  EXPECT_EQ(Host.RequestAt(0), 0);
}

TEST(PartitionProcessTest, APartitionProgramThatCannotStartIsReported) {
  Platform::PlatformOptions Options = DefaultOptions();
  Options.PartitionProgram = "/nonexistent/partition";
  HostPlatform Missing(Options);
  try {
    Missing.Boot();
    FAIL() << "booted without a partition program";
  } catch (const Host::Error &Error) {
    EXPECT_NE(
        std::string(Error.what()).find("cannot start the partition program /nonexistent/partition"),
        std::string::npos)
        << Error.what();
  }

  // The partition's memory is already taken in this process by another platform.
  HostPlatform First(DefaultOptions());
  ASSERT_EQ(First.Boot().ReportCode, 0);
  HostPlatform Second(DefaultOptions());
  try {
    Second.Boot();
    FAIL() << "two platforms shared one partition memory";
  } catch (const Host::Error &Error) {
    EXPECT_NE(std::string(Error.what()).find("cannot map partition memory at 0x10000000"),
              std::string::npos)
        << Error.what();
  }
  EXPECT_TRUE(First.Running());
}

} // namespace
