// The sanitizer build poisons MM memory whatever the compiler: base/AsanPoison.h
// does not compile in a sanitizer build (PARTITION_SANITIZE) unless it sees
// AddressSanitizer, in GCC's way or clang's.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "BuildRulesFixtures.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ScratchDirectory.h"

namespace {

TEST(SanitizedBuild, CompilesThePoisoningOnlyWhereAddressSanitizerIsOn) {
  ScratchDirectory Directory{"sanitized-build"};
  std::ofstream(Directory / "Probe.cpp") << "#include \"base/AsanPoison.h\"\n";
  auto Compile = [&](const std::string &Options) {
    return RunCommand(BuildRules::CxxCompiler + " -std=c++20 -fsyntax-only -I" +
                          ShellQuoted(BuildRules::SourceDirectory) + " -I" +
                          ShellQuoted(BuildRules::SourceDirectory + "/include") + " " + Options +
                          " Probe.cpp",
                      Directory.Path());
  };
  const ProgramResult Refused = Compile("-DPARTITION_SANITIZE=1");
  EXPECT_NE(Refused.Exit, 0);
  EXPECT_NE(
      Refused.Err.find("a sanitizer build whose compiler does not say AddressSanitizer is on"),
      std::string::npos)
      << Refused.Err;

  // This build's compiler is seen to build with AddressSanitizer, and a build
  // without the sanitizers needs nothing.
  for (const std::string Options : {"-DPARTITION_SANITIZE=1 -fsanitize=address", ""}) {
    const ProgramResult Compiled = Compile(Options);
    EXPECT_EQ(Compiled.Exit, 0) << Options << ": " << Compiled.Err;
  }
}

} // namespace
