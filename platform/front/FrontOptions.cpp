#include "platform/front/FrontOptions.h"

#include <string_view>

#include "GuidText.h"
#include "HostError.h"
#include "front/OptionRow.h"
#include "front/PayloadOptions.h"

namespace PlatformFront {

using Host::UsageError;

namespace {

void SetPayload(FrontOptions &O, std::vector<uint8_t> Payload) {
  // The test is whether a payload was given, not whether it has bytes, so an empty one still rules
  // out a second. Repeating --hex is refused just like mixing it with --file.
  if (O.Payload)
    throw UsageError{"send takes one payload: --hex PAYLOAD or --file FILE"};
  O.Payload = std::move(Payload);
}

// The front's own options, all of them for send.
const Front::OptionTable<FrontOptions> &SendRows() {
  static const Front::OptionTable<FrontOptions> Table = {
      {"--guid", "GUID", "the header GUID of the request",
       [](FrontOptions &O, std::string_view V) {
         O.Guid = HostText::TryParseGuid(V);
         if (!O.Guid)
           throw UsageError{"--guid: '" + std::string(V) + "' is not a GUID"};
       }},
      {"--hex", "PAYLOAD", "the request payload in hex (may be empty)",
       [](FrontOptions &O, std::string_view V) { SetPayload(O, Front::HexOption(V)); }},
      {"--file", "FILE",
       "the request payload: the bytes of FILE, at most what the normal-world buffer holds",
       [](FrontOptions &O, std::string_view V) {
         SetPayload(O, Front::ReadPayloadFile(std::string(V)));
       }},
  };
  return Table;
}

} // namespace

std::string Usage() {
  return "usage: platform boot [options]\n"
         "       platform send --guid GUID --hex PAYLOAD [options]\n"
         "       platform send --guid GUID --file FILE [options]\n"
         "options:\n" +
         Front::RunOptionsUsage() + Front::UsageLines(SendRows(), " (send)");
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
    if (Front::TakeRunOption(Words, &I, Options.Run))
      continue;
    if (!Front::HasOption(SendRows(), Words[I]))
      throw UsageError{"unknown option '" + std::string(Words[I]) + "'"};
    if (Options.Command != "send")
      throw UsageError{std::string(Words[I]) + " does not go with '" + Options.Command + "'"};
    Front::TakeOption(SendRows(), Words, &I, Options);
  }
  if (Options.Command == "send" && (!Options.Guid || !Options.Payload))
    throw UsageError{"send needs --guid GUID and a payload: --hex PAYLOAD or --file FILE"};
  Front::CheckRunOptions(Options.Run);
  return Options;
}

} // namespace PlatformFront
