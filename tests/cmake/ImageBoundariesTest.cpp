// The image-boundary check (cmake/check-image-boundaries) against small
// libraries built as partition code: each keeps to its rules or breaks
// exactly one of them, and every broken rule must be refused with a message
// that names it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BuildRulesFixtures.h"
#include "tests/cmake/CheckRefusal.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ScratchDirectory.h"

namespace {

// One run of the check. The table below fills the fields by position, so a field added anywhere
// but at the end shifts the values of the existing cases. The last three have defaults: a case
// that must pass can stop after Allowed.
struct BoundaryCase {
  // Ends up in the test's name through the lambda at the end of the table, so it has to be unique
  // there and hold only what GoogleTest takes in a name: letters, digits and underscores.
  const char *Name;
  std::vector<std::string> Images;  // fixture names, each checked as an image of that name
  std::vector<std::string> Allowed; // IMAGE=FIXTURE: the image may use that outside library
  std::string Base = "";            // a fixture instead of the partition's base library
  // Empty when the check must pass; otherwise what its refusal must say.
  std::vector<std::string> Refusal = {};
  std::vector<std::string> Libraries = {}; // IMAGE=FIXTURE: a partition library of that image
};

// Looked up with at() rather than [], so that a misspelt fixture name stops the test instead of
// handing the check an empty path.
std::string FixturePath(const std::string &Name) {
  return BuildRules::Fixtures.at(Name);
}

// Turns a case into one command line: the options first, then the images as plain IMAGE=PATH
// arguments. The line goes through a shell, so every path and pair is quoted.
ProgramResult Check(const BoundaryCase &Case, const ScratchDirectory &Directory) {
  std::string Command = ShellQuoted(BuildRules::SourceDirectory + "/cmake/check-image-boundaries") +
                        " --nm " + ShellQuoted(BuildRules::NmProgram) + " --objdump " +
                        ShellQuoted(BuildRules::ObjdumpProgram);
  // The cases and their expected phrases are the same in both kinds of build; only this flag tells
  // the check which one it is looking at.
  if (BuildRules::Sanitized) {
    Command += " --sanitized";
  }
  // Exactly one base is passed in every run, so a case about the base swaps it and leaves the rest
  // of the command alone.
  Command += " --base " +
             ShellQuoted(Case.Base.empty() ? BuildRules::PartitionBase : FixturePath(Case.Base));
  for (const std::string &Allowance : Case.Allowed) {
    // Splits at the first '=': in "UsesOutside=Outside" it is at 11, so the image is the first 11
    // characters and the fixture starts at 12. An entry without '=' would name itself on both
    // sides, since npos + 1 wraps to 0.
    const size_t Equals = Allowance.find('=');
    Command += " --allow " + ShellQuoted(Allowance.substr(0, Equals) + "=" +
                                         FixturePath(Allowance.substr(Equals + 1)));
  }
  for (const std::string &Library : Case.Libraries) {
    const size_t Equals = Library.find('=');
    Command += " --library " + ShellQuoted(Library.substr(0, Equals) + "=" +
                                           FixturePath(Library.substr(Equals + 1)));
  }
  // The name serves twice, as the image's name in the messages and as the key of its fixture. With
  // no images, as in ABaseUsingTheHost, the run covers the base library alone.
  for (const std::string &Image : Case.Images) {
    Command += " " + ShellQuoted(Image + "=" + FixturePath(Image));
  }
  return RunCommand(Command, Directory.Path());
}

class ImageBoundaries : public ::testing::TestWithParam<BoundaryCase> {
protected:
  ScratchDirectory Directory{"boundaries"};
};

// A passing case must also leave the error output empty, so a warning fails it. For a refusal each
// phrase is searched for separately, in no particular order.
TEST_P(ImageBoundaries, RefuseWhatBreaksARuleAndOnlyThat) {
  const BoundaryCase &Case = GetParam();
  ExpectRefusal(Check(Case, Directory), Case.Refusal);
}

// Shared by the cases about undefined symbols. Where the offender matters, a case puts "image X ",
// "the base library " or "the library libX.a " in front, so that blaming the wrong one does not
// match.
const std::string Unresolved = "leaves unresolved what partition code may not use";

// Several fixtures appear both in a passing and in a refused case, so that only their surroundings
// decide. UsesOutside passes when it may use Outside itself, and is refused when nobody may or
// only Good may. UsesImageLibrary passes while ImageLibrary is its own and is refused once the
// library belongs to Good. InlineA passes until InlineB joins it. Printf and Cross are refused as
// images and again as libraries of Good, where the message names the archive instead.
INSTANTIATE_TEST_SUITE_P(
    Rules, ImageBoundaries,
    ::testing::Values(
        // Base routines, the conduit, a division helper and state of its own.
        BoundaryCase{"AnImageKeepingToTheRules", {"Good"}, {}},
        BoundaryCase{"ImagesKeepingToThemselves",
                     {"Good", "InlineA", "UsesOutside"},
                     {"UsesOutside=Outside"}},
        BoundaryCase{"AnotherImagesSymbol",
                     {"Good", "Cross"},
                     {},
                     "",
                     {"image Cross uses symbols of image Good", "BoundaryGood::Average"}},
        BoundaryCase{
            "HostFormatting", {"Printf"}, {}, "", {"image Printf " + Unresolved, "snprintf"}},
        BoundaryCase{"HostOutput", {"Cout"}, {}, "", {"image Cout " + Unresolved, "std::cout"}},
        BoundaryCase{"PagePermissions", {"Mprotect"}, {}, "", {Unresolved, "mprotect"}},
        BoundaryCase{"Sockets", {"Send"}, {}, "", {Unresolved, "send"}},
        BoundaryCase{"SystemCalls", {"Syscall"}, {}, "", {Unresolved, "syscall"}},
        BoundaryCase{"HostHeap", {"Heap"}, {}, "", {Unresolved, "operator new"}},
        BoundaryCase{"ThePartitionProgramsChannel",
                     {"Channel"},
                     {},
                     "",
                     {Unresolved, "PartitionProgram::ExchangeCall"}},
        BoundaryCase{"AStaticConstructor",
                     {"Constructor"},
                     {},
                     "",
                     {"image Constructor runs constructors when it is loaded", ".init_array"}},
        BoundaryCase{
            "AnInlineGlobalSharedByTwoImages",
            {"InlineA", "InlineB"},
            {},
            "",
            {"images InlineA and InlineB both define this writable data", "gSharedCounter"}},
        BoundaryCase{"ABaseUsingTheHost",
                     {},
                     {},
                     "BaseUsingTheHost",
                     {"the base library " + Unresolved, "snprintf"}},
        BoundaryCase{"ABaseUsingAnImage",
                     {"Good"},
                     {},
                     "BaseUsingAnImage",
                     {"the base library uses symbols of image Good"}},
        BoundaryCase{"ABaseWithState",
                     {},
                     {},
                     "BaseWithState",
                     {"the base library defines writable data", "gBaseCalls"}},
        BoundaryCase{"AnOutsideLibraryNobodyMayUse",
                     {"UsesOutside"},
                     {},
                     "",
                     {"image UsesOutside " + Unresolved, "OutsideDigest"}},
        BoundaryCase{"AnOutsideLibraryAnotherImageMayUse",
                     {"UsesOutside", "Good"},
                     {"Good=Outside"},
                     "",
                     {"image UsesOutside " + Unresolved, "OutsideDigest"}},
        BoundaryCase{"ALibraryOfItsOwnImage",
                     {"UsesImageLibrary", "Good"},
                     {},
                     "",
                     {},
                     {"UsesImageLibrary=ImageLibrary"}},
        BoundaryCase{"ALibraryOfAnotherImage",
                     {"UsesImageLibrary", "Good"},
                     {},
                     "",
                     {"image UsesImageLibrary " + Unresolved, "BoundaryImageLibrary::Compare"},
                     {"Good=ImageLibrary"}},
        BoundaryCase{"ALibraryUsingTheHost",
                     {"Good"},
                     {},
                     "",
                     {"the library libBoundaryPrintf.a " + Unresolved, "snprintf"},
                     {"Good=Printf"}},
        BoundaryCase{"ALibraryUsingAnImage",
                     {"Good"},
                     {},
                     "",
                     {"the library libBoundaryCross.a uses symbols of image Good"},
                     {"Good=Cross"}},
        BoundaryCase{"ALibraryWithState",
                     {"Good"},
                     {},
                     "",
                     {"the library libBoundaryLibraryWithState.a defines writable data", "gReads"},
                     {"Good=LibraryWithState"}}),
    [](const ::testing::TestParamInfo<BoundaryCase> &Info) { return Info.param.Name; });

} // namespace
