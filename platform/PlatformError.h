// The errors the platform reports. Every message is meant for the person at
// the terminal: it says what happened and, where it can, what to do.
#pragma once

#include <stdexcept>
#include <string>

namespace Platform {

// A platform that cannot do what it was asked (memory taken, volume missing,
// a request while the partition is not running).
class PlatformError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The partition process is gone or no longer usable; Reboot() starts a fresh one.
class PartitionFailure : public PlatformError {
public:
  enum class Reason {
    Died,       // it exited or was killed (Signal says by what, 0 for an exit)
    TimedOut,   // it stopped answering; the platform killed it
    PowerCut,   // a service cut the power (a reset); the platform killed it
    StartFailed // the program could not set itself up
  };
  PartitionFailure(Reason Because, int EndingSignal, const std::string &Message)
      : PlatformError(Message), Why(Because), Signal(EndingSignal) {}
  Reason Why;
  int Signal;
};

} // namespace Platform
