// The partition process: started from the partition program with its end of a
// socket pair on descriptor 3, given its memory in the first message, and
// then served message by message. Ending it (SIGKILL) and reaping it is
// always safe; the destructor does both, so no partition outlives its owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/PartitionProtocol.h"

namespace Platform {

class PartitionProcess {
public:
  // Throws Host::Error when the program cannot be started or given its memory.
  PartitionProcess(const std::string &Program, const Protocol::Hello &Hello, int MemoryFd,
                   int NsBufferFd);
  ~PartitionProcess();
  PartitionProcess(const PartitionProcess &) = delete;
  PartitionProcess &operator=(const PartitionProcess &) = delete;

  pid_t Pid() const { return Child; }

  struct Incoming {
    bool IsCall = false;
    Protocol::Call Call{};
    Protocol::Notice Notice{};
  };
  enum class Wait { Message, Closed, TimedOut, Malformed };
  // The next message, or Closed when the partition's end of the socket is
  // gone (it died), TimedOut when nothing came within Timeout, or Malformed
  // when what came is no message of the protocol.
  Wait Receive(std::chrono::milliseconds Timeout, Incoming *Out);

  // Gone when the partition is gone; NotReading when it no longer reads its
  // replies (the reply is not queued: the call never blocks).
  enum class Delivery { Sent, Gone, NotReading };
  Delivery Send(const Protocol::Reply &Reply);

  struct Ending {
    int Signal = 0;     // the signal that ended it, or 0
    int ExitStatus = 0; // its exit status when no signal ended it
    std::string Text;   // "was killed by signal 11 (SIGSEGV, Segmentation fault)"
  };
  // Kills the process unless it has ended already, reaps it and says how it
  // ended. Later calls return the same.
  Ending End();

private:
  pid_t Child = -1;
  int Socket = -1;
  bool Reaped = false;
  Ending Ended;
};

} // namespace Platform
