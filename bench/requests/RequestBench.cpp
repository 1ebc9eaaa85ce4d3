// The host-side latency of each variable request over the real partition
// program, the platform and its file-backed RPMB store, with the RPMB
// requests each one made beside it (bench/support/RpmbCounters.h: counted
// around the timed request alone, divided by the iterations).
//
// The requests are made at run time, after ReadyToBoot and ExitBootServices,
// as an operating system makes them; but a volatile variable can only be
// written before ExitBootServices, so that one is made at boot time. A
// benchmark that writes checks the room left between iterations, untimed
// (Room), and when it runs short boots a fresh partition on a copy of the
// store as it was before the first iteration: the store never grows past its
// space and no timed request hides a reclaim.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "EfiStatus.h"
#include "EfiTime.h"
#include "VariableAttributes.h"
#include "bench/support/RpmbCounters.h"
#include "client/MmCommunicateClient.h"
#include "client/SecureBootSigning.h"
#include "client/VariableClient.h"
#include "tests/support/BootedPlatform.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/SecureBootKeys.h"

namespace {

constexpr EFI_GUID VENDOR = {
    0x2D8E61C4, 0x95B7, 0x4F0A, {0xB3, 0x4C, 0x61, 0x0E, 0x7A, 0xD2, 0x58, 0x93}};

constexpr uint32_t BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | BS_RT;
constexpr uint32_t AUTHENTICATED = NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

const std::vector<uint8_t> DATA(64, 0x5A);

// 64 bytes that differ from the ones of every other Count (and from DATA),
// so that no replacement could be skipped as a rewrite of what is stored.
std::vector<uint8_t> Numbered(uint64_t Count) {
  std::vector<uint8_t> Data(64, 0xA5);
  for (size_t Byte = 0; Byte < sizeof(Count); Byte++)
    Data[Byte] = static_cast<uint8_t>(Count >> (8 * Byte));
  return Data;
}

// Seconds after the first authenticated write's time stamp, in months of 28
// days so that every date is valid.
EFI_TIME TimeStamp(uint64_t Seconds) {
  EFI_TIME Time = {};
  Time.Second = static_cast<uint8_t>(Seconds % 60);
  Time.Minute = static_cast<uint8_t>(Seconds / 60 % 60);
  Time.Hour = static_cast<uint8_t>(Seconds / 3600 % 24);
  const uint64_t Days = Seconds / 86400;
  Time.Day = static_cast<uint8_t>(Days % 28 + 1);
  Time.Month = static_cast<uint8_t>(Days / 28 % 12 + 1);
  Time.Year = static_cast<uint16_t>(2030 + Days / (28 * 12));
  return Time;
}

class RequestPlatform {
public:
  RequestPlatform()
      : Booted(PARTITION_PROGRAM, PARTITION_VOLUME, Scratch / "store-0"),
        Signer(MmClient::Signer::FromFiles(SharedSecureBootKeys().Kek.Certificate,
                                           SharedSecureBootKeys().Kek.PrivateKey)) {
    Expect(Variables.SetVariable(u"BenchRead", VENDOR, NV_BS_RT, DATA), "write BenchRead");
    Expect(Variables.SetVariable(u"BenchReplace", VENDOR, NV_BS_RT, DATA), "write BenchReplace");
    Expect(Variables.SetVariable(u"BenchAuth", VENDOR, AUTHENTICATED, NextAuthenticatedWrite()),
           "write BenchAuth");
    std::filesystem::copy_file(Scratch / "store-0", Scratch / "before");
    EnterRuntime();
  }

  MmClient::VariableClient &Client() { return Variables; }
  const Platform::RpmbStatistics &Counts() const { return Booted.RpmbCounts(); }

  // A number never given before, in this program.
  uint64_t NextCount() { return Counted++; }

  // The data of the next replacement of BenchAuth, signed with a time stamp
  // later than the last one's.
  std::vector<uint8_t> NextAuthenticatedWrite() {
    const uint64_t Count = NextCount();
    const MmClient::AuthenticatedWrite Write{u"BenchAuth", VENDOR, AUTHENTICATED, TimeStamp(Count),
                                             Numbered(Count)};
    return MmClient::SignWrite(Write, Signer);
  }

  enum class Phase { Boot, Runtime };

  // A fresh partition in Phase on the store as it was before the first
  // iteration. The file served now stays locked, so each boot takes the
  // other of two copies.
  void Restore(Phase In) {
    const std::filesystem::path Next = Scratch / ("store-" + std::to_string(++Generation % 2));
    std::filesystem::copy_file(Scratch / "before", Next,
                               std::filesystem::copy_options::overwrite_existing);
    Booted.ServeStore(Next);
    Booted.Reboot();
    Now = Phase::Boot;
    if (In == Phase::Runtime)
      EnterRuntime();
  }
  void Restore() { Restore(Now); }
  void Enter(Phase In) {
    if (Now != In)
      Restore(In);
  }

  static void Expect(EFI_STATUS Status, const char *What) {
    if (Status != EFI_SUCCESS)
      throw std::runtime_error(std::string("cannot ") + What);
  }

private:
  void EnterRuntime() {
    Expect(Variables.ReadyToBoot(), "signal ReadyToBoot");
    Expect(Variables.ExitBootServices(), "signal ExitBootServices");
    Now = Phase::Runtime;
  }

  ScratchDirectory Scratch{"bench-requests"};
  BootedPlatform Booted;
  MmClient::MmCommunicateClient Communicate{*Booted.Transport};
  MmClient::VariableClient Variables{Communicate};
  MmClient::Signer Signer;
  uint64_t Counted = 0;
  Phase Now = Phase::Boot;
  unsigned Generation = 0;
};

RequestPlatform &Bench() {
  static RequestPlatform Once;
  return Once;
}

uint64_t Remaining(uint32_t Attributes) {
  const MmClient::VariableClient::Space Space = Bench().Client().QueryVariableInfo(Attributes);
  RequestPlatform::Expect(Space.Status, "query the room left");
  return Space.RemainingVariableStorageSize;
}

// The room left in the store of records of Attributes, kept before each
// iteration.
//
// At run time every record takes room in what QueryVariableInfo reports,
// deleted ones too, until the next boot: the store is restored when less
// than twice the most an iteration has taken is left.
//
// Before run time a deleted record still fills the store but no longer counts
// in that report, so there the room is kept by count instead: Step bytes an
// iteration, restored once they would pass half of the room reported after
// the last restore.
class Room {
public:
  static Room AtRuntime(uint32_t Of) { return Room(Of, RequestPlatform::Phase::Runtime, 0); }
  static Room AtBootTime(uint32_t Of, uint64_t Step) {
    return Room(Of, RequestPlatform::Phase::Boot, Step);
  }

  void Keep() {
    if (In == RequestPlatform::Phase::Boot) {
      if (Used + Step > Budget) {
        Bench().Restore();
        Budget = Remaining(Attributes) / 2;
        Used = 0;
      }
      Used += Step;
      return;
    }
    uint64_t Left = Remaining(Attributes);
    if (Last && *Last > Left)
      LargestStep = std::max(LargestStep, *Last - Left);
    if (Left < 2 * LargestStep) {
      Bench().Restore();
      Left = Remaining(Attributes);
    }
    Last = Left;
  }

private:
  Room(uint32_t Of, RequestPlatform::Phase Phase, uint64_t StepBytes)
      : Attributes(Of), In(Phase), Step(StepBytes) {
    Bench().Enter(In);
    Budget = Remaining(Attributes) / 2;
  }

  uint32_t Attributes;
  RequestPlatform::Phase In;
  uint64_t Step;
  uint64_t Budget = 0, Used = 0;
  std::optional<uint64_t> Last;
  uint64_t LargestStep = 0;
};

// Requests that change nothing: timed whole, counted over the whole loop.
void Reading(benchmark::State &State, const std::function<EFI_STATUS()> &Request) {
  Bench().Enter(RequestPlatform::Phase::Runtime);
  RpmbCounters Counters;
  const Platform::RpmbStatistics Before = Bench().Counts();
  for (auto _ : State) {
    if (Request() != EFI_SUCCESS) {
      State.SkipWithError("the request failed");
      break;
    }
  }
  Counters.Add(Before, Bench().Counts());
  Counters.Report(State);
}

// Requests that write, one timed and counted per iteration. Between them,
// untimed: Tidy undoes the last request, the room of Store is kept, and
// Prepare readies the next request.
struct Untimed {
  std::function<void()> Tidy = [] {};
  std::function<void()> Prepare = [] {};
};

void Writing(benchmark::State &State, Room Store, const Untimed &Steps,
             const std::function<EFI_STATUS()> &Request) {
  RpmbCounters Counters;
  bool Made = false;
  for (auto _ : State) {
    State.PauseTiming();
    if (Made)
      Steps.Tidy();
    Store.Keep();
    Steps.Prepare();
    const Platform::RpmbStatistics Before = Bench().Counts();
    State.ResumeTiming();
    const EFI_STATUS Status = Request();
    Counters.Add(Before, Bench().Counts());
    Made = Status == EFI_SUCCESS;
    if (!Made) {
      State.SkipWithError("the request failed");
      break;
    }
  }
  if (Made)
    Steps.Tidy();
  Counters.Report(State);
}

void GetVariable(benchmark::State &State) {
  Reading(State, [] { return Bench().Client().GetVariable(u"BenchRead", VENDOR, 64).Status; });
}

void GetNextVariableName(benchmark::State &State) {
  Reading(State,
          [] { return Bench().Client().GetNextVariableName(u"BenchRead", VENDOR, 64).Status; });
}

void QueryVariableInfo(benchmark::State &State) {
  Reading(State, [] { return Bench().Client().QueryVariableInfo(NV_BS_RT).Status; });
}

// A variable that does not exist yet; it is deleted again after each request.
void NewVariable(benchmark::State &State, uint32_t Attributes, Room Store) {
  MmClient::VariableClient &Client = Bench().Client();
  Writing(State, Store,
          {.Tidy =
               [&] {
                 RequestPlatform::Expect(Client.SetVariable(u"BenchNew", VENDOR, Attributes, {}),
                                         "delete BenchNew");
               }},
          [&] { return Client.SetVariable(u"BenchNew", VENDOR, Attributes, DATA); });
}

void SetVariableNewNonVolatile(benchmark::State &State) {
  NewVariable(State, NV_BS_RT, Room::AtRuntime(NV_BS_RT));
}

// At boot time. The room one record takes is what the report loses while
// the variable exists.
void SetVariableNewVolatile(benchmark::State &State) {
  Bench().Enter(RequestPlatform::Phase::Boot);
  MmClient::VariableClient &Client = Bench().Client();
  const uint64_t Before = Remaining(BS_RT);
  RequestPlatform::Expect(Client.SetVariable(u"BenchNew", VENDOR, BS_RT, DATA), "write BenchNew");
  const uint64_t Step = Before - Remaining(BS_RT);
  RequestPlatform::Expect(Client.SetVariable(u"BenchNew", VENDOR, BS_RT, {}), "delete BenchNew");
  NewVariable(State, BS_RT, Room::AtBootTime(BS_RT, Step));
}

// Its 64 bytes by 64 others, each time.
void SetVariableReplacement(benchmark::State &State) {
  std::vector<uint8_t> Data;
  Writing(State, Room::AtRuntime(NV_BS_RT),
          {.Prepare = [&] { Data = Numbered(Bench().NextCount()); }},
          [&] { return Bench().Client().SetVariable(u"BenchReplace", VENDOR, NV_BS_RT, Data); });
}

// The variable is written before each request, which deletes it.
void SetVariableDelete(benchmark::State &State) {
  MmClient::VariableClient &Client = Bench().Client();
  Writing(State, Room::AtRuntime(NV_BS_RT),
          {.Prepare =
               [&] {
                 RequestPlatform::Expect(Client.SetVariable(u"BenchDelete", VENDOR, NV_BS_RT, DATA),
                                         "write BenchDelete");
               }},
          [&] { return Client.SetVariable(u"BenchDelete", VENDOR, NV_BS_RT, {}); });
}

// A time-based authenticated replacement signed by the certificate of the
// first write: the signature is made between iterations, its verification
// is timed.
void SetVariableAuthenticated(benchmark::State &State) {
  std::vector<uint8_t> Data;
  Writing(State, Room::AtRuntime(NV_BS_RT),
          {.Prepare = [&] { Data = Bench().NextAuthenticatedWrite(); }},
          [&] { return Bench().Client().SetVariable(u"BenchAuth", VENDOR, AUTHENTICATED, Data); });
}

BENCHMARK(GetVariable);
BENCHMARK(GetNextVariableName);
BENCHMARK(QueryVariableInfo);
BENCHMARK(SetVariableNewNonVolatile);
BENCHMARK(SetVariableReplacement);
BENCHMARK(SetVariableDelete);
BENCHMARK(SetVariableNewVolatile);
BENCHMARK(SetVariableAuthenticated);

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 2;
  try {
    (void)Bench(); // booted and filled before the first benchmark, or not at all
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "%s\n", Error.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
