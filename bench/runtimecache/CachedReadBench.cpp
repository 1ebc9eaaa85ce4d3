// GetVariable answered from the normal world's runtime cache against the
// same call sent to the partition as an MM request, over the real partition
// program and the platform; and an enumeration step both ways.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "EfiStatus.h"
#include "VariableAttributes.h"
#include "client/VariableClient.h"
#include "tests/integration/runtimecache/CachedPlatform.h"

namespace {

constexpr EFI_GUID VENDOR = {
    0x6B3F2E10, 0x4C1D, 0x4A8E, {0x9F, 0x21, 0x7D, 0x55, 0x0C, 0xB3, 0x18, 0xE4}};

// One booted platform for the whole program, with twenty variables of 64
// bytes.
bool Filled(CachedPlatform &Booted) {
  const std::vector<uint8_t> Data(64, 0x5A);
  for (char16_t Letter = u'A'; Letter < u'A' + 20; Letter++)
    if (Booted.Cached->SetVariable(u"Bench" + std::u16string(1, Letter), VENDOR,
                                   EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                       EFI_VARIABLE_RUNTIME_ACCESS,
                                   Data) != EFI_SUCCESS)
      throw std::runtime_error("a variable of the benchmark was not written");
  return true;
}

CachedPlatform &Booted() {
  static CachedPlatform Once(PARTITION_PROGRAM, PARTITION_VOLUME);
  static const bool Ready = Filled(Once);
  (void)Ready;
  return Once;
}

void Get(benchmark::State &State, MmClient::VariableClient &Client) {
  for (auto _ : State) {
    const MmClient::VariableClient::Variable Read = Client.GetVariable(u"BenchT", VENDOR, 64);
    if (Read.Status != EFI_SUCCESS)
      State.SkipWithError("GetVariable failed");
    benchmark::DoNotOptimize(Read.Data.data());
  }
}

void Next(benchmark::State &State, MmClient::VariableClient &Client) {
  for (auto _ : State) {
    const MmClient::VariableClient::NextName Step =
        Client.GetNextVariableName(u"BenchJ", VENDOR, 64);
    if (Step.Status != EFI_SUCCESS)
      State.SkipWithError("GetNextVariableName failed");
    benchmark::DoNotOptimize(Step.Name.data());
  }
}

void GetVariableFromTheCache(benchmark::State &State) {
  Get(State, *Booted().Cached);
}
void GetVariableAsAnMmRequest(benchmark::State &State) {
  Get(State, *Booted().Service);
}
void GetNextVariableNameFromTheCache(benchmark::State &State) {
  Next(State, *Booted().Cached);
}
void GetNextVariableNameAsAnMmRequest(benchmark::State &State) {
  Next(State, *Booted().Service);
}

BENCHMARK(GetVariableFromTheCache);
BENCHMARK(GetVariableAsAnMmRequest);
BENCHMARK(GetNextVariableNameFromTheCache);
BENCHMARK(GetNextVariableNameAsAnMmRequest);

} // namespace

BENCHMARK_MAIN();
