// GetVariable and GetNextVariableName answered from the normal world's
// runtime cache against the same calls sent to the partition as MM
// requests, with the cache registered and twenty variables of 64 bytes.
#include <string>
#include <vector>

#include "VariableAttributes.h"
#include "bench/costs/Section.h"
#include "bench/support/RequestPlatform.h"
#include "tests/integration/runtimecache/CachedPlatform.h"

namespace Bench {

namespace {

constexpr unsigned ROUNDS = 400;

void Run(Report &Costs) {
  // Local to Run, so this platform is gone before another section builds its own: a process can
  // hold only one at a time.
  CachedPlatform Booted(PARTITION_PROGRAM, PARTITION_VOLUME);
  const std::vector<uint8_t> Data(64, 0x5A);
  // The bound is exclusive: u'A' + 20 is u'U', so the names run from BenchA to BenchT. The lookups
  // below rely on BenchT, the last one written, and BenchJ, the tenth.
  for (char16_t Letter = u'A'; Letter < u'A' + 20; Letter++)
    Expect(Booted.Cached->SetVariable(u"Bench" + std::u16string(1, Letter), VENDOR,
                                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                          EFI_VARIABLE_RUNTIME_ACCESS,
                                      Data),
           "write a variable of the cache");
  // Client is captured by reference, so it must outlive the returned Operation; both clients
  // belong to Booted, which lasts until Run ends.
  const auto Get = [](MmClient::VariableClient &Client) {
    return Operation{.Run = [&Client] { return Client.GetVariable(u"BenchT", VENDOR, 64).Status; }};
  };
  const auto Next = [](MmClient::VariableClient &Client) {
    return Operation{
        .Run = [&Client] { return Client.GetNextVariableName(u"BenchJ", VENDOR, 64).Status; }};
  };
  const RpmbReader Counts = [&Booted] { return Booted.Booted.RpmbCounts(); };
  // Both sides make the identical call and differ only in the client, so the ratio compares the
  // two paths alone.
  Costs.Add(
      {"runtime cache (ratio to the same MM request)", "GetVariable from the cache", "MM request",
       Compare("a cached GetVariable", Get(*Booted.Cached), Get(*Booted.Service), ROUNDS, Counts),
       ""});
  Costs.Add({"runtime cache (ratio to the same MM request)", "GetNextVariableName from the cache",
             "MM request",
             Compare("a cached GetNextVariableName", Next(*Booted.Cached), Next(*Booted.Service),
                     ROUNDS, Counts),
             ""});
}

// Initialised before main, which sorts sections by place: 50 runs after the journal's 20, and
// --only matches "cache".
const bool Added = AddSection({50, "cache", Run});

} // namespace

} // namespace Bench
