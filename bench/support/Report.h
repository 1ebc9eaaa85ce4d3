// The report of one benchmark run: every figure with the RPMB requests
// beside it, in sections, printed as tables and written as JSON; and the
// request counts the design fixes, each checked against what was seen. A
// count that is off makes the run fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/Interleaved.h"

namespace Bench {

struct Row {
  std::string Section;
  std::string Name;
  std::string Baseline; // what Ratio divides by
  Comparison Figure;
  std::string Note;
};

struct CountCheck {
  std::string Name;
  std::string Unit; // what is counted: RPMB writes, requests
  uint64_t Expected = 0;
  uint64_t Seen = 0;
  bool Holds() const { return Seen == Expected; }
};

class Report {
public:
  void Add(Row Figure) { Rows.push_back(std::move(Figure)); }
  // Checks that Seen writes are what the design fixes for Name.
  void ExpectWrites(const std::string &Name, uint64_t Expected, uint64_t Seen) {
    ExpectCount(Name, "writes", Expected, Seen);
  }
  // The same for a count of Unit.
  void ExpectCount(const std::string &Name, const std::string &Unit, uint64_t Expected,
                   uint64_t Seen);
  // A count that is measured and shown but not yet held to a number.
  void Observe(const std::string &Name, const std::string &What) {
    Observations.push_back({Name, What});
  }

  bool AllCountsHold() const;
  void Print(std::ostream &Out) const;
  // Throws std::runtime_error when the file cannot be written.
  void WriteJson(const std::filesystem::path &File, const std::string &Conditions) const;

private:
  std::vector<Row> Rows;
  std::vector<CountCheck> Checks;
  std::vector<std::pair<std::string, std::string>> Observations;
};

} // namespace Bench
