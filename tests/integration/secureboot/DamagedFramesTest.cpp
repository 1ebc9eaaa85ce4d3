// A store in user mode in which one 256-byte frame of the NV region, the unit
// the device writes, is lost: erased, zeroed or overwritten, each frame in
// turn. The first frame holds the headers and the first records with them.
// Only the variables whose records lie in the frame may be lost; the others
// stay, and user mode with them unless PK's record was in it.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "RpmbStore.h"
#include "tests/integration/secureboot/DamagedStoreFixture.h"
#include "tests/support/PowerCuts.h"
#include "tests/variable/VariableStoreImage.h"

namespace {

constexpr size_t FRAME = 256;

class DamagedFrames : public DamagedStore {};

TEST_F(DamagedFrames, ALostFrameCostsOnlyTheVariablesInIt) {
  Ok({"set", "Timeout", "--guid", "global", "--attrs", "NV,BS,RT", "--hex", "0500"});
  ASSERT_NO_FATAL_FAILURE(EnrolKeys());
  Ok({"set", "Later", "--guid", "global", "--attrs", "NV,BS,RT", "--hex", "01"});
  const Bytes Intact = ReadFileBytes(Store);
  const ProgramResult Reference = Shown(Store);
  ASSERT_EQ(Reference.Exit, 0) << Reference.Err;

  // The live records, as region offsets.
  struct Live {
    std::string Name;
    size_t Start;
    size_t End;
  };
  std::vector<Live> Records;
  size_t EndOfRecords = 0;
  for (const StoredRecord &Record : ReadStore(Intact.data() + NvHeaderLength, NvStoreSize, true)) {
    const size_t Start = NvHeaderLength + Record.Offset;
    const size_t End = Start + AlignedRecordSize({.Name = Record.Name, .Data = Record.Data}, true);
    EndOfRecords = End;
    if (Record.State == VAR_STATE_ADDED) {
      Records.push_back({std::string(Record.Name.begin(), Record.Name.end()), Start, End});
    }
  }

  struct Damage {
    size_t Frame;
    uint8_t Fill;
  };
  std::vector<Damage> Damages;
  for (size_t Frame = 0; Frame * FRAME < EndOfRecords + FRAME; Frame++) {
    for (uint8_t Fill : {0xFF, 0x00, 0x5A}) {
      Damages.push_back({Frame, Fill});
    }
  }

  enum Outcome { Kept, LostOthers, Refused };
  std::vector<Outcome> Outcomes(Damages.size());
  RunInParallel(Damages.size(), 4, [&](size_t Index) {
    const Damage &Each = Damages[Index];
    const size_t From = Each.Frame * FRAME;
    // What the boot must still show: all but what the frame's records show.
    std::string Expected = Reference.Out;
    for (const Live &Record : Records) {
      if (Record.Start < From + FRAME && From < Record.End) {
        // Its listing line, what `secure-boot` says of it, and what follows
        // from it: the mode from PK, VendorKeys from VendorKeysNv.
        std::string Kept;
        for (const std::string &Line : LinesOf(WithoutKeyLines(Expected, Record.Name))) {
          const std::string Ending = " " + Record.Name;
          if (Line.size() < Ending.size() ||
              Line.compare(Line.size() - Ending.size(), Ending.size(), Ending) != 0) {
            Kept += Line + "\n";
          }
        }
        if (Record.Name == "PK") {
          Kept = WithoutLines(WithoutLines(Kept, "Mode"), "SecureBoot ");
        } else if (Record.Name == "VendorKeysNv") {
          Kept = WithoutKeyLines(Kept, "VendorKeys");
        }
        Expected = Kept;
      }
    }
    const std::filesystem::path Damaged = Directory / ("frame-" + std::to_string(Index) + ".bin");
    Bytes Image = Intact;
    std::fill_n(Image.begin() + From, FRAME, Each.Fill);
    WriteFileBytes(Damaged, Image);
    const ProgramResult Boot = Shown(Damaged);
    bool Holds = true;
    for (const std::string &Line : LinesOf(Expected)) {
      Holds = Holds && Boot.Out.find(Line + "\n") != std::string::npos;
    }
    Outcomes[Index] = Boot.Exit != 0 ? Refused : Holds ? Kept : LostOthers;
    std::filesystem::remove(Damaged);
  });

  std::array<size_t, 3> Counts{};
  std::string Lost;
  for (size_t Index = 0; Index < Outcomes.size(); Index++) {
    Counts[Outcomes[Index]]++;
    if (Outcomes[Index] != Kept) {
      Lost +=
          " " + std::to_string(Damages[Index].Frame) + "=" + std::to_string(Damages[Index].Fill);
    }
  }
  std::printf("lost frames: %zu tried, %zu kept every other variable, %zu lost others, %zu "
              "refused\n",
              Damages.size(), Counts[Kept], Counts[LostOthers], Counts[Refused]);
  EXPECT_EQ(Counts[Kept], Damages.size()) << "lost others " << Counts[LostOthers] << ", refused "
                                          << Counts[Refused] << "; frame=fill:" << Lost;
}

} // namespace
