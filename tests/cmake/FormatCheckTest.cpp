// The formatting check ./run test makes (cmake/check-format): a tree whose
// sources are formatted as its .clang-format says passes, one file that is
// not fails the check and is named; build trees are not looked at.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "BuildRulesFixtures.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ScratchDirectory.h"

namespace {

class FormatCheck : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::copy_file(std::filesystem::path(BuildRules::SourceDirectory) / ".clang-format",
                               Directory / ".clang-format");
    std::filesystem::create_directories(Directory / "code");
    std::ofstream(Directory / "code" / "Good.cpp") << "int Good = 1;\n";
    // Build trees hold generated files nobody formats.
    std::filesystem::create_directories(Directory / "build");
    std::ofstream(Directory / "build" / "Generated.h") << "int   Generated ;\n";
  }

  ProgramResult Check() const {
    return RunCommand(ShellQuoted(BuildRules::SourceDirectory + "/cmake/check-format") + " " +
                          ShellQuoted(Directory.Path().string()),
                      Directory.Path());
  }

  ScratchDirectory Directory{"format-check"};
};

TEST_F(FormatCheck, PassesAFormattedTreeAndNamesAFileThatIsNot) {
  ProgramResult Result = Check();
  EXPECT_EQ(Result.Exit, 0) << Result.Err;

  std::ofstream(Directory / "code" / "Bad.h") << "int  Bad;\n";
  Result = Check();
  EXPECT_EQ(Result.Exit, 1);
  EXPECT_NE(Result.Err.find("Bad.h"), std::string::npos) << Result.Err;
  EXPECT_EQ(Result.Err.find("Good.cpp"), std::string::npos) << Result.Err;
  EXPECT_EQ(Result.Err.find("Generated.h"), std::string::npos) << Result.Err;
}

} // namespace
