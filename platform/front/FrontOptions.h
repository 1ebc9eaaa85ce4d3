// The platform front's command line: its command (boot or send), the run
// options every program that boots the partition takes, and send's own
// options (the request's header GUID and payload).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "EfiGuid.h"
#include "front/RunOptions.h"

namespace PlatformFront {

struct FrontOptions {
  std::string Command; // "boot" or "send"
  Front::RunOptions Run;
  std::optional<EFI_GUID> Guid;
  std::optional<std::vector<uint8_t>> Payload; // from --hex or --file
};

// Throws Host::UsageError for a command line that cannot be run.
FrontOptions ParseOptions(int Argc, char **Argv);

std::string Usage();

} // namespace PlatformFront
