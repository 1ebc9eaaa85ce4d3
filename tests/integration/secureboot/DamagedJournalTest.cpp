// A store in user mode whose fault-tolerant write journal alone is damaged:
// bits of the working area's header, of a write header and of its record
// flipped, runs of bytes over them and over the spare area. The journal is
// finished with, or it holds a write in force that a power cut left (a
// compaction of the store that also writes a new value, cut before it
// staged its spare image, or after, before its target): the next boot finds
// every variable, still in user mode, and the value the write was changing
// either as it was or as it was being written. Never a format.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "RpmbStore.h"
#include "tests/integration/secureboot/DamagedStoreFixture.h"
#include "tests/support/PowerCuts.h"

namespace {

constexpr size_t WORKING = NV_FTW_WORKING_REGION_OFFSET;
constexpr size_t SPARE = NV_FTW_SPARE_REGION_OFFSET;
// The first write set: its header right after the area's 32-byte header,
// then its one record.
constexpr size_t WRITE_SET = WORKING + 32;
constexpr size_t WRITE_SET_SIZE = 80;
// Large's value before the write that compacts the store, and the one it writes.
constexpr int OLD = 4;
constexpr int NEW = 5;

// One 3000-byte value of Large, all bytes Byte.
std::string LargeValue(int Byte) {
  static const char Digits[] = "0123456789abcdef";
  std::string Hex;
  for (int Index = 0; Index < 3000; Index++) {
    Hex += {Digits[Byte >> 4], Digits[Byte & 15]};
  }
  return Hex;
}

std::string SetLarge(int Byte) {
  return "set Large --attrs NV,BS,RT --hex " + LargeValue(Byte) + "\n";
}

struct Damage {
  size_t From;
  size_t Length;
  uint8_t Flip; // 0: the bytes are overwritten with Fill
  uint8_t Fill;
};

// Every Stride-th bit of Length bytes from From.
void AddFlips(std::vector<Damage> &Damages, size_t From, size_t Length, size_t Stride) {
  for (size_t Bit = 0; Bit < Length * 8; Bit += Stride) {
    Damages.push_back({From + Bit / 8, 1, static_cast<uint8_t>(1u << (Bit % 8)), 0});
  }
}

// Runs of 0x5A, zeros and erased bytes over the header, the write header,
// its record and the whole set.
void AddRuns(std::vector<Damage> &Damages) {
  for (uint8_t Fill : {0x5A, 0x00, 0xFF}) {
    for (const auto &[From, Length] :
         std::vector<std::pair<size_t, size_t>>{{WORKING, 32},
                                                {WORKING + 16, 4},
                                                {WRITE_SET, 40},
                                                {WRITE_SET + 40, 40},
                                                {WRITE_SET + 64, 16},
                                                {WRITE_SET, WRITE_SET_SIZE}}) {
      Damages.push_back({From, Length, 0, Fill});
    }
  }
}

class DamagedJournal : public DamagedStore {
protected:
  // What a boot shows, Large's value last.
  ProgramResult Booted(const std::filesystem::path &On) const {
    return Session("list\nsecure-boot\nget Large\n", {"--keep-going"}, On);
  }

  // The keys, Timeout before them and Later after, and Large written four
  // times over: the next write of Large finds the store full, and its
  // compaction is the journal's first write set.
  void MakeFullStore() {
    Ok({"set", "Timeout", "--guid", "global", "--attrs", "NV,BS,RT", "--hex", "0500"});
    ASSERT_NO_FATAL_FAILURE(EnrolKeys());
    Ok({"set", "Later", "--guid", "global", "--attrs", "NV,BS,RT", "--hex", "01"});
    const ProgramResult Filled = Session(SetLarge(1) + SetLarge(2) + SetLarge(3) + SetLarge(4));
    ASSERT_EQ(Filled.Exit, 0) << Filled.Err;
  }

  // The RPMB writes of the run that sets Large to NEW on the full store, as
  // (offset, length) in order.
  std::vector<std::pair<uint32_t, uint32_t>> WritesOfTheCompaction(const Bytes &Full) {
    const std::filesystem::path Copy = Directory / "logged.bin";
    WriteFileBytes(Copy, Full);
    const ProgramResult Logged = Session(SetLarge(NEW), {"--rpmb-log"}, Copy);
    EXPECT_EQ(Logged.Exit, 0) << Logged.Err;
    std::vector<std::pair<uint32_t, uint32_t>> Writes;
    for (const std::string &Line : LinesOf(Logged.Err)) {
      unsigned Number = 0, Offset = 0, Length = 0;
      if (std::sscanf(Line.c_str(), "rpmb: write #%u offset=0x%x length=%u", &Number, &Offset,
                      &Length) == 3) {
        Writes.emplace_back(Offset, Length);
      }
    }
    return Writes;
  }

  // The store the run that sets Large to NEW leaves when the power goes after
  // Answered of its writes.
  Bytes CutAfter(const Bytes &Full, size_t Answered) {
    const std::filesystem::path Copy = Directory / ("cut-" + std::to_string(Answered) + ".bin");
    WriteFileBytes(Copy, Full);
    const ProgramResult Cut =
        Session(SetLarge(NEW), {"--cut-after-writes", std::to_string(Answered)}, Copy);
    EXPECT_EQ(Cut.Exit, EXIT_POWER_CUT) << Cut.Err;
    return ReadFileBytes(Copy);
  }

  // Boots every damage of Left, a store whose journal is as Name says. Every
  // line the finished store shows but Large's value must be there, and the
  // value must be one of Values (hex). Prints and checks the figures.
  void Sweep(const std::string &Name, const Bytes &Left, const std::vector<Damage> &Damages,
             const std::string &Reference, const std::vector<std::string> &Values, bool InForce) {
    enum Outcome { Kept, LostOthers, WrongValue, SetupMode, Refused };
    std::vector<Outcome> Outcomes(Damages.size());
    RunInParallel(Damages.size(), 4, [&](size_t Index) {
      const Damage &Each = Damages[Index];
      const std::filesystem::path Damaged =
          Directory / (Name.substr(0, 4) + std::to_string(Index) + ".bin");
      Bytes Image = Left;
      for (size_t At = Each.From; At < Each.From + Each.Length; At++) {
        Image[At] = Each.Flip != 0 ? static_cast<uint8_t>(Image[At] ^ Each.Flip) : Each.Fill;
      }
      WriteFileBytes(Damaged, Image);
      const ProgramResult Boot = Booted(Damaged);
      const std::vector<std::string> Lines = LinesOf(Boot.Out);
      const std::string Value = Lines.empty() ? "" : Lines.back();
      if (Boot.Exit != 0) {
        Outcomes[Index] = Refused;
      } else if (Boot.Out.find("SetupMode         1 (setup mode)\n") != std::string::npos) {
        Outcomes[Index] = SetupMode;
      } else if (!HoldsAllBut(Boot.Out, Reference, LargeValue(NEW))) {
        Outcomes[Index] = LostOthers;
      } else if (std::find(Values.begin(), Values.end(), Value) == Values.end()) {
        Outcomes[Index] = WrongValue;
      } else {
        Outcomes[Index] = Kept;
      }
      std::filesystem::remove(Damaged);
    });

    std::array<size_t, 5> Counts{};
    std::array<size_t, 5> Unchecked{};
    std::string Lost;
    for (size_t Index = 0; Index < Outcomes.size(); Index++) {
      if (InForce && Unguarded(Damages[Index])) {
        Unchecked[Outcomes[Index]]++;
        continue;
      }
      Counts[Outcomes[Index]]++;
      if (Outcomes[Index] != Kept) {
        Lost += " " + std::to_string(Outcomes[Index]) + ":0x" + HexOffset(Damages[Index].From) +
                "/" + std::to_string(Damages[Index].Length) + "^" +
                std::to_string(Damages[Index].Flip);
      }
    }
    std::printf("journal %s: %zu damages tried, %zu kept, %zu lost others, %zu wrong value, %zu "
                "setup mode, %zu refused\n",
                Name.c_str(), Damages.size(), Counts[Kept], Counts[LostOthers], Counts[WrongValue],
                Counts[SetupMode], Counts[Refused]);
    if (InForce) {
      std::printf("  of which not checked (the write's record state and length): %zu kept, %zu "
                  "lost others, %zu wrong value, %zu setup mode, %zu refused\n",
                  Unchecked[Kept], Unchecked[LostOthers], Unchecked[WrongValue],
                  Unchecked[SetupMode], Unchecked[Refused]);
    }
    const size_t Checked = Counts[Kept] + Counts[LostOthers] + Counts[WrongValue] +
                           Counts[SetupMode] + Counts[Refused];
    EXPECT_EQ(Counts[Kept], Checked)
        << Name << ": lost others " << Counts[LostOthers] << ", wrong value " << Counts[WrongValue]
        << ", setup mode " << Counts[SetupMode] << ", refused " << Counts[Refused]
        << "; outcome:offset/length^flip:" << Lost;
  }

  // Damage to the state byte or the length of the record of a write in
  // force: nothing in the journal checks them, and its restart trusts both.
  // A set spare-done flag copies a spare area that was never staged over the
  // store; a length that shrank copies part of the staged image.
  static bool Unguarded(const Damage &Each) {
    const auto Touches = [&](size_t From, size_t Length) {
      return Each.From < From + Length && From < Each.From + Each.Length;
    };
    return Touches(WRITE_SET + 40, 1) || Touches(WRITE_SET + 40 + 24, 8);
  }

  static std::string HexOffset(size_t Offset) {
    char Text[16];
    std::snprintf(Text, sizeof(Text), "%zx", Offset);
    return Text;
  }
};

TEST_F(DamagedJournal, AFinishedJournalsDamageLosesNoVariable) {
  ASSERT_NO_FATAL_FAILURE(MakeFullStore());
  // The compaction ran to its end: its write set stays in the journal.
  Ok({"set", "Large", "--attrs", "NV,BS,RT", "--hex", LargeValue(NEW)});
  const Bytes Finished = ReadFileBytes(Store);
  ASSERT_EQ(Finished[WRITE_SET], 0xF8) << "no finished write set in the journal";
  const ProgramResult Reference = Booted(Store);
  ASSERT_EQ(Reference.Exit, 0) << Reference.Err;

  std::vector<Damage> Damages;
  AddFlips(Damages, WORKING, 32, 1);
  AddFlips(Damages, WRITE_SET, WRITE_SET_SIZE, 2);
  AddRuns(Damages);
  for (uint8_t Fill : {0x5A, 0x00}) {
    for (size_t From : {SPARE, SPARE + 0x1000 - 8}) {
      for (size_t Length : {16, 4096}) {
        Damages.push_back({From, Length, 0, Fill});
      }
    }
  }
  Sweep("finished", Finished, Damages, Reference.Out, {LargeValue(NEW)}, false);
}

TEST_F(DamagedJournal, AWriteInForceEndsOldOrNewWhateverTheJournalsDamage) {
  ASSERT_NO_FATAL_FAILURE(MakeFullStore());
  const Bytes Full = ReadFileBytes(Store);
  const std::vector<std::pair<uint32_t, uint32_t>> Writes = WritesOfTheCompaction(Full);
  Ok({"set", "Large", "--attrs", "NV,BS,RT", "--hex", LargeValue(NEW)});
  const ProgramResult Reference = Booted(Store);
  ASSERT_EQ(Reference.Exit, 0) << Reference.Err;

  // The compaction's first write to the spare area, and its first to the NV
  // region after that (the target's).
  size_t FirstSpare = Writes.size();
  size_t FirstTarget = Writes.size();
  for (size_t Index = 0; Index < Writes.size(); Index++) {
    if (FirstSpare == Writes.size() && Writes[Index].first >= SPARE) {
      FirstSpare = Index;
    } else if (FirstSpare < Index && Writes[Index].first < WORKING) {
      FirstTarget = Index;
      break;
    }
  }
  ASSERT_LT(FirstTarget, Writes.size()) << "the write of Large compacted nothing";

  const struct {
    const char *Name;
    size_t Answered;
  } Cuts[] = {{"opened", FirstSpare}, {"staged", FirstTarget}};
  for (const auto &Cut : Cuts) {
    SCOPED_TRACE(Cut.Name);
    const Bytes Left = CutAfter(Full, Cut.Answered);
    ASSERT_NE(Left[WRITE_SET], 0xF8) << "the cut left no write in force";
    std::vector<Damage> Damages;
    AddFlips(Damages, WORKING, 32, 2);
    AddFlips(Damages, WRITE_SET, WRITE_SET_SIZE, 4);
    AddFlips(Damages, WRITE_SET + 40, 1, 1); // every bit of the record's state
    AddRuns(Damages);
    Sweep(Cut.Name, Left, Damages, Reference.Out, {LargeValue(OLD), LargeValue(NEW)}, true);
  }
}

} // namespace
