// What the variables may hold at each point of a workload run with cuts:
// for every variable the workload writes, the values it may hold (its last
// write that succeeded, and each write cut since, old or new, whole); for
// every other variable, what the first boot found. A boot's reading narrows
// a variable to the value read, so that no later boot may read an older one.
// What a boot itself changes (CustomMode, SecureBootEnable, the error flag,
// the secure-boot mode variables, certdb's nodes) is held to its own rule.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "client/VariableClient.h"
#include "tests/crash/Workload.h"

namespace Crash {

struct StoredValue {
  uint32_t Attributes = 0;
  Bytes Data;
  bool operator==(const StoredValue &) const = default;
};

// Every variable a boot sees, read through the service.
using Snapshot = std::map<VariableId, StoredValue>;
Snapshot ReadAllVariables(MmClient::VariableClient &Variables);

std::string Describe(const VariableId &Variable);
std::string Describe(const std::optional<Bytes> &Value);

class VariableModel {
public:
  // The workload's own variables start as the first boot found them.
  VariableModel(const Workload &Work, const Snapshot &First);

  // The problems with what a boot found (empty when it holds); each of the
  // workload's variables is narrowed to what was found.
  std::vector<std::string> Check(const Snapshot &Found);

  // The status the operation must return now, from the state the model holds.
  EFI_STATUS Predict(const Operation &Op) const;
  // The operation returned Status; what it changed is the model's now.
  void Finished(const Operation &Op, EFI_STATUS Status);
  // The power went during the operation: each variable it changes may hold
  // its old or its new value.
  void Cut(const Operation &Op);

private:
  using Values = std::vector<std::optional<Bytes>>;
  static std::optional<Bytes> Apply(const Change &C, const std::optional<Bytes> &Before);
  std::optional<Bytes> Current(const VariableId &Variable) const;

  std::map<VariableId, Values> Possible;
  std::map<VariableId, uint32_t> TimeBasedPrivate; // the private authenticated ones
  Snapshot Others;
};

} // namespace Crash
