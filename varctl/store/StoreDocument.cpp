// The variables of a store as a JSON document.

#include "varctl/store/StoreDocument.h"

#include <algorithm>
#include <cstring>

#include "HexText.h"
#include "HostError.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "base/Guid.h"
#include "client/SecureBootSigning.h"
#include "front/PayloadOptions.h"
#include "varctl/VariableText.h"

namespace StoreTools {

namespace {

using Varctl::Json;

constexpr std::string_view DATA_FIELDS[] = {"hex", "text", "utf16", "file"};
// The fields an entry may have. VariableOf accepts "guid_name", "attributes_value" and "size"
// without reading them: the GUID, the attributes' text and the data decide. An exported entry with
// its "size" can therefore be read back.
constexpr std::string_view FIELDS[] = {
    "name",  "guid", "guid_name", "attributes",      "attributes_value", "hex",           "text",
    "utf16", "file", "time",      "monotonic_count", "key_index",        "signer_digest", "size"};

std::string Text(const Json &Entry, const char *Field) {
  if (!Entry[Field].is_string())
    throw Host::Error{std::string("\"") + Field + "\" must be a string"};
  return Entry[Field].get<std::string>();
}

uint64_t Number(const Json &Entry, const char *Field) {
  // The JSON library stores a parsed whole number without a sign as unsigned, so -1 and 1.5 are
  // both refused here.
  if (!Entry[Field].is_number_unsigned())
    throw Host::Error{std::string("\"") + Field + "\" must be a number, 0 or more"};
  return Entry[Field].get<uint64_t>();
}

// Goes through all the data fields even after one is found, so that a second one is noticed.
// Presence counts, not content: "text" with an empty string is empty data and not missing data.
Bytes DataOf(const Json &Entry) {
  std::optional<Bytes> Data;
  for (std::string_view Field : DATA_FIELDS) {
    const std::string Key(Field);
    if (!Entry.contains(Key))
      continue;
    if (Data)
      throw Host::Error{"give the data once: one of \"hex\", \"text\", \"utf16\" and \"file\""};
    const std::string Value = Text(Entry, Key.c_str());
    if (Field == "hex") {
      Data = HostText::BytesOfHex(Value);
    } else if (Field == "text") {
      // The string's bytes are taken as they are, UTF-8 with no terminator added.
      Data = Bytes(Value.begin(), Value.end());
    } else if (Field == "utf16") {
      Data = Varctl::Utf16Bytes(Value);
      if (!Data)
        throw Host::Error{"\"utf16\": the text is not valid UTF-8"};
    } else {
      Data = Front::ReadPayloadFile(Value);
    }
  }
  if (!Data)
    throw Host::Error{"the data is missing: one of \"hex\", \"text\", \"utf16\" and \"file\""};
  return *Data;
}

// Turns one entry into a variable, or throws a Host::Error that names the field at fault. The
// name, GUID and attributes are filled in first, because the later checks on the time stamp, the
// signer and certdb depend on them.
StoredVariable VariableOf(const Json &Entry) {
  if (!Entry.is_object())
    throw Host::Error{"an entry must be an object"};
  // Unknown fields are refused, so a misspelt optional field such as "tiem" is an error and not
  // silently left out.
  for (const auto &[Key, Value] : Entry.items())
    if (std::find(std::begin(FIELDS), std::end(FIELDS), Key) == std::end(FIELDS))
      throw Host::Error{"unknown field \"" + Key + "\""};
  StoredVariable Variable;
  const std::optional<std::u16string> Name = Varctl::NameFromText(Text(Entry, "name"));
  if (!Name || Name->empty())
    throw Host::Error{"\"name\" is no name"};
  Variable.Name = *Name;
  // The default when the entry has no "guid", so the global variables can be listed by name alone.
  Variable.Guid = EFI_GLOBAL_VARIABLE;
  if (Entry.contains("guid")) {
    const std::optional<EFI_GUID> Guid = Varctl::GuidFromText(Text(Entry, "guid"));
    if (!Guid)
      throw Host::Error{"\"guid\" is neither a GUID nor a GUID's name"};
    Variable.Guid = *Guid;
  }
  const std::optional<uint32_t> Attributes = Varctl::AttributesFromText(Text(Entry, "attributes"));
  // Zero is refused along with unreadable text: in UEFI, setting a variable with no attributes
  // deletes it, so no stored variable has them.
  if (!Attributes || *Attributes == 0)
    throw Host::Error{"\"attributes\" must name the variable's attributes"};
  if ((*Attributes & EFI_VARIABLE_APPEND_WRITE) != 0)
    throw Host::Error{"\"attributes\": AP is a way of writing, no attribute a store keeps"};
  if ((*Attributes & EFI_VARIABLE_NON_VOLATILE) == 0)
    throw Host::Error{"\"attributes\": a store keeps non-volatile variables only (NV)"};
  Variable.Attributes = *Attributes;
  Variable.Data = DataOf(Entry);
  const bool TimeBased =
      (Variable.Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0;
  if (Entry.contains("time")) {
    if (!TimeBased)
      throw Host::Error{"\"time\": only a time-based authenticated variable (AT) has a time stamp"};
    Variable.TimeStamp = MmClient::ParseTime(Text(Entry, "time"));
  }
  if (Entry.contains("monotonic_count"))
    Variable.MonotonicCount = Number(Entry, "monotonic_count");
  if (Entry.contains("key_index"))
    Variable.KeyIndex = static_cast<uint32_t>(Number(Entry, "key_index"));
  if (Entry.contains("signer_digest")) {
    // Judged from the variable as filled in so far, so this has to come after its name, GUID and
    // attributes.
    if (!IsPrivateAuthenticated(Variable))
      throw Host::Error{"\"signer_digest\": only a private time-based authenticated variable has "
                        "a certdb node"};
    Variable.Signer = HostText::BytesOfHex(Text(Entry, "signer_digest"));
  }
  if (IsCertDb(Variable))
    throw Host::Error{"certdb is made from the \"signer_digest\" of each private variable"};
  return Variable;
}

} // namespace

// Takes the document whole or not at all: the first bad entry ends the reading with an exception,
// and no partial list is returned.
std::vector<StoredVariable> VariablesOfDocument(const Json &Document) {
  if (!Document.is_object() || !Document.contains("variables") || !Document["variables"].is_array())
    throw Host::Error{"the document must be an object with a \"variables\" array"};
  std::vector<StoredVariable> Variables;
  size_t Index = 0;
  for (const Json &Entry : Document["variables"]) {
    try {
      StoredVariable Variable = VariableOf(Entry);
      // A variable is known by name and GUID together, so the same name under two GUIDs is no
      // duplicate. Each entry is compared with all those before it, and the later of two equal
      // ones is reported.
      for (const StoredVariable &Before : Variables)
        if (Before.Name == Variable.Name && CompareGuid(&Before.Guid, &Variable.Guid))
          throw Host::Error{"the variable is listed before"};
      Variables.push_back(std::move(Variable));
    } catch (const Host::Error &Error) {
      // Puts the entry's place in front of the message, counted from 0: a bad third entry reads
      // "variables[2]: ...". The duplicate check throws inside the same try and gets its place
      // too.
      throw Host::Error{"variables[" + std::to_string(Index) + "]: " + Error.what()};
    }
    Index++;
  }
  return Variables;
}

// The reverse of VariablesOfDocument, in the same field names. Optional fields are written only
// when they hold something, and an absent one leaves the variable's default when the document is
// read back.
Json DocumentOfVariables(const std::vector<StoredVariable> &Variables) {
  Json List = Json::array();
  for (const StoredVariable &Variable : Variables) {
    Json Entry;
    Varctl::PutVariable(Entry, Variable.Name, Variable.Guid);
    Varctl::PutAttributes(Entry, Variable.Attributes);
    Entry["size"] = Variable.Data.size();
    // A time stamp of all zero bytes means none. Leaving it out matters for reading back, as
    // VariableOf refuses "time" on a variable that is not time-based.
    if (const EFI_TIME None = {}; std::memcmp(&Variable.TimeStamp, &None, sizeof(None)) != 0)
      Entry["time"] = MmClient::TimeText(Variable.TimeStamp);
    if (Variable.MonotonicCount != 0)
      Entry["monotonic_count"] = Variable.MonotonicCount;
    if (Variable.KeyIndex != 0)
      Entry["key_index"] = Variable.KeyIndex;
    // The data goes out as hex whatever it holds, which keeps every byte; "text" or "utf16" could
    // not do that for arbitrary data.
    Entry["hex"] = HostText::HexBytes(Variable.Data);
    if (Variable.Signer)
      Entry["signer_digest"] = HostText::HexBytes(*Variable.Signer);
    List.push_back(std::move(Entry));
  }
  Json Document;
  Document["variables"] = std::move(List);
  return Document;
}

} // namespace StoreTools
