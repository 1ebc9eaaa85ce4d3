// How the requests grow with the store: GetVariable of the variable written
// last, a whole enumeration, a replacement and the ReadyToBoot signal (whose
// reclaim for the operating system runs once the store is fuller than its
// threshold) on stores of 1 to 200 variables, each against the null request.
#include <string>
#include <vector>

#include "VariableAttributes.h"
#include "bench/costs/ScalingStore.h"
#include "bench/costs/Section.h"
#include "bench/support/RequestPlatform.h"

namespace Bench {

namespace {

constexpr unsigned ROUNDS = 60;

void Scale(Report &Costs, unsigned Count) {
  RequestPlatform Booted(
      [Count](MmClient::VariableClient &Client) { FillScalingStore(Client, Count); });
  const std::string Store = " (" + std::to_string(Count) + " variables)";
  const auto Measure = [&](const std::string &Name, const Operation &Measured) {
    return Compare(Name + Store, Measured, Booted.Null(), ROUNDS, Booted.Reader());
  };
  const auto Show = [&](const std::string &Name, const Comparison &Figure,
                        const std::string &Note) {
    Costs.Add({"scaling with the store (ratio to the null request)", Name + Store, "null request",
               Figure, Note});
  };
  const auto Add = [&](const std::string &Name, const Operation &Measured,
                       const std::string &Note) { Show(Name, Measure(Name, Measured), Note); };

  // The signal, on a fresh boot of the store as it was filled each time.
  // The store was filled before any end of DXE, so this one writes the error
  // flag variable (this boot's flag: no error): a new record within a block.
  const Comparison First =
      Measure("ReadyToBoot", {.Prepare = [&] { Booted.Restore(RequestPlatform::Phase::Boot); },
                              .Run = [&] { return Booted.Client().ReadyToBoot(); }});
  Costs.ExpectWrites("ReadyToBoot, the store's first: the error flag variable" + Store, 4,
                     First.Rpmb.MostWrites);
  Show("ReadyToBoot", First, "the store's first: writes the error flag variable");
  // At the next boot, on the store the first one left: the flag is there,
  // nothing to write, nothing to free, however little room there is.
  const Comparison Next =
      Measure("ReadyToBoot at the next boot",
              {.Prepare =
                   [&] {
                     Booted.Restore(RequestPlatform::Phase::Boot);
                     Expect(Booted.Client().ReadyToBoot(), "signal ready to boot");
                     Booted.Reboot();
                   },
               .Run = [&] { return Booted.Client().ReadyToBoot(); }});
  Costs.ExpectWrites("ReadyToBoot on an unchanged store" + Store, 0, Next.Rpmb.MostWrites);
  Show("ReadyToBoot at the next boot", Next, "on the store the first one left");

  Booted.Restore(RequestPlatform::Phase::Runtime);
  const std::u16string Last = ScalingName(Count - 1);
  Add("GetVariable", {.Run = [&] { return Booted.Client().GetVariable(Last, VENDOR, 64).Status; }},
      "the one written last");
  size_t Names = 0;
  Add("a whole enumeration",
      {.Run =
           [&] {
             const MmClient::VariableClient::Listing Listed = Booted.Client().ListVariables();
             Names = Listed.Names.size();
             return Listed.Status == EFI_NOT_FOUND ? EFI_SUCCESS : Listed.Status;
           }},
      "");
  Costs.Observe("names in the enumeration" + Store, std::to_string(Names));
  Room Runtime = Room::AtRuntime(Booted, SCALING_ATTRIBUTES);
  uint8_t Byte = 0;
  Add("SetVariable, a replacement",
      {.Prepare = [&] { Runtime.Keep(); },
       .Run =
           [&] {
             const std::vector<uint8_t> Data(SCALING_DATA_SIZE, ++Byte);
             return Booted.Client().SetVariable(Last, VENDOR, SCALING_ATTRIBUTES, Data);
           }},
      "");
}

void Run(Report &Into) {
  for (unsigned Count : SCALING_COUNTS)
    Scale(Into, Count);
}

const bool Added = AddSection({30, "scaling", Run});

} // namespace

} // namespace Bench
