// The demo session of `./run demo` (tools/demo/demo.sh), run against this
// build's programs as a newcomer runs it and read back step by step: setup
// mode on a fresh store, user mode once the keys are enrolled, a variable
// that outlives a reboot, and a write cut at each of its RPMB writes that
// leaves the old value or the new one, whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using Lines = std::vector<std::string>;

Lines LinesOf(const std::string &Text) {
  Lines Result;
  std::istringstream Stream(Text);
  for (std::string Line; std::getline(Stream, Line);) {
    Result.push_back(Line);
  }
  return Result;
}

// The lines of the step whose heading starts with Title, up to the next one.
Lines Step(const Lines &All, const std::string &Title) {
  auto Begin = std::find_if(All.begin(), All.end(), [&](const std::string &Line) {
    return Line.starts_with("== " + Title);
  });
  if (Begin == All.end()) {
    ADD_FAILURE() << "no step " << Title;
    return {};
  }
  ++Begin;
  auto End = std::find_if(Begin, All.end(),
                          [](const std::string &Line) { return Line.starts_with("== "); });
  return Lines(Begin, End);
}

bool Holds(const Lines &Of, const std::string &Line) {
  return std::find(Of.begin(), Of.end(), Line) != Of.end();
}

// The line a command printed first, below the line that shows it.
std::string FirstLineOf(const Lines &Of, const std::string &Command) {
  auto At = std::find(Of.begin(), Of.end(), "$ " + Command);
  if (At == Of.end() || At + 1 == Of.end()) {
    ADD_FAILURE() << "no output of " << Command;
    return {};
  }
  return *(At + 1);
}

// The README's excerpt of the session: the code block that starts with a
// step's heading, without its "..." lines.
Lines ReadmeExcerpt() {
  std::ifstream File(README_PATH);
  Lines Excerpt;
  bool InBlock = false;
  bool Taking = false;
  for (std::string Line; std::getline(File, Line);) {
    if (Line.starts_with("```")) {
      InBlock = !InBlock;
      Taking = false;
    } else if (InBlock && Excerpt.empty() && Line.starts_with("== ")) {
      Taking = true;
    }
    if (Taking && Line != "...") {
      Excerpt.push_back(Line);
    }
  }
  return Excerpt;
}

const std::string VENDOR = "6C1B7C4E-1D52-4B53-9A41-220E7D33815C";
const std::string GET_GREETING =
    "varctl --store store.bin get Greeting --guid " + VENDOR + " --raw";
const std::string OLD_VALUE = "Greeting reads hello (the old value, whole)";
const std::string NEW_VALUE = "Greeting reads goodbye (the new value, whole)";

class DemoTest : public testing::Test {
protected:
  ScratchDirectory Directory{"demo"};
  // The demo's TMPDIR, so that the test sees its temporary folder go.
  std::filesystem::path Temporary = Directory / "tmp";

  ProgramResult Demo(const std::vector<std::string> &Arguments) {
    std::filesystem::create_directory(Temporary);
    std::string Command =
        "TMPDIR=" + ShellQuoted(Temporary.string()) + " /bin/bash " + ShellQuoted(DEMO_SCRIPT);
    for (const std::string &Argument : Arguments) {
      Command += " " + ShellQuoted(Argument);
    }
    return RunCommand(Command, Directory.Path());
  }

  void ExpectTheTemporaryFolderRemoved() {
    EXPECT_TRUE(std::filesystem::is_empty(Temporary)) << "the demo left its folder behind";
  }
};

TEST_F(DemoTest, TheSessionShowsSetupModeUserModeARebootAndAPowerCutRecovered) {
  const ProgramResult Ran = Demo({BIN_DIRECTORY});
  ASSERT_EQ(Ran.Exit, 0) << Ran.Out << Ran.Err;
  EXPECT_EQ(Ran.Err, "");
  const Lines All = LinesOf(Ran.Out);

  const Lines FirstBoot = Step(All, "1. A first boot");
  EXPECT_EQ(FirstLineOf(FirstBoot, "wc -c store.bin"), "49152 store.bin");
  EXPECT_EQ(FirstLineOf(FirstBoot, "varctl --store store.bin secure-boot"),
            "SetupMode         1 (setup mode)");
  EXPECT_TRUE(Holds(FirstBoot, "PK                (not set)"));

  const Lines Enrolled = Step(All, "3. Enrolling");
  EXPECT_EQ(FirstLineOf(Enrolled, "varctl --store store.bin set db --guid image-security --attrs "
                                  "NV,BS,RT,AT,AP --file self.auth"),
            "varctl: set db: EFI_SECURITY_VIOLATION");
  const Lines State = Step(All, "4. The secure-boot state");
  EXPECT_EQ(FirstLineOf(State, "varctl --store store.bin secure-boot"),
            "SetupMode         0 (user mode)");
  for (const char *Line :
       {"SecureBoot        1 (on)", "  X.509 CN=Demo Platform Key",
        "  X.509 CN=Demo Key Exchange Key", "  X.509 CN=Demo Image Signing Key"}) {
    EXPECT_TRUE(Holds(State, Line)) << Line;
  }

  EXPECT_EQ(FirstLineOf(Step(All, "5. An ordinary variable"), GET_GREETING), "hello");
  const Lines Rebooted = Step(All, "6. A reboot");
  EXPECT_EQ(FirstLineOf(Rebooted, GET_GREETING), "hello");
  EXPECT_TRUE(Holds(Rebooted, VENDOR + " NV,BS,RT 5 Greeting"));
  EXPECT_TRUE(Holds(Rebooted, "varctl: get Scratch: EFI_NOT_FOUND"));

  const Lines Cut = Step(All, "7. A power cut");
  auto Power = std::find(Cut.begin(), Cut.end(), "power cut");
  ASSERT_NE(Power, Cut.end());
  ASSERT_NE(Power + 1, Cut.end());
  EXPECT_EQ(*(Power + 1), "(exit status 4)");
  EXPECT_EQ(FirstLineOf(Cut, GET_GREETING), "hello");
  EXPECT_TRUE(Holds(Cut, "recovered: hello (the old value, whole)"));

  // Cut after each write in turn: the old value until the new record is
  // whole, the new one from then on, and never anything else.
  Lines Sweep;
  for (const std::string &Line : Step(All, "8. The same write")) {
    if (Line.starts_with("N=")) {
      Sweep.push_back(Line);
    }
  }
  ASSERT_GE(Sweep.size(), 3u);
  bool SeenNew = false;
  size_t Old = 0;
  for (size_t N = 0; N + 1 < Sweep.size(); N++) {
    const std::string Cutting = "N=" + std::to_string(N) + ": power cut (exit status 4); ";
    SeenNew = SeenNew || Sweep[N] == Cutting + NEW_VALUE;
    Old += Sweep[N] == Cutting + OLD_VALUE;
    EXPECT_EQ(Sweep[N], Cutting + (SeenNew ? NEW_VALUE : OLD_VALUE));
  }
  EXPECT_GE(Old, 1u);
  EXPECT_TRUE(SeenNew) << "no cut left the new value";
  const size_t Writes = Sweep.size() - 1;
  EXPECT_EQ(Sweep.back(), "N=" + std::to_string(Writes) + ": no cut, the write needs " +
                              std::to_string(Writes) + " RPMB writes; Greeting reads goodbye");

  // What the README shows of the session is what it prints, in that order.
  const Lines Excerpt = ReadmeExcerpt();
  ASSERT_GE(Excerpt.size(), 2u) << "no excerpt of the demo in the README";
  auto Next = All.begin();
  for (const std::string &Line : Excerpt) {
    Next = std::find(Next, All.end(), Line);
    ASSERT_NE(Next, All.end()) << "the README shows, the demo does not print: " << Line;
    ++Next;
  }

  ExpectTheTemporaryFolderRemoved();
}

// The demo checks its own steps: a command that ends otherwise than the
// demo shows stops it there, and its folder is removed all the same.
TEST_F(DemoTest, ItStopsAtTheFirstCommandThatEndsOtherwise) {
  const std::filesystem::path Broken = Directory / "broken-bin";
  std::filesystem::create_directory(Broken);
  {
    std::ofstream Varctl(Broken / "varctl");
    Varctl << "#!/bin/sh\necho 'varctl: the platform failed' >&2\nexit 3\n";
  }
  std::filesystem::permissions(Broken / "varctl", std::filesystem::perms::owner_all);
  const ProgramResult Ran = Demo({Broken.string()});
  EXPECT_EQ(Ran.Exit, 1);
  const Lines Shown = Step(LinesOf(Ran.Out), "1. A first boot");
  EXPECT_EQ(FirstLineOf(Shown, "varctl --store store.bin list"), "varctl: the platform failed");
  EXPECT_EQ(Shown.back(), "(exit status 3)");
  EXPECT_EQ(Ran.Err, "demo: that command was to end with status 0, not 3\n");
  ExpectTheTemporaryFolderRemoved();

  const ProgramResult Usage = Demo({(Directory / "nowhere").string()});
  EXPECT_EQ(Usage.Exit, 2);
  EXPECT_TRUE(Usage.Err.starts_with("usage: ")) << Usage.Err;
}

} // namespace
