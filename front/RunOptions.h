// The options every run of the partition on this host takes, whichever
// program boots it (the platform front, varctl), with one meaning for both:
// the volume, the RPMB store with its statistics and faults, the trace,
// physical presence and the time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rpmb/RpmbOptions.h"

namespace Front {

struct RunOptions {
  std::optional<std::string> Volume;
  Platform::RpmbRunOptions Rpmb; // the RPMB store file, statistics and faults
  bool Trace = false;
  std::optional<std::string> TraceFile;
  bool UserPresent = false;
  // --timeout; without it the platform's own bound (PlatformOptions::ReplyTimeout).
  std::optional<std::chrono::milliseconds> Timeout;
};

// When Words[*Index] names a run option, applies it (its value is the next
// word) and moves *Index past what it took; FALSE for any other word. Throws
// Host::UsageError for a missing or malformed value.
bool TakeRunOption(const std::vector<std::string_view> &Words, size_t *Index, RunOptions &Options);

// TRUE when Word is the name of a run option.
bool IsRunOption(std::string_view Word);

// The checks that need the whole command line. Throws Host::UsageError.
void CheckRunOptions(const RunOptions &Options);

// The run options as lines of a usage text.
std::string RunOptionsUsage();

} // namespace Front
