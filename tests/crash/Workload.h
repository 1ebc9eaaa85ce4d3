// A crash-consistency workload: the normal world's operations, in the boots
// they run in, with what each one does to the variables when it succeeds.
// The harness runs it uncut and cut at its RPMB writes, and holds what it
// finds against these effects (VariableModel), never against a re-run.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "EfiGuid.h"
#include "EfiStatus.h"

namespace Crash {

using Bytes = std::vector<uint8_t>;

struct VariableId {
  std::u16string Name;
  EFI_GUID Guid = {};
  bool operator<(const VariableId &Other) const {
    if (Name != Other.Name)
      return Name < Other.Name;
    return std::memcmp(&Guid, &Other.Guid, sizeof(Guid)) < 0;
  }
  bool operator==(const VariableId &Other) const {
    return Name == Other.Name && std::memcmp(&Guid, &Other.Guid, sizeof(Guid)) == 0;
  }
};

// What an operation that succeeds leaves in one variable.
struct Change {
  enum class Kind { Replace, Append, Delete };
  VariableId Variable;
  Kind Does = Kind::Replace;
  Bytes Stored; // the data it holds after a replacement, or the bytes an append adds
};

struct Operation {
  enum class Kind { Write, EndOfDxe, ReadyToBoot, ExitBootServices };
  Kind What = Kind::Write;
  std::string Label;
  // A write: SetVariable's arguments.
  VariableId Variable;
  uint32_t Attributes = 0;
  Bytes Data;
  // What success changes (an event may change variables too: the end of DXE
  // removes the memory-overwrite variables an earlier boot left).
  std::vector<Change> Changes;
  EFI_STATUS Expected = EFI_SUCCESS;
  // A time-based authenticated write (its variable's signer is recorded in
  // certdb, unless it is a key variable).
  bool TimeBased = false;
  // What it returns when it is run again after it landed, when that is not
  // its own status (a deletion of a variable that is gone is EFI_NOT_FOUND).
  std::optional<EFI_STATUS> OnceLanded;
  // EFI_OUT_OF_RESOURCES is an answer too (a write at run time that a cut's
  // leftovers may leave without room); the variables are then unchanged.
  bool MayFindNoRoom = false;
};

struct Workload {
  std::string Name;
  std::string Purpose;
  // Short workloads are cut at every pair of cut points; long ones at random
  // sequences of cuts.
  bool Short = true;
  // After a cut the operation it cut is run again; some workloads leave it
  // and go on with the next one, as a normal world may.
  bool RetryCut = true;
  // Turns the store a first boot formatted into this workload's start; none
  // leaves it as it is.
  std::function<void(Bytes &Store)> Craft;
  // The operations of each boot, in order; a boot starts each list.
  std::vector<std::vector<Operation>> Boots;
};

// Every workload by name; Random(Seed) is one more, made from a seed.
const std::vector<Workload> &Workloads();
Workload RandomWorkload(uint64_t Seed);
// The workload named Name ("random-N" is RandomWorkload(N)); none when unknown.
std::optional<Workload> FindWorkload(const std::string &Name);

} // namespace Crash
