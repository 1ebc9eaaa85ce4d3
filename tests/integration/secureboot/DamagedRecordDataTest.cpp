// A store in user mode in which one record's data bytes are damaged (bits
// flipped, runs overwritten): the record still passes every check, so the
// walk reads it as it now is. Only that variable may be lost or read changed;
// every other variable stays, and so does user mode unless the damaged record
// is PK's. A damaged key reads as another key, which verifies nothing that
// the enrolled one did not: a write signed by the enrolled KEK may then be
// refused, never a write that nothing trusts accepted.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "RpmbStore.h"
#include "tests/integration/secureboot/DamagedStoreFixture.h"
#include "tests/support/PowerCuts.h"
#include "tests/variable/VariableStoreImage.h"

namespace {

class DamagedRecordData : public DamagedStore {
protected:
  // Where the data of the record named Name (UTF-16, with its terminator)
  // lies in Image, and how long it is: the last live record of that name.
  static std::pair<size_t, size_t> DataOf(const Bytes &Image, const std::string &Name) {
    Bytes Encoded;
    for (char Character : Name) {
      Encoded.insert(Encoded.end(), {static_cast<uint8_t>(Character), 0});
    }
    Encoded.insert(Encoded.end(), {0, 0});
    size_t Found = 0;
    for (auto At = Image.begin();
         (At = std::search(At, Image.begin() + NV_REGION_SIZE, Encoded.begin(), Encoded.end())) !=
         Image.begin() + NV_REGION_SIZE;
         ++At) {
      const size_t NameAt = static_cast<size_t>(At - Image.begin());
      // An authenticated record header is 60 bytes, its NameSize at 36.
      if (NameAt >= 60 && Image[NameAt - 60] == 0xAA && Image[NameAt - 59] == 0x55 &&
          Image[NameAt - 58] == 0x3F && Get32(&Image[NameAt - 24]) == Encoded.size()) {
        Found = NameAt;
      }
    }
    EXPECT_NE(Found, 0u) << Name;
    return {Found + Encoded.size(), Get32(&Image[Found - 20])};
  }
};

TEST_F(DamagedRecordData, DamagedDataCostsOnlyThatVariable) {
  Ok({"set", "Timeout", "--guid", "global", "--attrs", "NV,BS,RT", "--hex", "0500"});
  Ok({"set", "Note", "--attrs", "NV,BS,RT", "--hex", std::string(128, 'c')});
  ASSERT_NO_FATAL_FAILURE(EnrolKeys());
  Ok({"set", "Later", "--guid", "global", "--attrs", "NV,BS,RT", "--hex", "01"});
  const Bytes Intact = ReadFileBytes(Store);
  const ProgramResult Reference = Shown(Store);
  ASSERT_EQ(Reference.Exit, 0) << Reference.Err;
  ASSERT_NE(Reference.Out.find("SetupMode         0 (user mode)\n"), std::string::npos)
      << Reference.Out;

  struct Damage {
    std::string Variable;
    size_t From; // store offset
    size_t Length;
    uint8_t Flip; // 0: the bytes are overwritten with 0x5A
  };
  std::vector<Damage> Damages;
  for (const std::string Variable : {"Note", "PK", "KEK", "db"}) {
    const auto [Data, Size] = DataOf(Intact, Variable);
    // Every third bit of the first 32 bytes (a signature list's header and
    // the start of its first entry), then every 61st bit of the rest.
    for (size_t Bit = 0; Bit < Size * 8; Bit += Bit < 32 * 8 ? 3 : 61) {
      Damages.push_back({Variable, Data + Bit / 8, 1, static_cast<uint8_t>(1u << (Bit % 8))});
    }
    for (size_t Length : {4, 64, 512, 4096}) {
      for (size_t From : {size_t{0}, size_t{28}, Size / 2}) {
        if (From < Size) {
          Damages.push_back({Variable, Data + From, std::min(Length, Size - From), 0});
        }
      }
    }
  }

  enum Outcome { Kept, LostOthers, SetupMode, Refused };
  std::vector<Outcome> Outcomes(Damages.size());
  RunInParallel(Damages.size(), 4, [&](size_t Index) {
    const Damage &Each = Damages[Index];
    const std::filesystem::path Damaged = Directory / ("data-" + std::to_string(Index) + ".bin");
    Bytes Image = Intact;
    for (size_t At = Each.From; At < Each.From + Each.Length; At++) {
      Image[At] = Each.Flip != 0 ? static_cast<uint8_t>(Image[At] ^ Each.Flip) : 0x5A;
    }
    WriteFileBytes(Damaged, Image);
    const ProgramResult Boot = Shown(Damaged);
    // PK's own damage may change what the mode reads; nothing else may.
    std::string Expected = WithoutKeyLines(Reference.Out, Each.Variable);
    if (Each.Variable == "PK") {
      Expected = WithoutLines(WithoutLines(Expected, "Mode"), "SecureBoot ");
    }
    if (Boot.Exit != 0) {
      Outcomes[Index] = Refused;
    } else if (HoldsAllBut(Boot.Out, Expected, " " + Each.Variable + "\n")) {
      Outcomes[Index] = Kept;
    } else if (Boot.Out.find("SetupMode         1 (setup mode)\n") != std::string::npos) {
      Outcomes[Index] = SetupMode;
    } else {
      Outcomes[Index] = LostOthers;
    }
    std::filesystem::remove(Damaged);
  });

  std::array<size_t, 4> Counts{};
  std::string Lost;
  for (size_t Index = 0; Index < Outcomes.size(); Index++) {
    Counts[Outcomes[Index]]++;
    if (Outcomes[Index] != Kept) {
      Lost += " " + Damages[Index].Variable + "+" + std::to_string(Damages[Index].From) + "/" +
              std::to_string(Damages[Index].Length) + "^" + std::to_string(Damages[Index].Flip);
    }
  }
  std::printf("data damage: %zu tried, %zu kept every other variable, %zu lost others, %zu setup "
              "mode, %zu refused\n",
              Damages.size(), Counts[Kept], Counts[LostOthers], Counts[SetupMode], Counts[Refused]);
  EXPECT_EQ(Counts[Kept], Damages.size())
      << "lost others " << Counts[LostOthers] << ", setup mode " << Counts[SetupMode]
      << ", refused " << Counts[Refused] << "; variable+offset/length^flip:" << Lost;
}

} // namespace
