// Every CTest test carries a TIMEOUT, so that a hung test ends as a failure
// instead of holding the whole run, and the bound grows by the emulator's
// factor when an emulator runs the programs: the tests of a build for
// another machine always, the integration tests of this machine's build in
// a mixed boot too (PROGRAM_EMULATOR in CTest's environment).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "BuildRulesFixtures.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ScratchDirectory.h"

namespace {

// Test name -> its TIMEOUT in seconds (0 for none), as CTest reads the tests
// of Build with Environment before it ("NAME=VALUE ").
std::map<std::string, double> TimeoutsOf(const std::string &Build, const std::string &Environment,
                                         const ScratchDirectory &Directory) {
  const ProgramResult Listed =
      RunCommand(Environment + ShellQuoted(BuildRules::CtestProgram) + " --test-dir " +
                     ShellQuoted(Build) + " --show-only=json-v1",
                 Directory.Path());
  EXPECT_EQ(Listed.Exit, 0) << Listed.Err;
  std::map<std::string, double> Timeouts;
  const nlohmann::json Document = nlohmann::json::parse(Listed.Out, nullptr, false);
  if (Document.is_discarded() || !Document.contains("tests")) {
    ADD_FAILURE() << "no test list: " << Listed.Out;
    return Timeouts;
  }
  for (const nlohmann::json &Test : Document["tests"]) {
    double &Timeout = Timeouts[Test.value("name", "")];
    for (const nlohmann::json &Property : Test.value("properties", nlohmann::json::array())) {
      if (Property.value("name", "") == "TIMEOUT")
        Timeout = Property["value"].get<double>();
    }
  }
  return Timeouts;
}

TEST(TestTimeouts, EveryTestOfThisBuildHasOneThatGrowsUnderAnEmulator) {
  ScratchDirectory Directory{"test-timeouts"};
  const std::map<std::string, double> Native =
      TimeoutsOf(BuildRules::BuildDirectory, "PROGRAM_EMULATOR= ", Directory);
  const std::map<std::string, double> Emulated =
      TimeoutsOf(BuildRules::BuildDirectory, "PROGRAM_EMULATOR=emulator ", Directory);
  ASSERT_TRUE(
      Native.contains("cmake.TestTimeouts.EveryTestOfThisBuildHasOneThatGrowsUnderAnEmulator"));
  ASSERT_EQ(Native.size(), Emulated.size());
  for (const auto &[Name, Timeout] : Native) {
    SCOPED_TRACE(Name);
    EXPECT_GT(Timeout, 0);
    // What a mixed boot runs (./run) grows then; this build's emulator, if
    // it has one, has stretched every bound already.
    if (Name.starts_with("integration")) {
      const double Factor = BuildRules::Emulated ? 1 : BuildRules::EmulatedTimeFactor;
      EXPECT_EQ(Emulated.at(Name), Timeout * Factor);
    }
  }
}

// The check above finds a test without one: a project with two tests, one of
// them added with its TIMEOUT and one without.
TEST(TestTimeouts, ATestWithoutOneIsFound) {
  ScratchDirectory Directory{"test-timeouts"};
  std::ofstream(Directory / "CMakeLists.txt") << "cmake_minimum_required(VERSION 3.25)\n"
                                                 "project(TimeoutProbe LANGUAGES NONE)\n"
                                                 "enable_testing()\n"
                                                 "add_test(NAME bounded COMMAND true)\n"
                                                 "set_tests_properties(bounded PROPERTIES "
                                                 "TIMEOUT 7)\n"
                                                 "add_test(NAME unbounded COMMAND true)\n";
  const std::string Build = (Directory / "build").string();
  const ProgramResult Configured = RunCommand(
      ShellQuoted(BuildRules::CmakeProgram) + " -S . -B " + ShellQuoted(Build), Directory.Path());
  ASSERT_EQ(Configured.Exit, 0) << Configured.Err;
  EXPECT_EQ(TimeoutsOf(Build, "", Directory),
            (std::map<std::string, double>{{"bounded", 7}, {"unbounded", 0}}));
}

} // namespace
