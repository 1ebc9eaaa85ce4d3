/*
 * Collects figures, count checks and observations in the order they are added, then renders them
 * twice: as text tables for a reader and as JSON for a program. Both renderings read the same
 * lists and change nothing, so they can be made in either order once the lists are complete. A
 * count that is off is only recorded and shown here; the caller learns of it from AllCountsHold.
 */
#include "bench/support/Report.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <stdexcept>

namespace Bench {

namespace {

// Switches to milliseconds at 1e6 ns: 1500000 gives "1.50 ms" and 2500 gives "2.5 us".
std::string Time(double Nanoseconds) {
  char Text[32];
  if (Nanoseconds >= 1e6)
    std::snprintf(Text, sizeof(Text), "%.2f ms", Nanoseconds / 1e6);
  else
    std::snprintf(Text, sizeof(Text), "%.1f us", Nanoseconds / 1e3);
  return Text;
}

// Whole values print without decimals, so 3 gives "3" and a mean of 2.5 gives "2.50". Value must
// not be negative and must fit uint64_t, or the cast is undefined.
std::string Number(double Value) {
  char Text[32];
  if (Value == static_cast<double>(static_cast<uint64_t>(Value)))
    std::snprintf(Text, sizeof(Text), "%llu", static_cast<unsigned long long>(Value));
  else
    std::snprintf(Text, sizeof(Text), "%.2f", Value);
  return Text;
}

// The range follows the mean only when the runs differ: one run of 2 writes and one of 3 give
// "2.50 (2-3)".
std::string Writes(const RpmbTraffic &Rpmb) {
  std::string Text = Number(Rpmb.Writes);
  if (Rpmb.FewestWrites != Rpmb.MostWrites)
    Text += " (" + std::to_string(Rpmb.FewestWrites) + "-" + std::to_string(Rpmb.MostWrites) + ")";
  return Text;
}

} // namespace

void Report::ExpectCount(const std::string &Name, const std::string &Unit, uint64_t Expected,
                         uint64_t Seen) {
  Checks.push_back({Name, Unit, Expected, Seen});
}

// True as well when no count was checked.
bool Report::AllCountsHold() const {
  for (const CountCheck &Check : Checks)
    if (!Check.Holds())
      return false;
  return true;
}

void Report::Print(std::ostream &Out) const {
  std::string Section;
  char Line[512];
  for (const Row &Each : Rows) {
    // The heading is printed whenever the section changes from one row to the next, so rows of a
    // section have to be added together or its heading appears again.
    if (Each.Section != Section) {
      Section = Each.Section;
      Out << "\n" << Section << "\n";
      std::snprintf(Line, sizeof(Line), "  %-52s %7s  %-22s %10s %10s %12s %10s %12s\n", "",
                    "ratio", "to", "time", "baseline", "rpmb reads", "writes", "bytes wr.");
      Out << Line;
    }
    const Comparison &F = Each.Figure;
    // The column widths repeat those of the heading line above; change both together. snprintf
    // cuts a row at 511 characters, its newline included, so names and notes have to stay short.
    std::snprintf(Line, sizeof(Line), "  %-52s %7.2f  %-22s %10s %10s %12s %10s %12s%s%s\n",
                  Each.Name.c_str(), F.Ratio, Each.Baseline.c_str(), Time(F.Nanoseconds).c_str(),
                  Time(F.BaselineNanoseconds).c_str(), Number(F.Rpmb.Reads).c_str(),
                  Writes(F.Rpmb).c_str(), Number(F.Rpmb.WriteBytes).c_str(),
                  Each.Note.empty() ? "" : "  ", Each.Note.c_str());
    Out << Line;
  }
  Out << "\nCounts the design fixes\n";
  for (const CountCheck &Check : Checks) {
    std::snprintf(Line, sizeof(Line), "  %-60s %-8s expected %3llu  seen %3llu  %s\n",
                  Check.Name.c_str(), Check.Unit.c_str(),
                  static_cast<unsigned long long>(Check.Expected),
                  static_cast<unsigned long long>(Check.Seen), Check.Holds() ? "ok" : "OFF");
    Out << Line;
  }
  for (const auto &[Name, What] : Observations)
    Out << "  " << Name << ": " << What << "\n";
}

void Report::WriteJson(const std::filesystem::path &File, const std::string &Conditions) const {
  // The ordered variant keeps the keys in the order they are written here instead of sorting them.
  nlohmann::ordered_json Whole;
  Whole["conditions"] = Conditions;
  // Set before the loop so that a report without rows still has an empty array rather than no key.
  Whole["figures"] = nlohmann::ordered_json::array();
  for (const Row &Each : Rows) {
    const Comparison &F = Each.Figure;
    // A braced list made up wholly of pairs that begin with a string becomes a JSON object, not an
    // array.
    Whole["figures"].push_back({{"section", Each.Section},
                                {"name", Each.Name},
                                {"ratio", F.Ratio},
                                {"baseline", Each.Baseline},
                                {"nanoseconds", F.Nanoseconds},
                                {"baseline_nanoseconds", F.BaselineNanoseconds},
                                {"rounds", F.Rounds},
                                {"rpmb_reads", F.Rpmb.Reads},
                                {"rpmb_writes", F.Rpmb.Writes},
                                {"rpmb_fewest_writes", F.Rpmb.FewestWrites},
                                {"rpmb_most_writes", F.Rpmb.MostWrites},
                                {"rpmb_bytes_read", F.Rpmb.ReadBytes},
                                {"rpmb_bytes_written", F.Rpmb.WriteBytes},
                                {"note", Each.Note}});
  }
  Whole["fixed_counts"] = nlohmann::ordered_json::array();
  for (const CountCheck &Check : Checks)
    Whole["fixed_counts"].push_back({{"name", Check.Name},
                                     {"unit", Check.Unit},
                                     {"expected", Check.Expected},
                                     {"seen", Check.Seen},
                                     {"holds", Check.Holds()}});
  Whole["observed"] = nlohmann::ordered_json::object();
  for (const auto &[Name, What] : Observations)
    Whole["observed"][Name] = What;
  std::ofstream Out(File);
  // A file that did not open leaves the stream failed, so this test catches that too.
  if (!(Out << Whole.dump(2) << "\n"))
    throw std::runtime_error("cannot write " + File.string());
}

} // namespace Bench
