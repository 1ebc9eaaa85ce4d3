// The exit statuses of the programs that boot the partition on this host
// (the platform front, varctl): one meaning for each, whichever program ends
// with it, as scripts and tests read them.
#pragma once

namespace Front {

inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_STATUS = 1;    // a UEFI status or report code other than success
inline constexpr int EXIT_USAGE = 2;     // a command line that cannot be run
inline constexpr int EXIT_FAILED = 3;    // the platform or the partition failed
inline constexpr int EXIT_POWER_CUT = 4; // the run cut the power, as it asked

} // namespace Front
