// The one error the volume tools throw: a malformed description, a volume
// that does not parse, or a layout that cannot be built. The message says
// what and where, for the person at the terminal.
#pragma once

#include <stdexcept>
#include <string>

namespace VolumeTools {

class VolumeError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

} // namespace VolumeTools
