/*
 * Tracks what the variables may hold while writes succeed or are cut, and judges each boot's
 * reading by it. ReadAllVariables makes the reading; the model splits the first one into the
 * variables the workload changes, each with a list of possible values, and all the others.
 * Finished and Cut move those lists on, and Check narrows each to the value just read. Predict
 * needs a single value for a write, so a boot must be checked after a cut before the next write is
 * predicted.
 */
#include "tests/crash/VariableModel.h"

#include <algorithm>
#include <set>

#include "HexText.h"
#include "SecureBootVariables.h"
#include "StatusText.h"
#include "StoreHealth.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "tests/support/SecureBootKeys.h"

namespace Crash {

namespace {

const VariableId Pk{u"PK", EFI_GLOBAL_VARIABLE};
const VariableId SetupMode{SETUP_MODE_NAME, EFI_GLOBAL_VARIABLE};
const VariableId SecureBoot{SECURE_BOOT_NAME, EFI_GLOBAL_VARIABLE};
const VariableId SecureBootEnable{SECURE_BOOT_ENABLE_NAME, SECURE_BOOT_ENABLE_GUID};
const VariableId CustomMode{CUSTOM_MODE_NAME, CUSTOM_MODE_GUID};
const VariableId CertDb{CERT_DB_NAME, CERT_DB_GUID};
const VariableId ErrorFlag{u"VarErrorFlag", VAR_ERROR_FLAG_GUID};
// What a boot found wrong with the store: that boot's own report.
const VariableId StoreHealth{STORE_HEALTH_NAME, VAR_ERROR_FLAG_GUID};

// For messages only: a unit outside ASCII becomes a question mark, so different names can look
// alike.
std::string Narrow(const std::u16string &Text) {
  std::string Out;
  for (char16_t Unit : Text)
    Out.push_back(Unit < 0x80 ? static_cast<char>(Unit) : '?');
  return Out;
}

// The (name, GUID) of each node of a certificate database: a 32-bit total
// size, then nodes of a GUID, their own size, the name's length in
// characters and the signer's record's size, the name in UTF-16 (no
// terminator) and the signer's record.
std::optional<std::set<VariableId>> CertDbNodes(const Bytes &Data) {
  // Little-endian, whatever the host: bytes 20 01 00 00 give 0x120, or 288. The caller must make
  // sure that four bytes are there.
  auto Word = [&Data](size_t At) {
    return uint32_t{Data[At]} | uint32_t{Data[At + 1]} << 8 | uint32_t{Data[At + 2]} << 16 |
           uint32_t{Data[At + 3]} << 24;
  };
  // The length test guards Word(0). A database without nodes is four bytes holding the number 4,
  // and gives an empty set, not none.
  if (Data.size() < 4 || Word(0) != Data.size())
    return std::nullopt;
  std::set<VariableId> Nodes;
  for (size_t At = 4; At < Data.size();) {
    // The 16 bytes of the GUID and three 32-bit words.
    constexpr size_t NODE_HEADER = 28;
    if (Data.size() - At < NODE_HEADER)
      return std::nullopt;
    const uint32_t NodeSize = Word(At + 16), NameLength = Word(At + 20);
    // The first test keeps the subtraction from wrapping and makes At advance on each pass.
    // Dividing the room, instead of doubling NameLength, avoids overflow: a node of 40 bytes has
    // 12 after its header, so a name of at most 6 characters.
    if (NodeSize < NODE_HEADER || NodeSize > Data.size() - At ||
        NameLength > (NodeSize - NODE_HEADER) / 2)
      return std::nullopt;
    VariableId Node;
    std::memcpy(&Node.Guid, &Data[At], sizeof(EFI_GUID));
    for (size_t Unit = 0; Unit < NameLength; Unit++)
      Node.Name.push_back(static_cast<char16_t>(Data[At + NODE_HEADER + 2 * Unit] |
                                                Data[At + NODE_HEADER + 2 * Unit + 1] << 8));
    Nodes.insert(Node);
    At += NodeSize;
  }
  return Nodes;
}

} // namespace

std::string Describe(const VariableId &Variable) {
  return "\"" + Narrow(Variable.Name) + "\" " + GuidText(Variable.Guid);
}

std::string Describe(const std::optional<Bytes> &Value) {
  // Absent and empty are different values to the model, so they read differently: an empty one is
  // "0 bytes".
  if (!Value)
    return "(absent)";
  std::string Text = std::to_string(Value->size()) + " bytes";
  if (!Value->empty()) {
    const size_t Shown = std::min<size_t>(Value->size(), 12);
    Text += " " + HostText::HexBytes(std::span(Value->data(), Shown)) +
            (Shown < Value->size() ? "..." : "");
  }
  return Text;
}

Snapshot ReadAllVariables(MmClient::VariableClient &Variables) {
  Snapshot All;
  const MmClient::VariableClient::Listing Listing = Variables.ListVariables();
  // EFI_NOT_FOUND is how UEFI ends an enumeration after the last name; any other status means the
  // list is incomplete.
  if (Listing.Status != EFI_NOT_FOUND)
    throw std::runtime_error("the enumeration ended with " + HostText::StatusName(Listing.Status));
  for (const MmClient::VariableClient::VariableName &Each : Listing.Names) {
    const VariableId Id{Each.Name, Each.Guid};
    // A broken listing is thrown, not returned as a problem, because no snapshot could represent
    // it: the map holds one value for each name and GUID.
    if (All.contains(Id))
      throw std::runtime_error("the enumeration lists " + Describe(Id) + " twice");
    const MmClient::VariableClient::Variable Read = Variables.ReadVariable(Each.Name, Each.Guid);
    if (Read.Status != EFI_SUCCESS)
      throw std::runtime_error("the enumeration lists " + Describe(Id) + " but reading it gives " +
                               HostText::StatusName(Read.Status));
    All[Id] = {Read.Attributes, Read.Data};
  }
  return All;
}

VariableModel::VariableModel(const Workload &Work, const Snapshot &First) : Others(First) {
  for (const std::vector<Operation> &Boot : Work.Boots) {
    for (const Operation &Op : Boot) {
      for (const Change &C : Op.Changes) {
        // The first mention sets the start; later operations on the same variable must not add to
        // it.
        if (Possible.contains(C.Variable))
          continue;
        const auto Found = First.find(C.Variable);
        Possible[C.Variable] = {Found == First.end() ? std::nullopt
                                                     : std::optional<Bytes>(Found->second.Data)};
        // Keeps Possible and Others disjoint, so that Check holds each variable to one of the two
        // rules.
        Others.erase(C.Variable);
      }
      const auto Is = [&Op](const EFI_GUID &Guid) {
        return std::memcmp(&Op.Variable.Guid, &Guid, sizeof(Guid)) == 0;
      };
      // Key variables have no certdb node and are left out. What remains is the set of candidates
      // from which Check works out the expected nodes.
      if (Op.TimeBased && !Is(EFI_GLOBAL_VARIABLE) && !Is(EFI_IMAGE_SECURITY_DATABASE_GUID) &&
          (Op.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0)
        TimeBasedPrivate[Op.Variable] = Op.Attributes;
    }
  }
}

std::optional<Bytes> VariableModel::Current(const VariableId &Variable) const {
  const auto Found = Possible.find(Variable);
  // After Cut a variable may have two possible values, and no single status could be predicted
  // from them.
  if (Found == Possible.end() || Found->second.size() != 1)
    throw std::logic_error("the model holds more than one value of " + Describe(Variable));
  return Found->second.front();
}

std::optional<Bytes> VariableModel::Apply(const Change &C, const std::optional<Bytes> &Before) {
  switch (C.Does) {
  case Change::Kind::Replace:
    return C.Stored;
  case Change::Kind::Append: {
    // An append to an absent variable starts from nothing and so creates it: 03 added to 01 02
    // gives 01 02 03, and added to none gives 03.
    Bytes After = Before.value_or(Bytes{});
    After.insert(After.end(), C.Stored.begin(), C.Stored.end());
    return After;
  }
  case Change::Kind::Delete:
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> VariableModel::Check(const Snapshot &Found) {
  std::vector<std::string> Problems;
  auto ValueOf = [&Found](const VariableId &Id) -> std::optional<Bytes> {
    const auto At = Found.find(Id);
    return At == Found.end() ? std::nullopt : std::optional<Bytes>(At->second.Data);
  };

  for (auto &[Id, May] : Possible) {
    const std::optional<Bytes> Now = ValueOf(Id);
    // Absence is a value like the others here. If a cut write left old and new both possible and
    // this boot reads the new one, a later boot that reads the old one is a problem.
    if (std::find(May.begin(), May.end(), Now) == May.end()) {
      std::string Allowed;
      for (const std::optional<Bytes> &Value : May)
        Allowed += "\n      " + Describe(Value);
      Problems.push_back(Describe(Id) + " holds " + Describe(Now) +
                         ", none of the values it may hold:" + Allowed);
    }
    // Read once, it may never go back.
    May = {Now};
  }

  // The secure-boot state follows PK.
  const bool UserMode = ValueOf(Pk).has_value();
  const std::optional<Bytes> Enable = ValueOf(SecureBootEnable);
  // An absent variable never equals a byte string, so a missing SetupMode is reported too; the
  // same holds for SecureBoot and CustomMode below.
  if (ValueOf(SetupMode) != Bytes{UserMode ? uint8_t{0} : uint8_t{1}})
    Problems.push_back("SetupMode is " + Describe(ValueOf(SetupMode)) + " with PK " +
                       (UserMode ? "enrolled" : "absent"));
  // An absent SecureBootEnable counts as enabled; one that is present must be the single byte 1.
  const bool On = UserMode && (!Enable || Enable == Bytes{1});
  if (ValueOf(SecureBoot) != Bytes{On ? uint8_t{1} : uint8_t{0}})
    Problems.push_back("SecureBoot is " + Describe(ValueOf(SecureBoot)) + " with PK " +
                       (UserMode ? "enrolled" : "absent"));
  if (ValueOf(CustomMode) != Bytes{0})
    Problems.push_back("CustomMode is " + Describe(ValueOf(CustomMode)) +
                       " after start-up reset it");
  if (const std::optional<Bytes> Db = ValueOf(CertDb)) {
    // Expected is built from this same reading, so a variable and its node must come and go
    // together: a cut that leaves one without the other is a problem.
    std::set<VariableId> Expected;
    for (const auto &[Id, Attributes] : TimeBasedPrivate)
      if (ValueOf(Id))
        Expected.insert(Id);
    const std::optional<std::set<VariableId>> Nodes = CertDbNodes(*Db);
    if (!Nodes)
      Problems.push_back("certdb is malformed: " + Describe(Db));
    else if (*Nodes != Expected)
      Problems.push_back("certdb has " + std::to_string(Nodes->size()) + " nodes for the " +
                         std::to_string(Expected.size()) +
                         " private authenticated variables that exist");
  } else {
    Problems.push_back("certdb is gone");
  }

  // Nothing else changes, and nothing appears; what a boot writes of its own
  // is held to its rule above.
  const std::set<VariableId> OwnRules = {SetupMode, SecureBoot, CustomMode, CertDb};
  for (const auto &[Id, Value] : Found) {
    if (Possible.contains(Id) || OwnRules.contains(Id) || Id == ErrorFlag || Id == StoreHealth)
      continue;
    // Unlike the workload's variables, these are compared by attributes as well as data.
    const auto Before = Others.find(Id);
    if (Before == Others.end()) {
      // Start-up creates SecureBootEnable in user mode, enabled; it stays.
      if (Id == SecureBootEnable && Value.Data == Bytes{1})
        continue;
      Problems.push_back(Describe(Id) + " appeared: " + Describe(Value.Data));
    } else if (Before->second != Value) {
      Problems.push_back(Describe(Id) + " changed from " + Describe(Before->second.Data) + " to " +
                         Describe(Value.Data));
    }
  }
  // The loop above walks what was found, so a variable that vanished shows only in this pass over
  // the baseline.
  for (const auto &[Id, Value] : Others)
    if (!Found.contains(Id) && !OwnRules.contains(Id) && Id != ErrorFlag && Id != StoreHealth)
      Problems.push_back(Describe(Id) + " is gone");
  return Problems;
}

EFI_STATUS VariableModel::Predict(const Operation &Op) const {
  // Events, and writes that are to change nothing, do not depend on the state.
  if (Op.What != Operation::Kind::Write || Op.Changes.empty())
    return Op.Expected;
  // The first change alone decides the status, even when the operation has more.
  const Change &C = Op.Changes.front();
  const std::optional<Bytes> Now = Current(C.Variable);
  // A change that would alter nothing counts as landed: a replacement by the same data, or a
  // deletion of what is gone. Append is excluded because adding no bytes also leaves the value as
  // it was.
  const bool Landed = Apply(C, Now) == Now && C.Does != Change::Kind::Append;
  if (Op.OnceLanded && Landed && Op.Expected == EFI_SUCCESS)
    return *Op.OnceLanded;
  // Reached when a deletion landed before its cut and OnceLanded gives no other status to expect.
  if (C.Does == Change::Kind::Delete && !Now)
    return EFI_NOT_FOUND;
  return Op.Expected;
}

void VariableModel::Finished(const Operation &Op, EFI_STATUS Status) {
  // A refused write, or one that found no room, leaves the possible values as they were.
  if (Status != EFI_SUCCESS)
    return;
  for (const Change &C : Op.Changes) {
    Values &Held = Possible[C.Variable];
    for (std::optional<Bytes> &Value : Held)
      Value = Apply(C, Value);
  }
}

void VariableModel::Cut(const Operation &Op) {
  for (const Change &C : Op.Changes) {
    Values &Held = Possible[C.Variable];
    // A copy, because push_back on Held could invalidate the iteration.
    const Values Before = Held;
    for (const std::optional<Bytes> &Value : Before) {
      std::optional<Bytes> After = Apply(C, Value);
      // The old values stay and each new one is added once: 01 02 cut while appending 03 may be 01
      // 02 or 01 02 03. Each variable is widened by itself, so an operation with two changes may
      // be found with only one of them made.
      if (std::find(Held.begin(), Held.end(), After) == Held.end())
        Held.push_back(std::move(After));
    }
  }
}

} // namespace Crash
