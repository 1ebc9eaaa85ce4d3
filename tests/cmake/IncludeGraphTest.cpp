// The include-graph check the build makes (cmake/check-include-graph) over
// small trees laid out as this one is: a tree that keeps to the architecture
// passes, and each include that breaks a rule is refused, named with its
// line and the rule it breaks, while the rest of that tree passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "BuildRulesFixtures.h"
#include "tests/cmake/CheckRefusal.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>; // path, contents

// A tree that keeps to every rule: each kind of folder includes what it may,
// quoted or in angle brackets, beside itself or through a search folder.
const Files KEEPS_TO_THE_RULES = {
    {"include/EfiStatus.h", "#pragma once\n"},
    {"base/ByteView.h", "#pragma once\n#include \"EfiStatus.h\"\n"},
    {"core/entry/Entry.cpp", "#include \"base/ByteView.h\"\n#include \"core/services/Pool.h\"\n"},
    {"core/services/Pool.h", "#pragma once\n#include <EfiStatus.h>\n#include <cstdint>\n"},
    {"ftw/Journal.h", "#pragma once\n"},
    // Beside the file comes first: this Journal.h is Ferrow's own, not tools/'s.
    {"ftw/Journal.cpp", "#include \"Journal.h\"\n"},
    {"tools/text/Journal.h", "#pragma once\n"},
    {"variable/store/format/Record.h", "#pragma once\n#include \"base/ByteView.h\"\n"},
    {"variable/store/Lookup.cpp", "#include \"variable/store/format/Record.h\"\n"},
    {"client/Cache.cpp", "#include \"variable/store/format/Record.h\"\n#include \"Journal.h\"\n"},
    {"front/RunOptions.h", "#pragma once\n#include \"client/Cache.h\"\n"},
    {"client/Cache.h", "#pragma once\n"},
    {"platform/front/Main.cpp",
     "#include \"front/RunOptions.h\"\n#include \"platform/front/Own.h\"\n"},
    {"platform/front/Own.h", "#pragma once\n"},
    {"varctl/Main.cpp", "#include \"front/RunOptions.h\"\n// #include \"platform/front/Own.h\"\n"},
    {"tests/varctl/MainTest.cpp",
     "#include \"platform/front/Own.h\"\n#include \"core/services/Pool.h\"\n"},
    // A name found nowhere in the tree is no edge (a generated header).
    {"bench/Bench.cpp", "#include \"Generated.h\"\n"},
};

struct GraphCase {
  const char *Name;
  Files Added; // on top of KEEPS_TO_THE_RULES
  // Empty when the check must pass; otherwise what its refusal must say.
  std::vector<std::string> Refusal;
};

class IncludeGraph : public ::testing::TestWithParam<GraphCase> {
protected:
  void Write(const Files &Tree) const {
    for (const auto &[Path, Contents] : Tree) {
      std::filesystem::create_directories((Directory / Path).parent_path());
      std::ofstream(Directory / Path) << Contents;
    }
  }

  ProgramResult Check() const {
    return RunCommand(ShellQuoted(BuildRules::SourceDirectory + "/cmake/check-include-graph") +
                          " --root " + ShellQuoted(Directory.Path().string()) +
                          " --search . --search include --search tools/text",
                      Directory.Path());
  }

  ScratchDirectory Directory{"include-graph"};
};

TEST_P(IncludeGraph, RefusesAnIncludeThatBreaksARuleAndOnlyThat) {
  const GraphCase &Case = GetParam();
  Write(KEEPS_TO_THE_RULES);
  Write(Case.Added);
  const ProgramResult Result = Check();
  ExpectRefusal(Result, Case.Refusal);
  // One line for the one include that breaks a rule.
  if (!Case.Refusal.empty()) {
    EXPECT_EQ(std::count(Result.Err.begin(), Result.Err.end(), '\n'), 1) << Result.Err;
  }
}

const std::string ImageRule = "the image Halvard includes only its own folders (core/) and "
                              "include/, base/";

INSTANTIATE_TEST_SUITE_P(
    Rules, IncludeGraph,
    ::testing::Values(
        GraphCase{"ATreeThatKeepsToTheRules", {}, {}},
        GraphCase{"AnImageIncludingAnother",
                  {{"core/entry/Cross.cpp", "#include \"ftw/Journal.h\"\n"}},
                  {"core/entry/Cross.cpp:1 includes ftw/Journal.h", ImageRule}},
        GraphCase{"AnImageIncludingAHostLibrary",
                  {{"core/entry/Host.cpp", "#include <cstdint>\n#include \"client/Cache.h\"\n"}},
                  {"core/entry/Host.cpp:2 includes client/Cache.h", ImageRule}},
        GraphCase{"AnImageIncludingAHostLibraryThroughASearchFolder",
                  {{"core/entry/Text.cpp", "#include \"Journal.h\"\n"}},
                  {"core/entry/Text.cpp:1 includes tools/text/Journal.h", ImageRule}},
        GraphCase{"AnotherImageIncludingOstrelsStoreFormat",
                  {{"ftw/Store.cpp", "#include \"variable/store/format/Record.h\"\n"}},
                  {"ftw/Store.cpp:1 includes variable/store/format/Record.h",
                   "the image Ferrow includes only its own folders (ftw/) and include/, base/"}},
        GraphCase{"BaseIncludingAnImage",
                  {{"base/Walk.h", "#pragma once\n#include \"core/services/Pool.h\"\n"}},
                  {"base/Walk.h:2 includes core/services/Pool.h",
                   "base/ is partition code every image carries: it includes only include/, "
                   "base/"}},
        GraphCase{
            "TheStoreFormatIncludingItsImage",
            {{"variable/store/format/Walk.cpp", "#include \"variable/store/Lookup.h\"\n"},
             {"variable/store/Lookup.h", "#pragma once\n"}},
            {"variable/store/format/Walk.cpp:1 includes variable/store/Lookup.h",
             "variable/store/format/ is partition code of Ostrel and Pellin: it includes only "
             "include/, base/, variable/store/format/"}},
        GraphCase{"ALibraryIncludingAProgram",
                  {{"front/Usage.cpp", "#include \"varctl/Help.h\"\n"},
                   {"varctl/Help.h", "#pragma once\n"}},
                  {"front/Usage.cpp:1 includes varctl/Help.h",
                   "a library (front/) includes no program's code (varctl/)"}},
        GraphCase{"ALibraryIncludingTheProgramInItsOwnFolder",
                  {{"platform/Host.cpp", "#include \"platform/front/Own.h\"\n"}},
                  {"platform/Host.cpp:1 includes platform/front/Own.h",
                   "a library (platform/) includes no program's code (platform/front/)"}},
        GraphCase{"AProgramIncludingAnother",
                  {{"varctl/Run.cpp", "#include \"platform/front/Own.h\"\n"}},
                  {"varctl/Run.cpp:1 includes platform/front/Own.h",
                   "a program (varctl/) includes no other program's code (platform/front/)"}},
        GraphCase{"AFolderTheTableDoesNotName",
                  {{"gadgets/Gadget.cpp", "#include \"client/Cache.h\"\n"}},
                  {"gadgets/ is not in the table of cmake/check-include-graph"}}),
    [](const ::testing::TestParamInfo<GraphCase> &Info) { return std::string(Info.param.Name); });

} // namespace
