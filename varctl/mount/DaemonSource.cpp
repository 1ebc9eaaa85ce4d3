/*
 * Turns each variable operation into the words of a varctl command, sends them over the daemon's
 * socket and reads the result from the JSON that comes back. Ask is the one path to the daemon: it
 * yields the status, and the callers read further fields only after EFI_SUCCESS. A missing reply
 * throws SourceGone, while a reply without the expected fields is EFI_DEVICE_ERROR.
 */
#include "varctl/mount/DaemonSource.h"

#include <sys/stat.h>

#include "GuidText.h"
#include "HexText.h"
#include "StatusText.h"
#include "VariableAttributes.h"
#include "varctl/DaemonClient.h"
#include "varctl/VariableText.h"

namespace VarctlMount {

namespace {

constexpr uint32_t LISTED_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The words that name Key on a command line; empty for a name that a
// command line takes for an option.
std::optional<std::vector<std::string>> Named(const VariableKey &Key) {
  const std::string Name = Varctl::TextOfName(Key.Name);
  // Checked on the printed form, since that is what the command line receives.
  if (Name.starts_with("--") || Name == "-h")
    return std::nullopt;
  return std::vector<std::string>{Name, "--guid", HostText::FormatGuid(Key.Guid)};
}

} // namespace

DaemonSource::DaemonSource(std::string SocketPath) : Socket(std::move(SocketPath)) {}

EFI_STATUS DaemonSource::Ask(std::vector<std::string> Words, Varctl::Json &Document) {
  Varctl::Daemon::Request Asked;
  Asked.Directory = "/";
  Asked.Words = std::move(Words);
  Asked.Words.push_back("--json");
  std::string Why;
  int Exit = 0;
  const std::optional<Varctl::Daemon::Reply> Answer =
      Varctl::Daemon::Exchange(Socket, Asked, Why, Exit);
  if (!Answer)
    throw SourceGone(Why);
  std::string Out;
  // The document may arrive in several chunks; those for other streams are left out, as their text
  // would break the parse.
  for (const Varctl::Daemon::Chunk &Each : Answer->Output) {
    if (Each.To == Varctl::Daemon::Stream::Out)
      Out += Each.Bytes;
  }
  // With exceptions turned off, malformed or empty output gives a discarded value, which the next
  // check catches.
  Document = Varctl::Json::parse(Out, nullptr, false);
  if (Document.is_discarded() || !Document.is_object() || !Document.contains("status") ||
      !Document["status"].is_string())
    return EFI_DEVICE_ERROR;
  // The status named in the document decides, not the exit code; a name that is not known becomes
  // EFI_DEVICE_ERROR.
  return HostText::StatusOfName(Document["status"].get<std::string>()).value_or(EFI_DEVICE_ERROR);
}

VariableSource::Read DaemonSource::Get(const VariableKey &Key) {
  std::optional<std::vector<std::string>> Words = Named(Key);
  if (!Words)
    return {EFI_NOT_FOUND, 0, {}};
  Words->insert(Words->begin(), "get");
  Varctl::Json Document;
  Read Found;
  Found.Status = Ask(std::move(*Words), Document);
  if (Found.Status != EFI_SUCCESS)
    return Found;
  // at() and get() throw for a missing field or one of the wrong type.
  try {
    Found.Data = HostText::BytesOfHex(Document.at("data").get<std::string>());
    Found.Attributes = Document.at("attributes_value").get<uint32_t>();
  } catch (const std::exception &) {
    // A document without them is no answer of get.
    return {EFI_DEVICE_ERROR, 0, {}};
  }
  return Found;
}

EFI_STATUS DaemonSource::Set(const VariableKey &Key, uint32_t Attributes,
                             std::span<const uint8_t> Data) {
  std::optional<std::vector<std::string>> Words = Named(Key);
  if (!Words)
    return EFI_INVALID_PARAMETER;
  // No attributes and no data is how SetVariable deletes, so it is sent as the delete command.
  // Empty data with attributes still goes out as a set.
  if (Attributes == 0 && Data.empty()) {
    Words->insert(Words->begin(), "delete");
  } else {
    Words->insert(Words->begin(), "set");
    Words->insert(Words->end(),
                  {"--attrs", HostText::Hex32(Attributes), "--hex", HostText::HexBytes(Data)});
  }
  Varctl::Json Document;
  return Ask(std::move(*Words), Document);
}

VariableSource::Listing DaemonSource::List() {
  Varctl::Json Document;
  Listing Found;
  Found.Status = Ask({"list"}, Document);
  if (Found.Status != EFI_SUCCESS)
    return Found;
  try {
    for (const Varctl::Json &Entry : Document.at("variables")) {
      const std::optional<std::u16string> Name =
          Varctl::NameFromText(Entry.at("name").get<std::string>());
      const std::optional<EFI_GUID> Guid =
          HostText::TryParseGuid(Entry.at("guid").get<std::string>());
      // An entry whose name or GUID cannot be read back is left out, and the others are kept. A
      // missing field instead throws and gives up the whole listing.
      if (Name && Guid)
        Found.Keys.push_back({*Name, *Guid});
    }
  } catch (const std::exception &) {
    return {EFI_DEVICE_ERROR, {}};
  }
  return Found;
}

VariableSource::Space DaemonSource::Query() {
  Varctl::Json Document;
  Space Found;
  Found.Status = Ask({"query", "--attrs", HostText::Hex32(LISTED_ATTRIBUTES)}, Document);
  if (Found.Status != EFI_SUCCESS)
    return Found;
  try {
    Found.Maximum = Document.at("maximum_storage").get<uint64_t>();
    Found.Remaining = Document.at("remaining_storage").get<uint64_t>();
  } catch (const std::exception &) {
    return {EFI_DEVICE_ERROR, 0, 0};
  }
  return Found;
}

std::optional<size_t> DaemonSource::DataLimit(size_t) {
  return std::nullopt;
}

// Looks only at the path and does not connect, so it costs the daemon no request.
bool DaemonSource::Alive() {
  struct stat Status = {};
  return stat(Socket.c_str(), &Status) == 0 && S_ISSOCK(Status.st_mode);
}

} // namespace VarctlMount
