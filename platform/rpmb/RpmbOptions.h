// The command-line options of the platform that choose the RPMB store and
// its faults, and the settings they make. The front hands each word it does
// not know itself to ParseRpmbOption.
//
//   --store FILE              the store file (default ./partition-store.bin)
//   --rpmb-stats              at exit, one line on stderr with the request counts
//   --rpmb-log                one line on stderr per RPMB request
//   --cut-after-writes N      the power goes at write N+1, after N answered writes
//   --torn-frames K           ...and the first K 256-byte frames of that write land
//   --refuse-write N=STATUS   answer write N with STATUS (non-zero), apply nothing;
//                             may be given for several writes
//
// Each option also takes its value after '=' (--store=FILE).
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/rpmb/RpmbService.h"

namespace Platform {

inline constexpr std::string_view RPMB_DEFAULT_STORE_PATH = "partition-store.bin";

struct RpmbRunOptions {
  std::filesystem::path StorePath{RPMB_DEFAULT_STORE_PATH};
  bool PrintStatistics = false;
  bool LogRequests = false;
  RpmbFaultPlan Faults;
};

// Takes the option at Arguments[Index] (and its value, when that is the next
// word) into Options. Returns the number of words taken, 0 when the word is
// not an RPMB option. A malformed value throws Host::UsageError with a
// message naming the option.
size_t ParseRpmbOption(std::span<const std::string_view> Arguments, size_t Index,
                       RpmbRunOptions &Options);

// Checks what only the whole command line shows (--torn-frames without
// --cut-after-writes). Throws Host::UsageError.
void CheckRpmbOptions(const RpmbRunOptions &Options);

} // namespace Platform
