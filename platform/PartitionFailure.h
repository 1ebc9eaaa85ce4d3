// The one failure of the platform that its callers tell apart from the rest
// (Host::Error): the partition process is gone or no longer usable.
#pragma once

#include <string>

#include "HostError.h"

namespace Platform {

// The partition process is gone or no longer usable; Reboot() starts a fresh one.
class PartitionFailure : public Host::Error {
public:
  enum class Reason {
    Died,       // it exited or was killed (Signal says by what, 0 for an exit)
    TimedOut,   // it stopped answering; the platform killed it
    PowerCut,   // a service cut the power (a reset); the platform killed it
    StartFailed // the program could not set itself up
  };
  PartitionFailure(Reason Because, int EndingSignal, const std::string &Message)
      : Host::Error(Message), Why(Because), Signal(EndingSignal) {}
  Reason Why;
  int Signal;
};

} // namespace Platform
