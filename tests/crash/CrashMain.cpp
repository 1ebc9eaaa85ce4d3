// The crash-consistency harness: every workload (or the one named) run
// uncut, then cut at each of its cut points (before every RPMB write, and
// after every 256-byte frame of one that spans several), going on after each
// cut; short workloads at every pair of cut points as well, long ones at
// random sequences of up to K cuts from a seed.
//
//   crash [WORKLOAD] [--seed N] [--cuts K] [--sequences N] [--single]
//         [--replay W.F,W.F...] [--list]
//
// --single stops after the single cuts (the bounded run of the test suite);
// --replay runs the one sequence of cuts given, each as the writes answered
// in its segment and the frames of the cut write that land. A failure prints
// the seed, the cuts, the store before and after (files), the RPMB requests
// and the command that replays it. Exit status: 0 every invariant held, 1 a
// failure, 2 a command line that cannot be run.
#include <charconv>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include <unistd.h>

#include "tests/crash/CrashRun.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using namespace Crash;

struct Options {
  std::string Workload;
  uint64_t Seed = 1;
  unsigned Cuts = 5;
  unsigned Sequences = 200;
  bool Single = false;
  bool List = false;
  std::optional<std::vector<PowerCutPoint>> Replay;
};

[[noreturn]] void Usage(const std::string &Why) {
  std::cerr << "crash: " << Why
            << "\nusage: crash [WORKLOAD] [--seed N] [--cuts K] [--sequences N] [--single] "
               "[--replay W.F,...] [--list]\n";
  std::exit(2);
}

uint64_t Number(const std::string &Text, const std::string &Option) {
  uint64_t Value = 0;
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  if (Error != std::errc() || End != Text.data() + Text.size())
    Usage(Option + " takes a number, not '" + Text + "'");
  return Value;
}

std::vector<PowerCutPoint> ParseCuts(const std::string &Text) {
  std::vector<PowerCutPoint> Cuts;
  size_t Start = 0;
  while (Start <= Text.size()) {
    const size_t End = std::min(Text.find(',', Start), Text.size());
    const std::string Item = Text.substr(Start, End - Start);
    const size_t Dot = Item.find('.');
    if (Dot == std::string::npos)
      Usage("a cut is WRITES.FRAMES, not '" + Item + "'");
    Cuts.push_back({Number(Item.substr(0, Dot), "--replay"),
                    static_cast<uint32_t>(Number(Item.substr(Dot + 1), "--replay"))});
    Start = End + 1;
  }
  return Cuts;
}

Options Parse(int Count, char **Words) {
  Options Chosen;
  for (int Index = 1; Index < Count; Index++) {
    const std::string Word = Words[Index];
    auto Value = [&]() -> std::string {
      if (Index + 1 >= Count)
        Usage(Word + " takes a value");
      return Words[++Index];
    };
    if (Word == "--seed")
      Chosen.Seed = Number(Value(), Word);
    else if (Word == "--cuts")
      Chosen.Cuts = static_cast<unsigned>(Number(Value(), Word));
    else if (Word == "--sequences")
      Chosen.Sequences = static_cast<unsigned>(Number(Value(), Word));
    else if (Word == "--single")
      Chosen.Single = true;
    else if (Word == "--list")
      Chosen.List = true;
    else if (Word == "--replay")
      Chosen.Replay = ParseCuts(Value());
    else if (Word.starts_with("--") || !Chosen.Workload.empty())
      Usage("unknown word '" + Word + "'");
    else
      Chosen.Workload = Word;
  }
  if (Chosen.Cuts == 0)
    Usage("--cuts takes at least 1");
  if (Chosen.Replay && Chosen.Workload.empty())
    Usage("--replay needs the workload it replays");
  return Chosen;
}

std::string CutsText(const std::vector<PowerCutPoint> &Cuts) {
  std::string Text;
  for (const PowerCutPoint &Cut : Cuts)
    Text +=
        (Text.empty() ? "" : ",") + std::to_string(Cut.Write) + "." + std::to_string(Cut.Frames);
  return Text.empty() ? "none" : Text;
}

// Each workload's runs, counted and checked.
class Search {
public:
  Search(CrashHarness &Harness, const Options &Asked, const char *Name)
      : Rig(Harness), Chosen(Asked), Program(Name) {}

  bool Workload(const Crash::Workload &Work) {
    Current = &Work;
    Start = Rig.StartingStore(Work);
    Runs = {};
    // The model starts from what the first boot found.
    First = FirstBoot(Work);
    const RunOutcome Reference = Rig.Run(Work, Start, CutsAt({}), First);
    if (!Passed(Reference, "the run without a cut"))
      return false;
    if (Chosen.Replay) {
      const RunOutcome Replayed = Rig.Run(Work, Start, CutsAt(*Chosen.Replay), First);
      const bool Good = Passed(Replayed, "the replay");
      // A replay shows its requests, whatever it found.
      if (Good)
        std::cout << Replayed.RpmbLog;
      std::cout << "crash: " << Work.Name << " with the cuts " << CutsText(*Chosen.Replay) << ": "
                << (Good ? "every invariant held" : "FAILED") << "\n";
      return Good;
    }

    bool Good = true;
    const std::vector<PowerCutPoint> Points = EveryPowerCutPoint(Reference.LastSegmentWrites);
    for (const PowerCutPoint &Point : Points) {
      const RunOutcome Once = Rig.Run(Work, Start, CutsAt({Point}), First);
      Runs.Single++;
      Good = Passed(Once, "a single cut") && Good;
      if (!Chosen.Single && Work.Short && Once.Problems.empty()) {
        for (const PowerCutPoint &Second : EveryPowerCutPoint(Once.LastSegmentWrites)) {
          Runs.Pairs++;
          Good = Passed(Rig.Run(Work, Start, CutsAt({Point, Second}), First), "a pair of cuts") &&
                 Good;
        }
      }
    }
    if (!Chosen.Single && !Work.Short)
      Good = RandomSequences(Points, Reference.LastSegmentWrites.size()) && Good;
    std::cout << "crash: " << Work.Name << ": " << Points.size() << " cut points, " << Runs.Single
              << " single cuts, " << Runs.Pairs << " pairs, " << Runs.Sequences
              << " random sequences (" << Runs.SequenceCuts << " cuts), "
              << (Good ? "every invariant held" : "FAILED") << "\n";
    return Good;
  }

private:
  struct Counts {
    size_t Single = 0, Pairs = 0, Sequences = 0, SequenceCuts = 0;
  };

  // A run of none of the workload's boots: the first boot alone.
  Snapshot FirstBoot(const Crash::Workload &Work) {
    Crash::Workload Nothing = Work;
    Nothing.Boots.clear();
    return Rig.Run(Nothing, Start, CutsAt({}), std::nullopt).Found;
  }

  // Sequences of up to Chosen.Cuts cuts: the first at one of the points,
  // each later one at a write drawn from as many as the run makes uncut.
  bool RandomSequences(const std::vector<PowerCutPoint> &Points, size_t Writes) {
    std::mt19937_64 Random(Chosen.Seed);
    bool Good = true;
    for (unsigned Sequence = 0; Sequence < Chosen.Sequences; Sequence++) {
      const size_t Count = 1 + Random() % Chosen.Cuts;
      const PowerCutPoint Lead = Points[Random() % Points.size()];
      std::vector<std::pair<uint64_t, uint64_t>> Later;
      for (size_t Index = 1; Index < Count; Index++)
        Later.push_back({Random() % std::max<size_t>(Writes, 1), Random()});
      const CutPlan Plan = [Lead, Later](size_t Segment) -> CutService::Decision {
        if (Segment == 0)
          return CutsAt({Lead})(0);
        if (Segment > Later.size())
          return nullptr;
        const auto [Target, Draw] = Later[Segment - 1];
        return [Target, Draw](uint64_t Answered, uint32_t Length) -> std::optional<uint32_t> {
          if (Answered != Target)
            return std::nullopt;
          const uint32_t Frames = std::max<uint32_t>(1, (Length + 255) / 256);
          return static_cast<uint32_t>(Draw % Frames);
        };
      };
      const RunOutcome Outcome = Rig.Run(*Current, Start, Plan, First);
      Runs.Sequences++;
      Runs.SequenceCuts += Outcome.Cuts.size();
      Good = Passed(Outcome, "random sequence " + std::to_string(Sequence) + " of seed " +
                                 std::to_string(Chosen.Seed)) &&
             Good;
    }
    return Good;
  }

  bool Passed(const RunOutcome &Outcome, const std::string &What) {
    if (Outcome.Problems.empty())
      return true;
    Failures++;
    const std::string Stem = "crash-failure-" + std::to_string(getpid()) + "-" +
                             std::to_string(Failures) + "-" + Current->Name;
    std::ofstream(Stem + "-before.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(Outcome.StoreBefore.data()),
               static_cast<std::streamsize>(Outcome.StoreBefore.size()));
    std::ofstream(Stem + "-after.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(Outcome.StoreAfter.data()),
               static_cast<std::streamsize>(Outcome.StoreAfter.size()));
    std::cout << "crash: FAILED " << Current->Name << " (" << Current->Purpose << "), " << What
              << "\n  seed: " << Chosen.Seed << "\n  cuts (writes answered in the segment"
              << ".frames landed): " << CutsText(Outcome.Cuts) << "\n";
    for (const std::string &Problem : Outcome.Problems)
      std::cout << "  " << Problem << "\n";
    std::cout << "  store before: " << Stem << "-before.bin\n  store after: " << Stem
              << "-after.bin\n  RPMB requests:\n";
    std::istringstream Lines(Outcome.RpmbLog);
    for (std::string Line; std::getline(Lines, Line);)
      std::cout << "    " << Line << "\n";
    std::cout << "  replay: " << Program << " " << Current->Name << " --replay "
              << CutsText(Outcome.Cuts) << "\n";
    return false;
  }

  CrashHarness &Rig;
  const Options &Chosen;
  const char *Program;
  const Crash::Workload *Current = nullptr;
  Bytes Start;
  std::optional<Snapshot> First;
  Counts Runs;
  unsigned Failures = 0;
};

} // namespace

int main(int Count, char **Words) {
  const Options Chosen = Parse(Count, Words);
  if (Chosen.List) {
    for (const Crash::Workload &Work : Workloads())
      std::cout << Work.Name << (Work.Short ? " (short)" : " (long)") << ": " << Work.Purpose
                << "\n";
    return 0;
  }
  std::vector<Crash::Workload> Selected;
  if (Chosen.Workload.empty()) {
    Selected = Workloads();
    Selected.push_back(RandomWorkload(Chosen.Seed));
  } else if (std::optional<Crash::Workload> Named = FindWorkload(Chosen.Workload)) {
    Selected.push_back(*Named);
  } else {
    Usage("no workload '" + Chosen.Workload + "' (--list names them)");
  }

  // The stores live in memory when the machine has a tmpfs: a sync there
  // costs nothing, and the runs are many.
  if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm"))
    setenv("TMPDIR", "/dev/shm", 0);
  const ScratchDirectory Scratch("crash");
  CrashHarness Rig(PARTITION_PROGRAM, PARTITION_VOLUME, Scratch.Path());
  Search Runs(Rig, Chosen, Words[0]);
  bool Good = true;
  for (const Crash::Workload &Work : Selected)
    Good = Runs.Workload(Work) && Good;
  return Good ? 0 : 1;
}
