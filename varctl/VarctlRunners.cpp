/*
 * Carries out single commands on a booted partition. A runner gets the partition's clients and the
 * output stream through RunnerContext, makes its calls, fills the JSON document it is given and
 * returns the UEFI status that decides the outcome. Plain text goes to Run.Out while the command
 * runs; the document is left to the caller to finish and print, so with C.Json these runners write
 * no text. Fields are often filled before the call, so that a failed command's document still says
 * what was asked.
 */
#include "varctl/VarctlRunners.h"

#include <ostream>

#include "HexText.h"
#include "MmConfiguration.h"
#include "client/SecureBootState.h"
#include "client/StoreHealthReport.h"
#include "varctl/VariableText.h"

namespace Varctl {

namespace {

struct EventName {
  std::string_view Name;
  BootEvent Event;
};

// Read in both directions, by EventWord and EventNamed, so a word and its event are paired in one
// place.
constexpr EventName EVENTS[] = {
    {"end-of-dxe", BootEvent::EndOfDxe},
    {"ready-to-boot", BootEvent::ReadyToBoot},
    {"exit-boot-services", BootEvent::ExitBootServices},
};

} // namespace

std::string_view EventWord(BootEvent Event) {
  for (const EventName &Each : EVENTS) {
    if (Each.Event == Event)
      return Each.Name;
  }
  // Reached by an event that has no row in EVENTS.
  return "";
}

std::optional<BootEvent> EventNamed(std::string_view Word) {
  for (const EventName &Each : EVENTS) {
    if (Each.Name == Word)
      return Each.Event;
  }
  return std::nullopt;
}

EFI_STATUS RunSet(const RunnerContext &Run, const Command &C, Json &Doc) {
  PutVariable(Doc, C.Name, C.Guid);
  PutAttributes(Doc, C.Attributes);
  Doc["size"] = C.Data.size();
  return Run.Variables.SetVariable(C.Name, C.Guid, C.Attributes, C.Data);
}

EFI_STATUS RunDelete(const RunnerContext &Run, const Command &C, Json &Doc) {
  PutVariable(Doc, C.Name, C.Guid);
  // Attributes 0 with no data is how SetVariable is asked to delete.
  return Run.Variables.SetVariable(C.Name, C.Guid, 0, {});
}

EFI_STATUS RunGet(const RunnerContext &Run, const Command &C, Json &Doc) {
  PutVariable(Doc, C.Name, C.Guid);
  const MmClient::VariableClient::Variable Read = Run.Variables.ReadVariable(C.Name, C.Guid);
  // Leaves before any output, so a failed read does not touch the file named by --out.
  if (Read.Status != EFI_SUCCESS)
    return Read.Status;
  PutAttributes(Doc, Read.Attributes);
  Doc["size"] = Read.Data.size();
  // The first form that applies wins: a file, then JSON, raw bytes, the dump, and plain hex. With
  // both --out and --json the document names the file and its size but does not carry the data.
  if (!C.Out.empty()) {
    Doc["out"] = C.Out;
    try {
      WriteWholeFile(C.Out, Read.Data);
    } catch (const Host::Error &Error) {
      // Passed on as a failure of this command, with the text of the reason kept.
      throw CommandFailure(Error.what());
    }
  } else if (C.Json) {
    Doc["data"] = HostText::HexBytes(Read.Data);
  } else if (C.Raw) {
    // write copies the bytes unformatted, zero bytes included, and no newline follows, so the
    // output is exactly the variable's data.
    Run.Out.write(reinterpret_cast<const char *>(Read.Data.data()),
                  static_cast<std::streamsize>(Read.Data.size()));
  } else if (C.Long) {
    Run.Out << DumpEntry(C.Name, C.Guid, Read.Attributes, Read.Data);
  } else {
    Run.Out << HostText::HexBytes(Read.Data) << "\n";
  }
  return EFI_SUCCESS;
}

EFI_STATUS RunQuery(const RunnerContext &Run, const Command &C, Json &Doc) {
  PutAttributes(Doc, C.Attributes);
  const MmClient::VariableClient::Space Space = Run.Variables.QueryVariableInfo(C.Attributes);
  // On failure the document keeps the attributes asked about but gets no sizes.
  if (Space.Status != EFI_SUCCESS)
    return Space.Status;
  Doc["maximum_storage"] = Space.MaximumVariableStorageSize;
  Doc["remaining_storage"] = Space.RemainingVariableStorageSize;
  Doc["maximum_variable_size"] = Space.MaximumVariableSize;
  if (!C.Json)
    Run.Out << "maximum storage: " << Space.MaximumVariableStorageSize << "\n"
            << "remaining storage: " << Space.RemainingVariableStorageSize << "\n"
            << "maximum variable size: " << Space.MaximumVariableSize << "\n";
  return EFI_SUCCESS;
}

EFI_STATUS RunList(const RunnerContext &Run, const Command &C, Json &Doc) {
  const MmClient::VariableClient::Listing Listing = Run.Variables.ListVariables();
  Doc["variables"] = Json::array();
  for (const MmClient::VariableClient::VariableName &Each : Listing.Names) {
    // Without the dump, asked with no room for the data: the answer
    // carries its size.
    const bool Whole = C.Long;
    const MmClient::VariableClient::Variable Found =
        Whole ? Run.Variables.ReadVariable(Each.Name, Each.Guid)
              : Run.Variables.GetVariable(Each.Name, Each.Guid, 0);
    // With no room given, EFI_BUFFER_TOO_SMALL is the expected answer: a variable of 3 bytes gives
    // that status and a DataSize of 3. In a full read the same status is a failure. A failure ends
    // the list here, and the lines already printed stay.
    if (Found.Status != EFI_SUCCESS && (Whole || Found.Status != EFI_BUFFER_TOO_SMALL))
      return Found.Status;
    Json Entry;
    PutVariable(Entry, Each.Name, Each.Guid);
    PutAttributes(Entry, Found.Attributes);
    // Taken from DataSize and not from Data, which the call without room does not fill.
    Entry["size"] = Found.DataSize;
    if (Whole)
      Entry["data"] = HostText::HexBytes(Found.Data);
    Doc["variables"].push_back(std::move(Entry));
    if (!C.Json)
      Run.Out << (Whole ? DumpEntry(Each.Name, Each.Guid, Found.Attributes, Found.Data)
                        : ListLine(Each.Name, Each.Guid, Found.Attributes, Found.DataSize));
  }
  // GetNextVariableName ends its walk with EFI_NOT_FOUND, so that status means the list is
  // complete. With another one, the names found so far have been shown and the command still
  // fails.
  return Listing.Status == EFI_NOT_FOUND ? EFI_SUCCESS : Listing.Status;
}

EFI_STATUS RunEvent(const RunnerContext &Run, const Command &C, Json &Doc) {
  Doc["event"] = std::string(EventWord(C.Event));
  // The core's event first (other drivers follow it), then the variable
  // service's own request for the phase.
  if (C.Event == BootEvent::EndOfDxe) {
    (void)Run.Communicate.Call(EFI_END_OF_DXE_EVENT_GROUP_GUID, {});
    // This phase has no request of the variable service's own, and the result of the event call is
    // dropped, so it reports success.
    return EFI_SUCCESS;
  }
  if (C.Event == BootEvent::ReadyToBoot) {
    (void)Run.Communicate.Call(EFI_EVENT_GROUP_READY_TO_BOOT, {});
    return Run.Variables.ReadyToBoot();
  }
  (void)Run.Communicate.Call(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, {});
  // Reached by elimination: a BootEvent added later would be handled as exit-boot-services unless
  // it gets a branch above.
  return Run.Variables.ExitBootServices();
}

EFI_STATUS RunSecureBoot(const RunnerContext &Run, const Command &C, Json &Doc) {
  const MmClient::SecureBootState State = MmClient::ReadSecureBootState(Run.Variables);
  PutSecureBootState(Doc, State);
  // Shown even when some reads failed, so the user sees the rest of the state; the first failed
  // read then gives the status.
  if (!C.Json)
    Run.Out << MmClient::FormatSecureBootState(State);
  // A state with a read that failed is no state a script may act on.
  return State.Failed.empty() ? EFI_SUCCESS : State.Failed.front().second;
}

EFI_STATUS RunStoreHealth(const RunnerContext &Run, const Command &C, Json &Doc) {
  const MmClient::StoreHealthReport Report = MmClient::ReadStoreHealth(Run.Variables);
  // EFI_NOT_FOUND is let through as an answer, that there is nothing to report: PutStoreHealth
  // then writes zeroes and the command succeeds.
  if (Report.Status != EFI_SUCCESS && Report.Status != EFI_NOT_FOUND)
    return Report.Status;
  PutStoreHealth(Doc, Report);
  if (!C.Json)
    Run.Out << MmClient::FormatStoreHealth(Report);
  return EFI_SUCCESS;
}

} // namespace Varctl
