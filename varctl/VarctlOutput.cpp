/*
 * Turns variables, statuses and reports into what a command puts out: text returned as strings,
 * fields added to a JSON document, or a file. The text and Put functions print nothing themselves.
 * A caller passes one document through several Put functions, which add their own keys, and the
 * ordered JSON type keeps the keys in the order of those calls. WriteWholeFile alone touches the
 * system, and it reports failure by throwing.
 */
#include "varctl/VarctlOutput.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "GuidText.h"
#include "HexText.h"
#include "HostError.h"
#include "StatusText.h"
#include "varctl/VariableText.h"

namespace Varctl {

std::string ListLine(std::u16string_view Name, const EFI_GUID &Guid, uint32_t Attributes,
                     size_t DataSize) {
  return TextOfGuid(Guid) + " " + TextOfAttributes(Attributes) + " " + std::to_string(DataSize) +
         " " + TextOfName(Name) + "\n";
}

std::string DumpEntry(std::u16string_view Name, const EFI_GUID &Guid, uint32_t Attributes,
                      std::span<const uint8_t> Data) {
  char Size[32];
  // "0x", at most 16 digits for a 64-bit size and the terminator take 19 of the 32 characters.
  std::snprintf(Size, sizeof(Size), "0x%zX", Data.size());
  return "Variable " + TextOfAttributes(Attributes) + " '" + TextOfGuid(Guid) + ":" +
         TextOfName(Name) + "' DataSize = " + Size + "\n" + HexDump(Data);
}

// Empty data gives an empty string. 18 bytes give two lines, at 00000000 and 00000010; the second
// holds 2 bytes and 14 blank fields.
std::string HexDump(std::span<const uint8_t> Data) {
  std::string Text;
  for (size_t Line = 0; Line < Data.size(); Line += 16) {
    char Field[16];
    std::snprintf(Field, sizeof(Field), "  %08zX:", Line);
    Text += Field;
    std::string Printable;
    for (size_t At = Line; At < Line + 16; At++) {
      if (At >= Data.size()) {
        // Three blanks replace the separator and two digits of a byte, so the stars of a short
        // last line stay in their column.
        Text += "   ";
        continue;
      }
      std::snprintf(Field, sizeof(Field), "%c%02X", At - Line == 8 ? '-' : ' ', Data[At]);
      Text += Field;
      Printable += Data[At] >= 0x20 && Data[At] < 0x7F ? static_cast<char>(Data[At]) : '.';
    }
    Text += "  *" + Printable + "*\n";
  }
  return Text;
}

void PutVariable(Json &Document, std::u16string_view Name, const EFI_GUID &Guid) {
  Document["name"] = TextOfName(Name);
  Document["guid"] = HostText::FormatGuid(Guid);
  const std::optional<std::string_view> Alias = GuidAliasOf(Guid);
  // Both arms are Json so that the conditional has one type.
  Document["guid_name"] = Alias ? Json(std::string(*Alias)) : Json(nullptr);
}

void PutAttributes(Json &Document, uint32_t Attributes) {
  Document["attributes"] = TextOfAttributes(Attributes);
  Document["attributes_value"] = Attributes;
}

void PutOutcome(Json &Document, const EFI_STATUS *Status, int Exit, std::string_view Error) {
  if (Status != nullptr)
    Document["status"] = HostText::StatusName(*Status);
  // Follows the exit code and not Status, which may be null.
  Document["ok"] = Exit == 0;
  Document["exit"] = Exit;
  if (!Error.empty())
    Document["error"] = std::string(Error);
}

void PutSecureBootState(Json &Document, const MmClient::SecureBootState &State) {
  const std::pair<const char *, const std::optional<uint8_t> *> Flags[] = {
      {"setup_mode", &State.SetupMode},
      {"secure_boot", &State.SecureBoot},
      {"secure_boot_enable", &State.SecureBootEnable},
      {"custom_mode", &State.CustomMode},
      {"vendor_keys", &State.VendorKeys},
  };
  // The test on *Value asks whether the flag was read, not what it holds: a flag of 0 is written
  // as 0, an absent one as null.
  for (const auto &[Field, Value] : Flags)
    Document[Field] = *Value ? Json(**Value) : Json(nullptr);
  // Made an array first, so that an empty list is written as [] and not as null.
  Document["keys"] = Json::array();
  for (const MmClient::SecureBootState::KeyVariable &Key : State.Keys) {
    Json Entry;
    Entry["name"] = Key.Name;
    Entry["present"] = Key.Present;
    Entry["signatures"] = Key.Signatures;
    Entry["unread"] = Key.Unread;
    Document["keys"].push_back(std::move(Entry));
  }
  Document["failed_reads"] = Json::array();
  for (const auto &[Name, Status] : State.Failed)
    Document["failed_reads"].push_back({{"name", Name}, {"status", HostText::StatusName(Status)}});
}

void PutStoreHealth(Json &Document, const MmClient::StoreHealthReport &Report) {
  // Nothing found is a health of zeroes.
  const STORE_HEALTH Health = Report.Status == EFI_SUCCESS ? Report.Health : STORE_HEALTH{};
  // Either bit is enough: a rewritten header counts as damage even when the bit for dropped bytes
  // is clear.
  Document["damaged"] =
      (Health.Found & (STORE_HEALTH_BYTES_DROPPED | STORE_HEALTH_HEADER_REWRITTEN)) != 0;
  Document["damaged_stretches"] = Health.DamagedStretches;
  Document["bytes_dropped"] = Health.BytesDropped;
  Document["first_damage"] = Health.FirstDamage;
  Document["records_salvaged"] = Health.RecordsSalvaged;
  Document["headers_rewritten"] = (Health.Found & STORE_HEALTH_HEADER_REWRITTEN) != 0;
  Document["keys_named"] = MmClient::StoreKeyNames(Health.KeysNamed);
  Document["held_closed"] = (Health.Found & STORE_HEALTH_KEYS_LOST) != 0;
  Document["keys_lost"] = MmClient::StoreKeyNames(Health.KeysLost);
}

void WriteWholeFile(const std::string &Path, std::span<const uint8_t> Bytes) {
  std::string Temporary = Path + ".XXXXXX";
  // mkstemp fills in the X's within Temporary, so the later steps use the real name. Being beside
  // Path, the new file is on the same file system, which rename needs.
  const int File = mkstemp(Temporary.data());
  if (File < 0)
    throw Host::Error("cannot write " + Path + ": " + std::strerror(errno));
  std::string Why;
  // write may take fewer bytes than asked, so Done moves on by what it took; an interrupted call
  // is simply repeated. Why doubles as the failure flag, and the steps after a failure leave the
  // first reason in place.
  for (size_t Done = 0; Done < Bytes.size() && Why.empty();) {
    const ssize_t Wrote = write(File, Bytes.data() + Done, Bytes.size() - Done);
    if (Wrote < 0 && errno != EINTR)
      Why = std::strerror(errno);
    else if (Wrote > 0)
      Done += static_cast<size_t>(Wrote);
  }
  // Synced before the rename, so that Path does not come to name a file whose data has not reached
  // the disk.
  if (Why.empty() && fsync(File) != 0)
    Why = std::strerror(errno);
  // Closed even after a failed write, so the descriptor is not leaked.
  if (close(File) != 0 && Why.empty())
    Why = std::strerror(errno);
  if (Why.empty() && std::rename(Temporary.c_str(), Path.c_str()) != 0)
    Why = std::strerror(errno);
  if (Why.empty())
    return;
  std::remove(Temporary.c_str());
  throw Host::Error("cannot write " + Path + ": " + Why);
}

} // namespace Varctl
