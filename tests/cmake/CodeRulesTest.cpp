// The rules cmake/CodeRules.cmake enforces when the tree is configured: a
// test program is named after its folder, every folder with tests is built,
// and neither a test folder nor an image folder may be empty. Each case configures a small project
// of its own that includes the rules and breaks one of them.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "BuildRulesFixtures.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ScratchDirectory.h"

namespace {

// Name becomes part of the gtest test name, which allows just letters, digits and underscores. The
// files describe a project that breaks one rule.
struct RuleCase {
  const char *Name;
  // An entry for the top CMakeLists.txt is required: the test fetches it with at(), which throws
  // std::out_of_range when the key is missing.
  std::map<std::string, std::string> Files; // path under the project -> contents
  // Looked up in stderr as one contiguous piece of text, so wording that differs or is split by a
  // line break does not match.
  std::string Refusal;
};

class CodeRules : public ::testing::TestWithParam<RuleCase> {
protected:
  // gtest constructs a new fixture object for each case, so the project and build trees of one
  // case are not reused by the next through this member.
  ScratchDirectory Directory{"code-rules"};
};

TEST_P(CodeRules, RefuseATreeThatBreaksThem) {
  const RuleCase &Case = GetParam();
  const std::filesystem::path Project = Directory / "project";
  std::filesystem::create_directories(Project);
  // The include comes first, so the case's own lines can call the functions the rules define.
  // LANGUAGES NONE spares the probe a compiler search. The temporary stream closes at the end of
  // the statement, which puts the file on disk before cmake reads it.
  std::ofstream(Project / "CMakeLists.txt")
      << "cmake_minimum_required(VERSION 3.25)\n"
         "project(RulesProbe LANGUAGES NONE)\n"
         "include(\""
      << BuildRules::SourceDirectory << "/cmake/CodeRules.cmake\")\n"
      << Case.Files.at("CMakeLists.txt");
  for (const auto &[Path, Contents] : Case.Files) {
    // Writing this entry again would truncate the file made above and lose its preamble. The
    // comparison takes the whole path, so tests/widgets/CMakeLists.txt is still written below.
    if (Path == "CMakeLists.txt") {
      continue;
    }
    std::filesystem::create_directories((Project / Path).parent_path());
    std::ofstream(Project / Path) << Contents;
  }
  // This configures and does not build, which is why a test source holding a bare newline is
  // enough. The build directory lies beside the project, so what cmake generates stays out of the
  // tree under check.
  const ProgramResult Result =
      RunCommand(ShellQuoted(BuildRules::CmakeProgram) + " -S " + ShellQuoted(Project.string()) +
                     " -B " + ShellQuoted((Directory / "build").string()),
                 Directory.Path());
  // A non-zero exit alone could come from a mistake in the probe project; the message in the next
  // check ties the failure to the rule.
  EXPECT_NE(Result.Exit, 0);
  EXPECT_NE(Result.Err.find(Case.Refusal), std::string::npos) << Result.Err;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CodeRules,
    ::testing::Values(RuleCase{"ATestProgramNotNamedAfterItsFolder",
                               {{"CMakeLists.txt", "add_subdirectory(tests/widgets/gears)\n"},
                                {"tests/widgets/gears/CMakeLists.txt", "subsystem_tests(gears)\n"},
                                {"tests/widgets/gears/GearsTest.cpp", "\n"}},
                               "the tests of this folder are named 'widgets_gears'"},
                      RuleCase{"ATestFolderWithoutTests",
                               {{"CMakeLists.txt", "add_subdirectory(tests/widgets)\n"},
                                {"tests/widgets/CMakeLists.txt", "subsystem_tests(widgets)\n"}},
                               "subsystem_tests(widgets): no test source"},
                      RuleCase{"TestsInAFolderTheBuildNeverAdds",
                               {{"CMakeLists.txt",
                                 "check_test_folders(\"${PROJECT_SOURCE_DIR}/tests\")\n"},
                                {"tests/widgets/GearsTest.cpp", "\n"}},
                               "tests/widgets/ holds tests but no CMakeLists.txt"},
                      RuleCase{"AnImageFolderWithoutSources",
                               {{"CMakeLists.txt", "partition_image(Empty widgets)\n"},
                                {"widgets/Widgets.h", "#pragma once\n"}},
                               "partition_image(Empty): widgets/ holds no source"}),
    [](const ::testing::TestParamInfo<RuleCase> &Info) { return Info.param.Name; });

} // namespace
