// The partition's volume as the build assembles it, booted in process: the
// core starts from boot information, loads and relocates the five images and
// starts the drivers in the order their expressions give; the CPU driver's
// real entry then carries a normal-world request to a handler and back.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "FirmwareVolumeBlock.h"
#include "GuidText.h"
#include "MmCommunicate.h"
#include "core/entry/PartitionEntry.h"
#include "core/entry/RequestLoop.h"
#include "tests/support/CpuDriverState.h"
#include "tests/support/FileBytes.h"
#include "tests/support/PartitionMemory.h"
#include "tests/support/PartitionThread.h"
#include "tests/support/TestImageBinding.h"

namespace {

const EFI_GUID FtwProtocol = HostText::ParseGuid("3868FC3B-7E45-43A7-906C-4BA47DE1754D");
const EFI_GUID RequestGuid = HostText::ParseGuid("0C52A7E1-3F96-4B8D-A0E4-6D2B19F7C305");

std::vector<uint8_t> AssembledVolume() {
  return ReadFileBytes(PARTITION_FV_PATH);
}

TestImageBinding::Entry Installs(const EFI_GUID &Protocol) {
  return [Protocol](EFI_HANDLE, EFI_MM_SYSTEM_TABLE *Mmst) {
    EFI_HANDLE Handle = nullptr;
    EFI_GUID Copy = Protocol;
    return Mmst->MmInstallProtocolInterface(&Handle, &Copy, EFI_NATIVE_INTERFACE, nullptr);
  };
}

// What the handler saw, written on the partition thread and read after the
// partition's next supervisor call.
struct HandlerView {
  int Calls = 0;
  UINTN Size = 0;
  uint8_t Payload[16] = {};
} View;

EFI_STATUS ReplyHandler(EFI_HANDLE, const VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  View.Calls++;
  View.Size = *CommBufferSize;
  std::memcpy(View.Payload, CommBuffer, sizeof(View.Payload));
  std::memcpy(CommBuffer, "booted", 6);
  *CommBufferSize = 6;
  return EFI_SUCCESS;
}

class BootInProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetCpuDriverState();
    View = {};
    Binding.Bind("Quillon", Quillon::CpuDriverEntry);
    Binding.Bind("Pellin", Installs(MM_FVB_PROTOCOL_GUID));
    Binding.Bind("Ferrow", Installs(FtwProtocol));
    // The variable service's stand-in registers the handler a request will reach.
    Binding.Bind("Ostrel", [](EFI_HANDLE, EFI_MM_SYSTEM_TABLE *Mmst) {
      EFI_HANDLE Handle = nullptr;
      return Mmst->MmiHandlerRegister(ReplyHandler, &RequestGuid, &Handle);
    });
  }

  void TearDown() override {
    Partition.reset();
    ResetCpuDriverState();
  }

  static INT32 ReportOf(const SupervisorCallWords &Call) {
    EXPECT_EQ(Call[0], FFA_MSG_SEND_DIRECT_RESP);
    EXPECT_EQ(Call[3], EVENT_COMPLETE_ID);
    return static_cast<INT32>(Call[4]);
  }

  INT32 Boot(UINT32 BootInfo) {
    Partition.emplace([BootInfo] { Halvard::PartitionEntry(BootInfo); });
    EXPECT_EQ(Partition->NextCall()[0], FFA_VERSION);
    Partition->AnswerAutomatically(
        [this](const SupervisorCallWords &Words) { return Spm.Answer(Words); });
    Partition->Reply({FFA_VERSION_1_0, 0, 0, 0});
    return ReportOf(Partition->NextCall());
  }

  PartitionMemory Memory{AssembledVolume()};
  TestImageBinding Binding;
  PermissionService Spm;
  std::optional<PartitionThread> Partition;
};

TEST_F(BootInProcessTest, TheAssembledVolumeBootsAndServesARequest) {
  ASSERT_EQ(Boot(Memory.Publish()), 0);
  EXPECT_TRUE(Binding.Refusals().empty()) << ::testing::PrintToString(Binding.Refusals());
  EXPECT_EQ(Binding.Checked(), (std::vector<std::string>{"Halvard"}));
  // Volume order is Halvard, Quillon, Ostrel, Ferrow, Pellin: the order is
  // the expressions' alone.
  EXPECT_EQ(Binding.Started(), (std::vector<std::string>{"Quillon", "Pellin", "Ferrow", "Ostrel"}));
  ASSERT_NE(Halvard::CpuEntrySlot, 0u);

  // A communicate buffer in the normal-world buffer, as the manager delivers it.
  uint8_t *Request = Memory.NsBuffer() + 0x200;
  const UINT32 Length = 16;
  std::memcpy(Request, &RequestGuid, sizeof(RequestGuid));
  std::memcpy(Request + 16, &Length, sizeof(Length));
  for (UINT32 Index = 0; Index < Length; Index++) {
    Request[20 + Index] = static_cast<uint8_t>(0x40 + Index);
  }
  Partition->Reply(DirectRequestReply(static_cast<UINT32>(Memory.Info.NsBufferBase) + 0x200));
  EXPECT_EQ(ReportOf(Partition->NextCall()), 0);

  EXPECT_EQ(View.Calls, 1);
  EXPECT_EQ(View.Size, Length);
  EXPECT_EQ(View.Payload[0], 0x40);
  EXPECT_EQ(View.Payload[15], 0x4F);
  EXPECT_EQ(std::memcmp(Request + 20, "booted", 6), 0);
  UINT32 Replied = 0;
  std::memcpy(&Replied, Request + 16, sizeof(Replied));
  EXPECT_EQ(Replied, 6u);
}

} // namespace
