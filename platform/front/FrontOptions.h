// The platform front's command line: a command and the options that go with
// it. Options are rows of one table, so a new service adds its options there
// and reads them in RegisterServices.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "EfiGuid.h"
#include "platform/rpmb/RpmbOptions.h"

namespace PlatformFront {

struct FrontOptions {
  std::string Command; // "boot" or "send"
  std::optional<std::string> Volume;
  Platform::RpmbRunOptions Rpmb; // the RPMB store file, statistics and faults
  bool Trace = false;
  std::optional<std::string> TraceFile;
  bool UserPresent = false;
  std::chrono::milliseconds Timeout{10000};
  std::optional<EFI_GUID> Guid;
  std::optional<std::vector<uint8_t>> Payload; // from --hex or --file
};

// Thrown for a command line that cannot be run; the message says why.
struct UsageError {
  std::string Message;
};

FrontOptions ParseOptions(int Argc, char **Argv);

std::string Usage();

} // namespace PlatformFront
