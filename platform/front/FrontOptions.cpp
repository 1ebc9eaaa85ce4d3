#include "platform/front/FrontOptions.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <span>

#include "GuidText.h"
#include "HexText.h"
#include "HostError.h"
#include "client/MmCommunicateClient.h"
#include "platform/BoundedFile.h"
#include "platform/PartitionLayout.h"

namespace PlatformFront {

using Host::UsageError;

namespace {

void SetPayload(FrontOptions &O, std::vector<uint8_t> Payload) {
  if (O.Payload)
    throw UsageError{"send takes one payload: --hex PAYLOAD or --file FILE"};
  O.Payload = std::move(Payload);
}

// One option: its name, the word its value is shown as (empty for a flag),
// its help and what it does.
template <typename OPTIONS>
struct OptionRow {
  std::string_view Name;
  std::string_view Value;
  std::string_view Help;
  std::function<void(OPTIONS &, std::string_view)> Apply;
};

// The RPMB service's own parser reads the option and its value.
std::function<void(RunOptions &, std::string_view)> RpmbOption(std::string_view Name,
                                                               bool Valued = true) {
  return [Name, Valued](RunOptions &O, std::string_view V) {
    const std::string_view Words[] = {Name, V};
    Platform::ParseRpmbOption(std::span<const std::string_view>(Words, Valued ? 2 : 1), 0, O.Rpmb);
  };
}

const std::vector<OptionRow<RunOptions>> &RunRows() {
  static const std::vector<OptionRow<RunOptions>> Table = {
      {"--volume", "FILE", "the firmware volume (default: partition.fv beside bin/)",
       [](RunOptions &O, std::string_view V) { O.Volume = std::string(V); }},
      {"--store", "FILE",
       "the RPMB store file (default ./partition-store.bin, made blank when missing)",
       RpmbOption("--store")},
      {"--rpmb-stats", "", "at exit, the RPMB request counts on stderr",
       RpmbOption("--rpmb-stats", false)},
      {"--rpmb-log", "", "log every RPMB request to stderr", RpmbOption("--rpmb-log", false)},
      {"--cut-after-writes", "N", "cut the power at RPMB write N+1",
       RpmbOption("--cut-after-writes")},
      {"--torn-frames", "K", "with the cut: the first K 256-byte frames of that write land",
       RpmbOption("--torn-frames")},
      {"--refuse-write", "N=STATUS",
       "answer RPMB write N (from 1) with STATUS and apply nothing (repeatable)",
       RpmbOption("--refuse-write")},
      {"--trace", "", "log every FF-A message to stderr",
       [](RunOptions &O, std::string_view) { O.Trace = true; }},
      {"--trace-file", "FILE", "log every FF-A message to FILE",
       [](RunOptions &O, std::string_view V) {
         O.Trace = true;
         O.TraceFile = std::string(V);
       }},
      {"--user-present", "", "answer physical-presence queries with 'present'",
       [](RunOptions &O, std::string_view) { O.UserPresent = true; }},
      {"--timeout", "MS",
       "how long start-up or one request may take before the partition counts as hung",
       [](RunOptions &O, std::string_view V) {
         unsigned Value = 0;
         auto [End, Error] = std::from_chars(V.data(), V.data() + V.size(), Value);
         if (Error != std::errc() || End != V.data() + V.size() || Value == 0)
           throw UsageError{"--timeout needs a number of milliseconds above 0"};
         O.Timeout = std::chrono::milliseconds(Value);
       }},
  };
  return Table;
}

// The front's own options, all of them for send.
const std::vector<OptionRow<FrontOptions>> &SendRows() {
  static const std::vector<OptionRow<FrontOptions>> Table = {
      {"--guid", "GUID", "the header GUID of the request",
       [](FrontOptions &O, std::string_view V) {
         O.Guid = HostText::TryParseGuid(V);
         if (!O.Guid)
           throw UsageError{"--guid: '" + std::string(V) + "' is not a GUID"};
       }},
      {"--hex", "PAYLOAD", "the request payload in hex (may be empty)",
       [](FrontOptions &O, std::string_view V) { SetPayload(O, HexOption(V)); }},
      {"--file", "FILE",
       "the request payload: the bytes of FILE, at most what the normal-world buffer holds",
       [](FrontOptions &O, std::string_view V) { SetPayload(O, ReadPayloadFile(std::string(V))); }},
  };
  return Table;
}

// Finds Words[*Index] in Rows and applies it; FALSE when it is not there.
template <typename OPTIONS>
bool TakeOption(const std::vector<OptionRow<OPTIONS>> &Rows,
                const std::vector<std::string_view> &Words, size_t *Index, OPTIONS &Options) {
  for (const OptionRow<OPTIONS> &Row : Rows) {
    if (Row.Name != Words[*Index])
      continue;
    std::string_view Value;
    if (!Row.Value.empty())
      Value = OptionValue(Words, Index, Row.Value);
    Row.Apply(Options, Value);
    ++*Index;
    return true;
  }
  return false;
}

template <typename OPTIONS>
std::string UsageLines(const std::vector<OptionRow<OPTIONS>> &Rows, std::string_view Suffix) {
  std::string Text;
  for (const OptionRow<OPTIONS> &Row : Rows) {
    std::string Left = "  " + std::string(Row.Name);
    if (!Row.Value.empty())
      Left += " " + std::string(Row.Value);
    Left.resize(std::max<size_t>(Left.size() + 1, 22), ' ');
    Text += Left + std::string(Row.Help) + std::string(Suffix) + "\n";
  }
  return Text;
}

} // namespace

std::vector<uint8_t> ReadPayloadFile(const std::string &Path) {
  const uint32_t Limit =
      MmClient::MmCommunicateClient::MaxPayloadFor(Platform::DEFAULT_LAYOUT.NsBuffer.Size, 0);
  Platform::BoundedFile File;
  try {
    File = Platform::ReadFileAtMost(Path, Limit, "the payload file");
  } catch (const Host::Error &Error) {
    throw UsageError{"--file: " + std::string(Error.what())};
  }
  if (!File.Bytes)
    throw UsageError{"--file: " + Path + " is " +
                     (File.Size ? std::to_string(*File.Size) + " bytes" : "longer than that") +
                     "; a request carries at most " + std::to_string(Limit) + " bytes of payload"};
  return std::move(*File.Bytes);
}

std::vector<uint8_t> HexOption(std::string_view Value) {
  try {
    return HostText::BytesOfHex(Value);
  } catch (const Host::Error &Error) {
    throw UsageError{std::string("--hex: ") + Error.what()};
  }
}

std::string_view OptionValue(const std::vector<std::string_view> &Words, size_t *Index,
                             std::string_view Wanted) {
  const std::string_view Option = Words[*Index];
  if (*Index + 1 >= Words.size() || Words[*Index + 1].starts_with("--"))
    throw UsageError{std::string(Option) + " needs " + std::string(Wanted)};
  return Words[++*Index];
}

bool TakeRunOption(const std::vector<std::string_view> &Words, size_t *Index, RunOptions &Options) {
  return TakeOption(RunRows(), Words, Index, Options);
}

bool IsRunOption(std::string_view Word) {
  return std::any_of(RunRows().begin(), RunRows().end(),
                     [&](const auto &Row) { return Row.Name == Word; });
}

void CheckRunOptions(const RunOptions &Options) {
  Platform::CheckRpmbOptions(Options.Rpmb);
}

std::string RunOptionsUsage() {
  return UsageLines(RunRows(), "");
}

std::string Usage() {
  return "usage: platform boot [options]\n"
         "       platform send --guid GUID --hex PAYLOAD [options]\n"
         "       platform send --guid GUID --file FILE [options]\n"
         "options:\n" +
         RunOptionsUsage() + UsageLines(SendRows(), " (send)");
}

FrontOptions ParseOptions(int Argc, char **Argv) {
  if (Argc < 2)
    throw UsageError{"no command given"};
  FrontOptions Options;
  Options.Command = Argv[1];
  if (Options.Command != "boot" && Options.Command != "send")
    throw UsageError{"unknown command '" + Options.Command + "'"};
  const std::vector<std::string_view> Words(Argv + 2, Argv + Argc);
  for (size_t I = 0; I < Words.size();) {
    if (TakeRunOption(Words, &I, Options.Run))
      continue;
    const bool Sends = std::any_of(SendRows().begin(), SendRows().end(),
                                   [&](const auto &Row) { return Row.Name == Words[I]; });
    if (!Sends)
      throw UsageError{"unknown option '" + std::string(Words[I]) + "'"};
    if (Options.Command != "send")
      throw UsageError{std::string(Words[I]) + " does not go with '" + Options.Command + "'"};
    TakeOption(SendRows(), Words, &I, Options);
  }
  if (Options.Command == "send" && (!Options.Guid || !Options.Payload))
    throw UsageError{"send needs --guid GUID and a payload: --hex PAYLOAD or --file FILE"};
  CheckRunOptions(Options.Run);
  return Options;
}

} // namespace PlatformFront
