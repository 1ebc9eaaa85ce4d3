// The partition program's side of the socket to the platform: the one path by
// which the partition reaches anything outside its own memory. The
// supervisor-call trap and the image binding use it; nothing in the partition
// images knows it exists.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/PartitionProtocol.h"

namespace PartitionProgram {

// Set once by main, before the partition is entered.
struct ChannelState {
  int Socket = -1;
  uint32_t MemoryBase = 0;
  uint32_t MemorySize = 0;
};
extern ChannelState Channel;

// True when [Address, Address + Length) lies inside partition memory.
bool InPartitionMemory(uint64_t Address, uint64_t Length);

// One supervisor call: sends the words, waits for the reply, applies the
// protection the platform sends with it, and returns the four words. When the
// platform is gone there is nobody left to serve the partition, and the
// process ends quietly.
void ExchangeCall(const uint32_t Request[8], uint32_t Reply[4]);

void SendNotice(Platform::Protocol::NoticeKind What, uint32_t EntryPoint, uint32_t Status,
                std::string_view Name, std::string_view Text);

// Tells the platform why the program cannot go on, then ends the process.
[[noreturn]] void FailStart(std::string_view Text);

} // namespace PartitionProgram
