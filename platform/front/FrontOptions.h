// The command lines of the programs that boot the partition on this host
// (the platform front and varctl): one table of the options every such run
// takes, with one meaning for both, and the platform front's own command
// and options beside it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "EfiGuid.h"
#include "HostError.h"
#include "platform/rpmb/RpmbOptions.h"

namespace PlatformFront {

// What one run of the platform is given: the volume, the RPMB store with its
// statistics and faults, the trace, physical presence and the time limit.
struct RunOptions {
  std::optional<std::string> Volume;
  Platform::RpmbRunOptions Rpmb; // the RPMB store file, statistics and faults
  bool Trace = false;
  std::optional<std::string> TraceFile;
  bool UserPresent = false;
  std::chrono::milliseconds Timeout{10000};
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

// The value of an option at Words[*Index], moving *Index onto it: absent or
// starting with "--" ("--trace-file --trace" forgot the file) throws.
std::string_view OptionValue(const std::vector<std::string_view> &Words, size_t *Index,
                             std::string_view Wanted);

// The bytes of an option's hex value (--hex). Throws Host::UsageError (its
// message begins with "--hex: ").
std::vector<uint8_t> HexOption(std::string_view Value);

// The bytes of the file at Path, when a request at the start of the
// normal-world buffer can carry them; a larger file is refused before it is
// read. Throws Host::UsageError (its message begins with "--file: ").
std::vector<uint8_t> ReadPayloadFile(const std::string &Path);

// The platform front's command line.
struct FrontOptions {
  std::string Command; // "boot" or "send"
  RunOptions Run;
  std::optional<EFI_GUID> Guid;
  std::optional<std::vector<uint8_t>> Payload; // from --hex or --file
};

FrontOptions ParseOptions(int Argc, char **Argv);

std::string Usage();

} // namespace PlatformFront
