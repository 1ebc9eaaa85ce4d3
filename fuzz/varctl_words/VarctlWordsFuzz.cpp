// varctl's reading of what a person types: a session line split into words
// and the words read as a command, and a command line's words read the same
// way. A usage error is an answer; anything else that escapes, a crash or
// a hang is a finding.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/text/HostError.h"
#include "varctl/VarctlCommand.h"

namespace {

void Read(const std::vector<std::string> &Words) {
  const std::vector<std::string_view> Views(Words.begin(), Words.end());
  try {
    (void)Varctl::ParseCommand(Views);
  } catch (const Host::UsageError &) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::string_view Text(reinterpret_cast<const char *>(Data), Size);
  // As a session line.
  try {
    Read(Varctl::SplitLine(Text));
  } catch (const Host::UsageError &) {
  }
  // As a command line: the words are what lies between NUL bytes.
  std::vector<std::string> Words;
  size_t Start = 0;
  for (size_t At = 0; At <= Text.size(); At++) {
    if (At == Text.size() || Text[At] == '\0') {
      Words.emplace_back(Text.substr(Start, At - Start));
      Start = At + 1;
    }
  }
  Read(Words);
  return 0;
}
