// The README's examples, run as they stand: every `$ build/bin/...`,
// `$ openssl ...` and `$ printf ...` (into a session) line of its code
// blocks, in order, in one directory, and what each prints below
// it up to the next `$` line (stderr's lines are those that start with the
// program's name or "rpmb:", stdout's the others; each stream in its own
// order, as a terminal shows them).

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tests/integration/varctl/VarctlFixture.h"

namespace {

struct Example {
  std::string Command;
  std::vector<std::string> Out;
  std::vector<std::string> Err;
};

std::vector<Example> ReadmeExamples() {
  std::ifstream File(README_PATH);
  std::vector<Example> Examples;
  bool InBlock = false;
  bool Taking = false; // the lines below belong to the last example
  for (std::string Line; std::getline(File, Line);) {
    if (Line.starts_with("```")) {
      InBlock = !InBlock;
      Taking = false;
    } else if (InBlock && Line.starts_with("$ ")) {
      Taking = Line.starts_with("$ build/bin/") || Line.starts_with("$ openssl ") ||
               Line.starts_with("$ printf ");
      if (Taking) {
        Examples.push_back({Line.substr(2), {}, {}});
      }
    } else if (Taking && !Line.empty()) {
      const bool Error = Line.starts_with("varctl: ") || Line.starts_with("platform: ") ||
                         Line.starts_with("rpmb: ") || Line == "power cut";
      (Error ? Examples.back().Err : Examples.back().Out).push_back(Line);
    }
  }
  return Examples;
}

TEST_F(VarctlTest, TheReadmesExamplesPrintWhatItShows) {
  const std::vector<Example> Examples = ReadmeExamples();
  ASSERT_GE(Examples.size(), 10u);
  const std::string Bin = std::filesystem::path(VARCTL_PROGRAM).parent_path().string() + "/";
  for (const Example &Each : Examples) {
    SCOPED_TRACE(Each.Command);
    // Each build/bin/PROGRAM as this build's program, started as the tests
    // start programs (through the emulator for an Arm build).
    std::string Command = Each.Command;
    for (size_t At = Command.find("build/bin/"); At != std::string::npos;
         At = Command.find("build/bin/", At)) {
      const size_t End = std::min(Command.find(' ', At), Command.size());
      const std::string Program = ProgramInShell(Bin + Command.substr(At + 10, End - At - 10));
      Command.replace(At, End - At, Program);
      At += Program.size();
    }
    const ProgramResult Ran = RunCommand(Command, Directory.Path());
    EXPECT_EQ(LinesOf(Ran.Out), Each.Out);
    EXPECT_EQ(LinesOf(Ran.Err), Each.Err);
  }
}

} // namespace
