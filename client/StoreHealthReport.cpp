#include "client/StoreHealthReport.h"

#include <cstring>

#include "HexText.h"
#include "StatusText.h"
#include "VariableVendorGuids.h"

namespace MmClient {

namespace {

std::string Joined(const std::vector<std::string> &Words) {
  std::string Text;
  for (const std::string &Word : Words) {
    Text += (Text.empty() ? "" : ", ") + Word;
  }
  return Text;
}

std::string Counted(uint32_t Count, const std::string &One, const std::string &Many) {
  return std::to_string(Count) + " " + (Count == 1 ? One : Many);
}

// What the damage of this boot cost, as one phrase; empty when there was none.
std::string DamagePhrase(const STORE_HEALTH &Health) {
  std::vector<std::string> Parts;
  if (Health.Found & STORE_HEALTH_BYTES_DROPPED) {
    Parts.push_back(Counted(Health.BytesDropped, "byte", "bytes") + " dropped in " +
                    Counted(Health.DamagedStretches, "stretch", "stretches") + " from offset " +
                    HostText::Hex(Health.FirstDamage) + " of the NV store, " +
                    Counted(Health.RecordsSalvaged, "record", "records") + " salvaged after it");
  }
  if (Health.Found & STORE_HEALTH_HEADER_REWRITTEN) {
    Parts.push_back("the NV headers written again, every record kept");
  }
  if (Health.KeysNamed != 0) {
    Parts.push_back("the dropped bytes named " + Joined(StoreKeyNames(Health.KeysNamed)));
  }
  return Joined(Parts);
}

constexpr const char *HELD_CLOSED =
    "secure boot is held closed (no PK, key variables lost to damage: not setup mode) until a "
    "physically present user in custom mode enrols PK";

} // namespace

StoreHealthReport ReadStoreHealth(VariableClient &Client) {
  const VariableClient::Variable Read =
      Client.ReadVariable(std::u16string_view(STORE_HEALTH_NAME, std::size(STORE_HEALTH_NAME) - 1),
                          VAR_ERROR_FLAG_GUID);
  StoreHealthReport Report;
  Report.Status = Read.Status;
  if (Read.Status != EFI_SUCCESS) {
    return Report;
  }
  if (Read.Data.size() != sizeof(STORE_HEALTH)) {
    Report.Status = EFI_INCOMPATIBLE_VERSION;
    return Report;
  }
  std::memcpy(&Report.Health, Read.Data.data(), sizeof(STORE_HEALTH));
  if (Report.Health.Revision != STORE_HEALTH_REVISION) {
    Report.Status = EFI_INCOMPATIBLE_VERSION;
  }
  return Report;
}

std::vector<std::string> StoreKeyNames(uint32_t Bits) {
  std::vector<std::string> Names;
  for (const auto &[Bit, Name] : {std::pair{STORE_KEY_PK, "PK"}, std::pair{STORE_KEY_KEK, "KEK"},
                                  std::pair{STORE_KEY_DB, "db"}, std::pair{STORE_KEY_DBX, "dbx"}}) {
    if (Bits & Bit) {
      Names.emplace_back(Name);
    }
  }
  return Names;
}

std::string StoreHealthWarning(const StoreHealthReport &Report) {
  // A read that failed says nothing of the store: the command's own reads
  // report such a service.
  if (Report.Status != EFI_SUCCESS) {
    return {};
  }
  const STORE_HEALTH &Health = Report.Health;
  std::string Line;
  if (const std::string Damage = DamagePhrase(Health); !Damage.empty()) {
    Line = "the store was damaged at this boot: " + Damage;
  }
  if (Health.Found & STORE_HEALTH_KEYS_LOST) {
    Line += (Line.empty() ? "" : "; ") + std::string(HELD_CLOSED);
  }
  return Line;
}

std::string FormatStoreHealth(const StoreHealthReport &Report) {
  if (Report.Status == EFI_NOT_FOUND) {
    return "damage found at this boot: none\n";
  }
  if (Report.Status != EFI_SUCCESS) {
    return "damage found at this boot: unknown (" + HostText::StatusName(Report.Status) + ")\n";
  }
  const STORE_HEALTH &Health = Report.Health;
  const std::string Damage = DamagePhrase(Health);
  std::string Text = "damage found at this boot: " + (Damage.empty() ? "none" : Damage) + "\n";
  if (Health.Found & STORE_HEALTH_KEYS_LOST) {
    Text += std::string(HELD_CLOSED) + "; lost: " + Joined(StoreKeyNames(Health.KeysLost)) + "\n";
  }
  return Text;
}

} // namespace MmClient
