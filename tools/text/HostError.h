// The one error type of the host programs and libraries (the platform, the
// client, varctl, the tools). Its message is written for the person at the
// terminal: what failed and, where it helps, what to do. The few failures a
// caller must tell apart carry what tells them apart in a type derived from
// it (a command line that cannot be run below; a partition that failed and a
// communicate request that went wrong beside their code).
#pragma once

#include <stdexcept>
#include <string>

namespace Host {

class Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A command line (or a session line) that cannot be run: the programs answer
// it with their usage exit status and where to find help.
class UsageError : public Error {
public:
  using Error::Error;
};

} // namespace Host
