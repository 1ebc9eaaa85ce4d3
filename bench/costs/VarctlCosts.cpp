// How many requests one `varctl get` sends the partition: the varctl
// program run as a person runs it, on a store with one variable, its FF-A
// messages traced to a file and the normal world's requests in it counted.
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "bench/costs/Section.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ScratchDirectory.h"

namespace Bench {

namespace {

ProgramResult Varctl(const ScratchDirectory &Scratch, std::vector<std::string> Words) {
  Words.insert(Words.begin(), {VARCTL_PROGRAM, "--store", (Scratch / "store").string(), "--volume",
                               PARTITION_VOLUME});
  ProgramResult Ran = RunProgram(Words, Scratch.Path());
  if (Ran.Exit != 0)
    throw std::runtime_error("varctl failed: " + Ran.Err);
  return Ran;
}

void Run(Report &Costs) {
  ScratchDirectory Scratch("bench-varctl");
  Varctl(Scratch, {"set", "BenchGet", "--attrs", "NV,BS,RT", "--hex", "0123456789"});
  const std::string Trace = (Scratch / "trace").string();
  Varctl(Scratch, {"--trace-file", Trace, "get", "BenchGet"});
  std::ifstream File(Trace);
  unsigned Requests = 0;
  for (std::string Line; std::getline(File, Line);)
    if (Line.find("spm -> partition") != std::string::npos &&
        Line.find("FFA_MSG_SEND_DIRECT_REQ") != std::string::npos)
      Requests++;
  Costs.ExpectCount("one `varctl get`", "requests", 1, Requests);
}

const bool Added = AddSection({60, "varctl", Run});

} // namespace

} // namespace Bench
