// The supervisor call instruction of the partition program: the eight words
// go to the platform, which plays the partition manager, and the call blocks
// until it resumes the partition with four words.
#include "SupervisorCallTrap.h"

#include "platform/partition/PartitionChannel.h"

extern "C" void SupervisorCallTrap(const UINT32 Request[8], UINT32 Reply[4]) {
  PartitionProgram::ExchangeCall(Request, Reply);
}
