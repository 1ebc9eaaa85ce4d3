/*
 * Carries fixed-size packets between the partition program and the platform over one socket. A
 * supervisor call is one Call packet out and one Reply packet in, handled on the caller's thread;
 * a notice goes out and no answer is awaited. All of it works on the global Channel, so its socket
 * must be set before a call and its memory range before a protection is applied.
 */
#include "platform/partition/PartitionChannel.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "HexText.h"

namespace PartitionProgram {

using namespace Platform::Protocol;

ChannelState Channel;

namespace {

// Exit status when the platform asked for something the program cannot do.
constexpr int EXIT_CHANNEL_BROKEN = 70;

[[noreturn]] void PlatformGone() {
  _exit(0);
}

// MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE, so the process leaves through
// PlatformGone with status 0. Packets are not split on this socket, so only an interrupted send is
// repeated.
void SendPacket(const void *Packet, size_t Size) {
  for (;;) {
    ssize_t Sent = send(Channel.Socket, Packet, Size, MSG_NOSIGNAL);
    if (Sent == static_cast<ssize_t>(Size))
      return;
    if (Sent < 0 && errno == EINTR)
      continue;
    PlatformGone();
  }
}

// Cuts the text to Room - 1 bytes to keep space for the final zero; Room must be at least 1, or
// the subtraction wraps.
void CopyText(char *To, size_t Room, std::string_view From) {
  const size_t Length = std::min(From.size(), Room - 1);
  std::memcpy(To, From.data(), Length);
  To[Length] = '\0';
}

void Apply(const Protection &Change) {
  if (Change.Mode == Access::Unchanged || Change.Length == 0)
    return;
  const int Prot = ProtectionOf(Change.Mode);
  if (!InPartitionMemory(Change.Address, Change.Length) ||
      mprotect(reinterpret_cast<void *>(static_cast<uintptr_t>(Change.Address)), Change.Length,
               Prot) != 0) {
    SendNotice(NoticeKind::StartFailed, 0, 0, "",
               "cannot protect " + HostText::Hex32(Change.Address) + " (+" +
                   HostText::Hex(Change.Length) + "): " + std::strerror(errno));
    _exit(EXIT_CHANNEL_BROKEN);
  }
}

} // namespace

bool InPartitionMemory(uint64_t Address, uint64_t Length) {
  const uint64_t End = uint64_t{Channel.MemoryBase} + Channel.MemorySize;
  // Comparing with End - Address avoids a sum that could wrap, and Address <= End keeps that
  // difference from going below zero. An empty range exactly at End passes.
  return Address >= Channel.MemoryBase && Address <= End && Length <= End - Address;
}

void ExchangeCall(const uint32_t Request[8], uint32_t Reply[4]) {
  Call Out{Kind::Call, {}};
  std::memcpy(Out.Words, Request, sizeof(Out.Words));
  SendPacket(&Out, sizeof(Out));

  Platform::Protocol::Reply In{};
  SpinForMessage(Channel.Socket);
  for (;;) {
    ssize_t Got = recv(Channel.Socket, &In, sizeof(In), 0);
    if (Got < 0 && errno == EINTR)
      continue;
    // A closed socket, an error, a short packet or another kind ends the process, so the caller
    // never sees words that are not a reply.
    if (Got != static_cast<ssize_t>(sizeof(In)) || In.Type != Kind::Reply)
      PlatformGone();
    break;
  }
  // Must come before the return: the partition may touch the pages as soon as it resumes.
  Apply(In.Apply);
  std::memcpy(Reply, In.Words, sizeof(In.Words));
}

void SendNotice(NoticeKind What, uint32_t EntryPoint, uint32_t Status, std::string_view Name,
                std::string_view Text) {
  Notice Out{};
  Out.Type = Kind::Notice;
  Out.What = What;
  Out.EntryPoint = EntryPoint;
  Out.Status = Status;
  CopyText(Out.Name, sizeof(Out.Name), Name);
  CopyText(Out.Text, sizeof(Out.Text), Text);
  SendPacket(&Out, sizeof(Out));
}

void FailStart(std::string_view Text) {
  // The platform reports what it is told; without one, the person who ran
  // the program is told directly.
  if (Channel.Socket >= 0)
    SendNotice(NoticeKind::StartFailed, 0, 0, "", Text);
  else
    std::fprintf(stderr, "partition: %.*s\n", static_cast<int>(Text.size()), Text.data());
  _exit(EXIT_CHANNEL_BROKEN);
}

} // namespace PartitionProgram
