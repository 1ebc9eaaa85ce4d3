// A variable never goes back to a value a later write replaced, whatever
// power cuts come between: real boots through varctl, each cut a real reset
// (--cut-after-writes), then a write that finds no room, or a second cut,
// and the compaction of the store at ready-to-boot.

#include <string>
#include <vector>

#include "tests/integration/varctl/VarctlFixture.h"

namespace {

const std::string Vendor = "6C1B7C4E-1D52-4B53-9A41-220E7D33815C";

// `set NAME` under the vendor GUID with NV,BS,RT and DATA (--string or --hex).
std::string SetLine(const std::string &Name, const std::string &Kind, const std::string &Data) {
  return "set " + Name + " --guid " + Vendor + " --attrs NV,BS,RT " + Kind + " " + Data;
}

std::string Sized(size_t Bytes) {
  return std::string(2 * Bytes, 'a');
}

// One boot: a varctl command, or a session of Lines; its exit status and
// what R reads after it.
struct Step {
  std::vector<std::string> Command;
  std::string Lines;
  int Exit;
  std::string Reads;
};

const std::string ReadsOne = "6f6e65\n";
const std::string ReadsTwo = "74776f\n";

// `set R --string VALUE`, as one command, cut after Writes of its RPMB writes.
std::vector<std::string> SetCut(const std::string &Value, int Writes) {
  return {"set",
          "R",
          "--guid",
          Vendor,
          "--attrs",
          "NV,BS,RT",
          "--string",
          Value,
          "--cut-after-writes",
          std::to_string(Writes)};
}

TEST_F(VarctlTest, AVariableNeverGoesBackToAValueAlreadyReplaced) {
  struct Case {
    const char *What;
    std::vector<Step> Steps;
  };
  const std::string One = SetLine("R", "--string", "one") + "\n";
  const std::string Fill = SetLine("A", "--hex", Sized(8000)) + "\n";
  const Case Cases[] = {
      {"a cut, then a write at run time that finds the store full",
       {{{}, One, 0, ReadsOne},
        {SetCut("two", 5), "", EXIT_POWER_CUT, ReadsTwo},
        {{},
         "event ready-to-boot\nevent exit-boot-services\n" + Fill +
             SetLine("B", "--hex", Sized(7000)) + "\n" + SetLine("R", "--hex", Sized(1000)) + "\n",
         EXIT_STATUS,
         ReadsTwo},
        {{}, "event ready-to-boot\n", 0, ReadsTwo}}},
      {"a cut, then a write before run time whose reclaim cannot make room",
       {{{}, One + Fill + SetLine("B", "--hex", Sized(6000)) + "\n", 0, ReadsOne},
        {SetCut("two", 5), "", EXIT_POWER_CUT, ReadsTwo},
        {{}, SetLine("R", "--hex", Sized(2000)) + "\n", EXIT_STATUS, ReadsTwo},
        {{}, "delete B --guid " + Vendor + "\nevent ready-to-boot\n", 0, ReadsTwo}}},
      {"two cuts, then the store filled and compacted",
       {{{}, One, 0, ReadsOne},
        {SetCut("two", 5), "", EXIT_POWER_CUT, ReadsTwo},
        {SetCut("three", 1), "", EXIT_POWER_CUT, ReadsTwo},
        {{}, Fill + SetLine("B", "--hex", Sized(7000)) + "\nevent ready-to-boot\n", 0, ReadsTwo}}},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    const std::filesystem::path On = Directory / "store.bin";
    std::filesystem::remove(On);
    for (size_t Index = 0; Index < Each.Steps.size(); Index++) {
      SCOPED_TRACE(testing::Message() << "boot " << Index + 1);
      const Step &Boot = Each.Steps[Index];
      const ProgramResult Run =
          Boot.Command.empty() ? Session(Boot.Lines, {}, On) : Varctl(Boot.Command, On);
      EXPECT_EQ(Run.Exit, Boot.Exit) << Run.Err;
      const ProgramResult Read = Session("get R --guid " + Vendor + "\n", {}, On);
      EXPECT_EQ(Read.Out, Boot.Reads) << Read.Err;
    }
  }
}

} // namespace
