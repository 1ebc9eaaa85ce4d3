// partition: the secure partition in a process of its own. Only the platform
// starts it: it hands over the socket on descriptor 3 and, in its first
// message, the memory map and the memfds of partition memory and of the
// normal-world buffer. The program maps both at their fixed addresses, applies
// the initial page protections and enters the core, which never returns, on
// the partition's own stack.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "HexText.h"
#include "PartitionBootInfo.h"

// AddressSanitizer, as GCC and clang each say it is on.
#if defined(__SANITIZE_ADDRESS__)
#define PARTITION_PROGRAM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PARTITION_PROGRAM_ASAN 1
#endif
#endif
#if defined(PARTITION_PROGRAM_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

#include "core/entry/PartitionEntry.h"
#include "platform/PartitionProtocol.h"
#include "platform/partition/PartitionChannel.h"

namespace {

using namespace Platform::Protocol;
using PartitionProgram::Channel;
using PartitionProgram::FailStart;

constexpr int EXIT_USAGE = 2;

int RefuseByHand(const char *Why) {
  std::fprintf(stderr,
               "partition: this is the secure partition; only the platform starts it "
               "(run `platform boot` or `platform send`), not a person: %s\n",
               Why);
  return EXIT_USAGE;
}

bool IsPacketSocket(int Fd) {
  int Type = 0;
  socklen_t Length = sizeof(Type);
  return getsockopt(Fd, SOL_SOCKET, SO_TYPE, &Type, &Length) == 0 && Type == SOCK_SEQPACKET;
}

// The Hello message and the two memfds that come with it.
void TakeHello(Hello *Message, int *MemoryFd, int *NsBufferFd) {
  switch (ReceiveHello(Channel.Socket, Message, MemoryFd, NsBufferFd)) {
  case HelloReceipt::Received:
    return;
  case HelloReceipt::SocketClosed:
    _exit(0); // the platform went away before it started us
  case HelloReceipt::Malformed:
    FailStart("the platform's first message is not a well-formed hello");
  }
}

void MapAt(uint32_t Address, uint32_t Size, int Fd, const char *What) {
  void *Wanted = reinterpret_cast<void *>(static_cast<uintptr_t>(Address));
  void *Got = mmap(Wanted, Size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, Fd, 0);
  if (Got == MAP_FAILED || Got != Wanted) {
    const int Error = Got == MAP_FAILED ? errno : EEXIST;
    if (Got != MAP_FAILED)
      munmap(Got, Size); // an old kernel took the address as a hint
    FailStart("cannot map " + std::string(What) + " at " + HostText::Hex32(Address) + " (+" +
              HostText::Hex(Size) + ") in the partition: " + std::strerror(Error));
  }
  close(Fd);
}

// The boot information's address, for the partition's context.
uint32_t EnteredBootInfo = 0;

// In a sanitizer build, AddressSanitizer learns which stack the code runs on
// before and after the switch; nothing to do otherwise.
void StartStackSwitch([[maybe_unused]] const void *Bottom, [[maybe_unused]] size_t Size) {
#if defined(PARTITION_PROGRAM_ASAN)
  void *Left = nullptr;
  __sanitizer_start_switch_fiber(&Left, Bottom, Size);
#endif
}

void FinishStackSwitch() {
#if defined(PARTITION_PROGRAM_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

// The partition runs on the stack region its boot information names, as on
// the target, not on this program's own stack: a buffer on its stack then
// lies in partition memory, where the secure OS takes it from. It runs on the
// program's one thread, so that a signal to the process (a stop, a kill)
// reaches the thread that runs it. The page below the region, when no other
// region uses it, becomes a guard page: running off the stack faults instead
// of overwriting what lies there.
[[noreturn]] void EnterOnPartitionStack(uint32_t BootInfoAddress) {
  PARTITION_BOOT_INFO Info{};
  if (!PartitionProgram::InPartitionMemory(BootInfoAddress, PARTITION_BOOT_INFO_SIZE))
    FailStart("the boot information lies outside partition memory");
  std::memcpy(&Info, reinterpret_cast<const void *>(static_cast<uintptr_t>(BootInfoAddress)),
              PARTITION_BOOT_INFO_SIZE);
  const uint64_t Base = Info.StackBase;
  const uint64_t Size = Info.PerCpuStackSize;
  const uint64_t Page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (Base % Page != 0 || Size % Page != 0 || Size < static_cast<uint64_t>(MINSIGSTKSZ) ||
      !PartitionProgram::InPartitionMemory(Base, Size))
    FailStart("the boot information names no usable stack (" + HostText::Hex(Base) + " +" +
              HostText::Hex(Size) + ")");
  const auto Overlaps = [&](uint64_t Start, uint64_t Length) {
    return Start < Base && Base - Page < Start + Length;
  };
  if (Base >= Page && PartitionProgram::InPartitionMemory(Base - Page, Page) &&
      !Overlaps(BootInfoAddress, Page) &&
      !Overlaps(Info.SharedBufferBase, Info.PerCpuSharedBufferSize * Info.CpuCount) &&
      !Overlaps(Info.FvBase, Info.FvSize) && !Overlaps(Info.HeapBase, Info.HeapSize) &&
      mprotect(reinterpret_cast<void *>(static_cast<uintptr_t>(Base - Page)), Page, PROT_NONE) != 0)
    FailStart(std::string("cannot make the stack's guard page: ") + std::strerror(errno));

  static ucontext_t Partition;
  if (getcontext(&Partition) != 0)
    FailStart(std::string("cannot prepare the partition's stack: ") + std::strerror(errno));
  Partition.uc_stack.ss_sp = reinterpret_cast<void *>(static_cast<uintptr_t>(Base));
  Partition.uc_stack.ss_size = static_cast<size_t>(Size);
  Partition.uc_link = nullptr;
  EnteredBootInfo = BootInfoAddress;
  makecontext(
      &Partition,
      [] {
        FinishStackSwitch();
        Halvard::PartitionEntry(EnteredBootInfo);
      },
      0);
  // Never back to this stack: the partition does not return.
  StartStackSwitch(Partition.uc_stack.ss_sp, Partition.uc_stack.ss_size);
  setcontext(&Partition);
  FailStart(std::string("cannot switch to the partition's stack: ") + std::strerror(errno));
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3 || std::string_view(argv[1]) != SOCKET_OPTION ||
      std::string_view(argv[2]) != std::to_string(PARTITION_SOCKET_FD))
    return RefuseByHand("it was not given the platform's socket");
  if (!IsPacketSocket(PARTITION_SOCKET_FD))
    return RefuseByHand("descriptor 3 is not the platform's socket");
  Channel.Socket = PARTITION_SOCKET_FD;
  // A partition outliving its platform would have nobody to serve it. The
  // signal follows the thread that started the process, so a platform starts
  // partitions from a thread that lives as long as it does.
  prctl(PR_SET_PDEATHSIG, SIGKILL);

  Hello Message{};
  int MemoryFd = -1;
  int NsBufferFd = -1;
  TakeHello(&Message, &MemoryFd, &NsBufferFd);
  if (Message.ProtectionCount > std::size(Message.Initial))
    FailStart("the hello names too many initial protections");
  Channel.MemoryBase = Message.MemoryBase;
  Channel.MemorySize = Message.MemorySize;
  MapAt(Message.MemoryBase, Message.MemorySize, MemoryFd, "partition memory");
  MapAt(Message.NsBufferBase, Message.NsBufferSize, NsBufferFd, "the normal-world buffer");
  for (uint32_t I = 0; I < Message.ProtectionCount; ++I) {
    const Protection &Initial = Message.Initial[I];
    if (!PartitionProgram::InPartitionMemory(Initial.Address, Initial.Length) ||
        mprotect(reinterpret_cast<void *>(static_cast<uintptr_t>(Initial.Address)), Initial.Length,
                 ProtectionOf(Initial.Mode)) != 0)
      FailStart("cannot apply the initial page protections");
  }

  EnterOnPartitionStack(Message.BootInfoAddress);
}
