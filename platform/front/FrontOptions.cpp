#include "platform/front/FrontOptions.h"

#include <charconv>
#include <functional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "GuidText.h"
#include "client/MmCommunicateClient.h"
#include "platform/BoundedFile.h"
#include "platform/PartitionLayout.h"
#include "platform/PlatformError.h"

namespace PlatformFront {

namespace {

std::vector<uint8_t> ParseHex(std::string_view Text) {
  if (Text.size() % 2 != 0)
    throw UsageError{"--hex needs an even number of hex digits"};
  std::vector<uint8_t> Bytes;
  for (size_t I = 0; I < Text.size(); I += 2) {
    uint8_t Byte = 0;
    auto [End, Error] = std::from_chars(Text.data() + I, Text.data() + I + 2, Byte, 16);
    if (Error != std::errc() || End != Text.data() + I + 2)
      throw UsageError{"--hex: '" + std::string(Text.substr(I, 2)) + "' is not a hex byte"};
    Bytes.push_back(Byte);
  }
  return Bytes;
}

void SetPayload(FrontOptions &O, std::vector<uint8_t> Payload) {
  if (O.Payload)
    throw UsageError{"send takes one payload: --hex PAYLOAD or --file FILE"};
  O.Payload = std::move(Payload);
}

// The payload of a request at the start of the normal-world buffer, never
// more of the file than such a request can carry.
std::vector<uint8_t> ReadPayload(const std::string &Path) {
  const uint32_t Limit =
      MmClient::MmCommunicateClient::MaxPayloadFor(Platform::DEFAULT_LAYOUT.NsBuffer.Size, 0);
  Platform::BoundedFile File;
  try {
    File = Platform::ReadFileAtMost(Path, Limit, "the payload file");
  } catch (const Platform::PlatformError &Error) {
    throw UsageError{"--file: " + std::string(Error.what())};
  }
  if (!File.Bytes)
    throw UsageError{"--file: " + Path + " is " +
                     (File.Size ? std::to_string(*File.Size) + " bytes" : "longer than that") +
                     "; a request carries at most " + std::to_string(Limit) + " bytes of payload"};
  return std::move(*File.Bytes);
}

struct OptionRow {
  std::string_view Name;
  std::string_view Value;    // empty for a flag
  std::string_view Commands; // the commands that take it
  std::string_view Help;
  std::function<void(FrontOptions &, std::string_view)> Apply;
};

// The RPMB service's own parser reads the option and its value.
std::function<void(FrontOptions &, std::string_view)> RpmbOption(std::string_view Name,
                                                                 bool Valued = true) {
  return [Name, Valued](FrontOptions &O, std::string_view V) {
    const std::string_view Words[] = {Name, V};
    try {
      Platform::ParseRpmbOption(std::span<const std::string_view>(Words, Valued ? 2 : 1), 0,
                                O.Rpmb);
    } catch (const std::invalid_argument &Error) {
      throw UsageError{Error.what()};
    }
  };
}

const std::vector<OptionRow> &Rows() {
  static const std::vector<OptionRow> Table = {
      {"--volume", "FILE", "boot send", "the firmware volume (default: partition.fv beside bin/)",
       [](FrontOptions &O, std::string_view V) { O.Volume = std::string(V); }},
      {"--store", "FILE", "boot send",
       "the RPMB store file (default ./partition-store.bin, made blank when missing)",
       RpmbOption("--store")},
      {"--rpmb-stats", "", "boot send", "at exit, the RPMB request counts on stderr",
       RpmbOption("--rpmb-stats", false)},
      {"--rpmb-log", "", "boot send", "log every RPMB request to stderr",
       RpmbOption("--rpmb-log", false)},
      {"--cut-after-writes", "N", "boot send", "cut the power at RPMB write N+1",
       RpmbOption("--cut-after-writes")},
      {"--torn-frames", "K", "boot send",
       "with the cut: the first K 256-byte frames of that write land", RpmbOption("--torn-frames")},
      {"--refuse-write", "N=STATUS", "boot send",
       "answer RPMB write N (from 1) with STATUS and apply nothing (repeatable)",
       RpmbOption("--refuse-write")},
      {"--trace", "", "boot send", "log every FF-A message to stderr",
       [](FrontOptions &O, std::string_view) { O.Trace = true; }},
      {"--trace-file", "FILE", "boot send", "log every FF-A message to FILE",
       [](FrontOptions &O, std::string_view V) {
         O.Trace = true;
         O.TraceFile = std::string(V);
       }},
      {"--user-present", "", "boot send", "answer physical-presence queries with 'present'",
       [](FrontOptions &O, std::string_view) { O.UserPresent = true; }},
      {"--timeout", "MS", "boot send",
       "how long start-up or one request may take before the partition counts as hung",
       [](FrontOptions &O, std::string_view V) {
         unsigned Value = 0;
         auto [End, Error] = std::from_chars(V.data(), V.data() + V.size(), Value);
         if (Error != std::errc() || End != V.data() + V.size() || Value == 0)
           throw UsageError{"--timeout needs a number of milliseconds above 0"};
         O.Timeout = std::chrono::milliseconds(Value);
       }},
      {"--guid", "GUID", "send", "the header GUID of the request",
       [](FrontOptions &O, std::string_view V) {
         O.Guid = VolumeTools::TryParseGuid(V);
         if (!O.Guid)
           throw UsageError{"--guid: '" + std::string(V) + "' is not a GUID"};
       }},
      {"--hex", "PAYLOAD", "send", "the request payload in hex (may be empty)",
       [](FrontOptions &O, std::string_view V) { SetPayload(O, ParseHex(V)); }},
      {"--file", "FILE", "send",
       "the request payload: the bytes of FILE, at most what the normal-world buffer holds",
       [](FrontOptions &O, std::string_view V) { SetPayload(O, ReadPayload(std::string(V))); }},
  };
  return Table;
}

bool Takes(const OptionRow &Row, std::string_view Command) {
  for (size_t At = 0; At < Row.Commands.size();) {
    size_t Space = Row.Commands.find(' ', At);
    if (Space == std::string_view::npos)
      Space = Row.Commands.size();
    if (Row.Commands.substr(At, Space - At) == Command)
      return true;
    At = Space + 1;
  }
  return false;
}

} // namespace

std::string Usage() {
  std::string Text = "usage: platform boot [options]\n"
                     "       platform send --guid GUID --hex PAYLOAD [options]\n"
                     "       platform send --guid GUID --file FILE [options]\n"
                     "options:\n";
  for (const OptionRow &Row : Rows()) {
    std::string Left = "  " + std::string(Row.Name);
    if (!Row.Value.empty())
      Left += " " + std::string(Row.Value);
    Left.resize(std::max<size_t>(Left.size() + 1, 22), ' ');
    Text += Left + std::string(Row.Help) + " (" + std::string(Row.Commands) + ")\n";
  }
  return Text;
}

FrontOptions ParseOptions(int Argc, char **Argv) {
  if (Argc < 2)
    throw UsageError{"no command given"};
  FrontOptions Options;
  Options.Command = Argv[1];
  if (Options.Command != "boot" && Options.Command != "send")
    throw UsageError{"unknown command '" + Options.Command + "'"};
  for (int I = 2; I < Argc; ++I) {
    std::string_view Argument = Argv[I];
    const OptionRow *Found = nullptr;
    for (const OptionRow &Row : Rows())
      if (Row.Name == Argument)
        Found = &Row;
    if (Found == nullptr)
      throw UsageError{"unknown option '" + std::string(Argument) + "'"};
    if (!Takes(*Found, Options.Command))
      throw UsageError{std::string(Argument) + " does not go with '" + Options.Command + "'"};
    std::string_view Value;
    if (!Found->Value.empty()) {
      // "--trace-file --trace" is a forgotten value, not a file named --trace.
      if (I + 1 >= Argc || std::string_view(Argv[I + 1]).starts_with("--"))
        throw UsageError{std::string(Argument) + " needs " + std::string(Found->Value)};
      Value = Argv[++I];
    }
    Found->Apply(Options, Value);
  }
  if (Options.Command == "send" && (!Options.Guid || !Options.Payload))
    throw UsageError{"send needs --guid GUID and a payload: --hex PAYLOAD or --file FILE"};
  try {
    Platform::CheckRpmbOptions(Options.Rpmb);
  } catch (const std::invalid_argument &Error) {
    throw UsageError{Error.what()};
  }
  return Options;
}

} // namespace PlatformFront
