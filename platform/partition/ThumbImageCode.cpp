// 32-bit Arm: an image's own Thumb code runs on this program's CPU. The
// image reaches the partition manager as on the target, with an SMC carrying
// w0..w7 in r0..r7; here, without the secure monitor, that instruction is
// undefined, and the handler below plays the monitor's part: it sends the
// eight words to the platform, puts the four reply words in r0..r3 and
// resumes the image after the instruction.
#include <signal.h>
#include <ucontext.h>

#include <cstring>

#include "platform/partition/ImageCode.h"
#include "platform/partition/PartitionChannel.h"

namespace PartitionProgram {

namespace {

// SMC #0, Thumb-2 encoding T1, as the images' supervisor-call trap issues it.
constexpr uint16_t SMC_FIRST = 0xF7F0;
constexpr uint16_t SMC_SECOND = 0x8000;
constexpr uint32_t SMC_LENGTH = 4;
constexpr unsigned long CPSR_THUMB = 1u << 5;

bool IsImageSmc(const mcontext_t &Registers) {
  if ((Registers.arm_cpsr & CPSR_THUMB) == 0 || !InPartitionMemory(Registers.arm_pc, SMC_LENGTH))
    return false;
  uint16_t Halves[2];
  std::memcpy(Halves, reinterpret_cast<const void *>(Registers.arm_pc), sizeof(Halves));
  return Halves[0] == SMC_FIRST && Halves[1] == SMC_SECOND;
}

void OnUndefinedInstruction(int, siginfo_t *, void *Context) {
  mcontext_t &Registers = static_cast<ucontext_t *>(Context)->uc_mcontext;
  if (!IsImageSmc(Registers)) {
    // Not an image's supervisor call: the instruction runs again and ends
    // the program as it would have without this handler.
    signal(SIGILL, SIG_DFL);
    return;
  }
  const uint32_t Request[8] = {
      static_cast<uint32_t>(Registers.arm_r0), static_cast<uint32_t>(Registers.arm_r1),
      static_cast<uint32_t>(Registers.arm_r2), static_cast<uint32_t>(Registers.arm_r3),
      static_cast<uint32_t>(Registers.arm_r4), static_cast<uint32_t>(Registers.arm_r5),
      static_cast<uint32_t>(Registers.arm_r6), static_cast<uint32_t>(Registers.arm_r7)};
  uint32_t Reply[4] = {};
  ExchangeCall(Request, Reply);
  Registers.arm_r0 = Reply[0];
  Registers.arm_r1 = Reply[1];
  Registers.arm_r2 = Reply[2];
  Registers.arm_r3 = Reply[3];
  Registers.arm_pc += SMC_LENGTH;
}

void ServeImageSupervisorCalls() {
  static bool Installed = false;
  if (Installed)
    return;
  struct sigaction Action = {};
  Action.sa_sigaction = OnUndefinedInstruction;
  Action.sa_flags = SA_SIGINFO;
  sigemptyset(&Action.sa_mask);
  if (sigaction(SIGILL, &Action, nullptr) != 0)
    FailStart("cannot trap the images' supervisor calls");
  Installed = true;
}

} // namespace

bool RunsImageCode() {
  return true;
}

MM_IMAGE_ENTRY_POINT ImageCodeEntry(EFI_PHYSICAL_ADDRESS EntryPoint) {
  ServeImageSupervisorCalls();
  return reinterpret_cast<MM_IMAGE_ENTRY_POINT>(static_cast<uintptr_t>(EntryPoint));
}

} // namespace PartitionProgram
