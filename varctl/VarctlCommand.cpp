#include "varctl/VarctlCommand.h"

#include <algorithm>
#include <filesystem>
#include <ostream>

#include "GuidText.h"
#include "HexText.h"
#include "MmConfiguration.h"
#include "StatusText.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "client/SecureBootSigning.h"
#include "client/SecureBootState.h"
#include "platform/front/FrontOptions.h"
#include "platform/front/FrontRun.h"
#include "varctl/VarctlHelp.h"
#include "varctl/VariableText.h"

namespace Varctl {

namespace {

using Host::UsageError;

struct CommandName {
  std::string_view Name;
  CommandKind Kind;
  std::string_view Positional; // what its one word names, or empty for none
};

constexpr CommandName COMMANDS[] = {
    {"set", CommandKind::Set, "NAME"},       {"get", CommandKind::Get, "NAME"},
    {"delete", CommandKind::Delete, "NAME"}, {"query", CommandKind::Query, ""},
    {"list", CommandKind::List, ""},         {"event", CommandKind::Event, "EVENT"},
    {"session", CommandKind::Session, ""},   {"secure-boot", CommandKind::SecureBoot, ""},
    {"sign", CommandKind::Sign, "NAME"},     {"help", CommandKind::Help, "COMMAND"},
    {"serve", CommandKind::Serve, ""},
};

// The word that names C's command ("help" for the general help).
std::string_view CommandWord(const Command &C) {
  const std::string_view Text = C.Text;
  return Text.empty() ? "help" : Text.substr(0, Text.find(' '));
}

std::string HelpText(const Command &C) {
  return C.Text.empty() ? GeneralHelp() : CommandHelp(CommandWord(C)).value_or(GeneralHelp());
}

const CommandName *FindCommand(std::string_view Word) {
  for (const CommandName &Name : COMMANDS) {
    if (Name.Name == Word)
      return &Name;
  }
  return nullptr;
}

// What sign writes unless --attrs says otherwise: what sign-efi-sig-list signs.
constexpr uint32_t SIGN_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                     EFI_VARIABLE_RUNTIME_ACCESS |
                                     EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

struct EventName {
  std::string_view Name;
  BootEvent Event;
};

constexpr EventName EVENTS[] = {
    {"end-of-dxe", BootEvent::EndOfDxe},
    {"ready-to-boot", BootEvent::ReadyToBoot},
    {"exit-boot-services", BootEvent::ExitBootServices},
};

std::string_view EventWord(BootEvent Event) {
  for (const EventName &Each : EVENTS) {
    if (Each.Event == Event)
      return Each.Name;
  }
  return "";
}

bool Named(CommandKind Kind) {
  return Kind == CommandKind::Set || Kind == CommandKind::Get || Kind == CommandKind::Delete ||
         Kind == CommandKind::Sign;
}

// The data of a set, from the one option that gives it.
std::vector<uint8_t> DataOf(std::string_view Option, std::string_view Value) {
  if (Option == "--hex")
    return PlatformFront::HexOption(Value);
  if (Option == "--string")
    return std::vector<uint8_t>(Value.begin(), Value.end());
  if (Option == "--utf16") {
    std::optional<std::vector<uint8_t>> Bytes = Utf16Bytes(Value);
    if (!Bytes)
      throw UsageError{"--utf16: the text is not valid UTF-8"};
    return std::move(*Bytes);
  }
  return PlatformFront::ReadPayloadFile(std::string(Value));
}

uint32_t AttributesOf(std::string_view Value) {
  const std::optional<uint32_t> Attributes = AttributesFromText(Value);
  if (!Attributes)
    throw UsageError{"--attrs: '" + std::string(Value) +
                     "' is neither a hex number nor names from NV,BS,RT,HR,AW,AT,AP"};
  return *Attributes;
}

} // namespace

Command ParseCommand(const std::vector<std::string_view> &Given) {
  // --json and --help first, wherever they stand: help needs nothing else
  // of the words, and JSON is asked for whatever fails.
  std::vector<std::string_view> Words;
  bool AsJson = false;
  bool Help = false;
  for (const std::string_view Word : Given) {
    if (Word == "--json")
      AsJson = true;
    else if (Word == "--help" || Word == "-h")
      Help = true;
    else
      Words.push_back(Word);
  }
  if (!Words.empty() && Words[0] == "help") {
    if (Words.size() > 2)
      throw UsageError{"help takes one COMMAND"};
    Help = true;
    Words.erase(Words.begin());
  }
  if (Words.empty() && !Help)
    throw UsageError{"no command given"};
  const CommandName *Found = Words.empty() ? nullptr : FindCommand(Words[0]);
  if (!Words.empty() && Found == nullptr)
    throw UsageError{"unknown command '" + std::string(Words[0]) + "'"};

  Command C;
  C.Json = AsJson;
  C.Help = Help;
  C.Kind = Found != nullptr ? Found->Kind : CommandKind::Help;
  C.Text = Found != nullptr ? std::string(Found->Name) : ""; // empty: the general help
  C.Guid = EFI_GLOBAL_VARIABLE;
  if (Help)
    return C;
  std::optional<std::string_view> Positional;
  std::optional<uint32_t> Attributes;
  bool HasData = false;
  bool Append = false;
  const bool Signs = C.Kind == CommandKind::Sign;
  const auto Refuse = [&](std::string_view Option) {
    throw UsageError{std::string(Option) + " does not go with '" + C.Text + "'"};
  };
  for (size_t I = 1; I < Words.size(); I++) {
    const std::string_view Word = Words[I];
    if (!Word.starts_with("--")) {
      if (Found->Positional.empty() || Positional)
        throw UsageError{"'" + std::string(Word) + "': " + C.Text + " takes " +
                         (Found->Positional.empty() ? "no word of its own"
                                                    : "one " + std::string(Found->Positional))};
      Positional = Word;
    } else if (Word == "--guid") {
      if (!Named(C.Kind))
        Refuse(Word);
      const std::string_view Value = PlatformFront::OptionValue(Words, &I, "GUID");
      const std::optional<EFI_GUID> Guid = GuidFromText(Value);
      if (!Guid)
        throw UsageError{"--guid: '" + std::string(Value) +
                         "' is neither a GUID nor a GUID's name"};
      C.Guid = *Guid;
    } else if (Word == "--attrs") {
      if (C.Kind != CommandKind::Set && C.Kind != CommandKind::Query && !Signs)
        Refuse(Word);
      Attributes = AttributesOf(PlatformFront::OptionValue(Words, &I, "ATTRIBUTES"));
    } else if (Word == "--hex" || Word == "--string" || Word == "--utf16" || Word == "--file") {
      if (C.Kind != CommandKind::Set && !Signs)
        Refuse(Word);
      if (HasData)
        throw UsageError{C.Text + " takes one of --hex, --string, --utf16 and --file"};
      HasData = true;
      C.Data =
          DataOf(Word, PlatformFront::OptionValue(Words, &I, Word == "--file" ? "FILE" : "DATA"));
    } else if (Word == "--raw") {
      if (C.Kind != CommandKind::Get)
        Refuse(Word);
      C.Raw = true;
    } else if (Word == "--long") {
      if (C.Kind != CommandKind::Get && C.Kind != CommandKind::List)
        Refuse(Word);
      C.Long = true;
    } else if (Word == "--out" && C.Kind == CommandKind::Get) {
      C.Out = PlatformFront::OptionValue(Words, &I, "FILE");
    } else if (Word == "--cert" || Word == "--key" || Word == "--out" || Word == "--time" ||
               Word == "--list-of" || Word == "--owner" || Word == "--append") {
      if (!Signs)
        Refuse(Word);
      if (Word == "--append") {
        Append = true;
        continue;
      }
      const std::string Value(PlatformFront::OptionValue(Words, &I, "VALUE"));
      if (Word == "--cert")
        C.Sign.Certificate = Value;
      else if (Word == "--key")
        C.Sign.PrivateKey = Value;
      else if (Word == "--out")
        C.Sign.Out = Value;
      else if (Word == "--list-of")
        C.Sign.Lists.push_back(Value);
      else if (Word == "--time")
        C.Sign.Time = Value;
      else if (const std::optional<EFI_GUID> Owner = GuidFromText(Value))
        C.Sign.Owner = *Owner;
      else
        throw UsageError{"--owner: '" + Value + "' is neither a GUID nor a GUID's name"};
    } else if (Word == "--keep-going") {
      if (C.Kind != CommandKind::Session)
        Refuse(Word);
      C.KeepGoing = true;
    } else if (PlatformFront::IsRunOption(Word)) {
      throw UsageError{std::string(Word) + " goes on varctl's own command line, not here"};
    } else {
      throw UsageError{"unknown option '" + std::string(Word) + "'"};
    }
  }

  if (!Found->Positional.empty() && !Positional)
    throw UsageError{C.Text + " needs " + std::string(Found->Positional)};
  if (Positional)
    C.Text += " " + std::string(*Positional);
  if (Named(C.Kind)) {
    const std::optional<std::u16string> Name = NameFromText(*Positional);
    if (!Name)
      throw UsageError{"'" + std::string(*Positional) +
                       "' is no name: it must be UTF-8, with \\uNNNN and \\\\ the only escapes"};
    C.Name = *Name;
  }
  if (C.Kind == CommandKind::Event) {
    const EventName *Event = nullptr;
    for (const EventName &Each : EVENTS) {
      if (Each.Name == *Positional)
        Event = &Each;
    }
    if (Event == nullptr)
      throw UsageError{"unknown event '" + std::string(*Positional) +
                       "': end-of-dxe, ready-to-boot or exit-boot-services"};
    C.Event = Event->Event;
  }
  if ((C.Kind == CommandKind::Set || C.Kind == CommandKind::Query) && !Attributes)
    throw UsageError{C.Text + " needs --attrs ATTRIBUTES"};
  C.Attributes = Attributes.value_or(Signs ? SIGN_ATTRIBUTES : 0);
  if (Signs) {
    if (Append)
      C.Attributes |= EFI_VARIABLE_APPEND_WRITE;
    if ((C.Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0)
      throw UsageError{C.Text + " makes a time-based authenticated write: --attrs must hold AT"};
    for (const auto &[Value, Option] :
         {std::pair{&C.Sign.Certificate, "--cert CERTIFICATE"},
          std::pair{&C.Sign.PrivateKey, "--key KEY"}, std::pair{&C.Sign.Out, "--out FILE"}}) {
      if (Value->empty())
        throw UsageError{C.Text + " needs " + Option};
    }
    if (C.Sign.Time) {
      try {
        (void)MmClient::ParseTime(*C.Sign.Time);
      } catch (const Host::Error &Error) {
        throw UsageError{std::string("--time: ") + Error.what()};
      }
    }
  }
  if (C.Kind == CommandKind::Set && !HasData)
    throw UsageError{C.Text + " needs its data: --hex, --string, --utf16 or --file"};
  // get prints its data one way.
  const std::string_view Other = C.Long ? "--long" : !C.Out.empty() ? "--out" : "--json";
  if (C.Raw && (C.Long || !C.Out.empty() || C.Json))
    throw UsageError{"--raw and " + std::string(Other) +
                     " do not go together: --raw prints the bytes alone"};
  if (C.Long && !C.Out.empty())
    throw UsageError{"--long and --out do not go together: --out writes the bytes alone"};
  return C;
}

std::vector<std::string> SplitLine(std::string_view Line) {
  std::vector<std::string> Words;
  std::string Word;
  bool InWord = false;
  char Quote = 0;
  for (char Character : Line) {
    if (Quote != 0) {
      if (Character == Quote)
        Quote = 0;
      else
        Word += Character;
    } else if (Character == '\'' || Character == '"') {
      Quote = Character;
      InWord = true;
    } else if (Character == ' ' || Character == '\t' || Character == '\r') {
      if (InWord)
        Words.push_back(std::move(Word));
      Word.clear();
      InWord = false;
    } else {
      Word += Character;
      InWord = true;
    }
  }
  if (Quote != 0)
    throw UsageError{std::string("a ") + Quote + " quote is not closed"};
  if (InWord)
    Words.push_back(std::move(Word));
  return Words;
}

namespace {

// Where a usage error of Words points for help: the command's own, when
// Words name one.
std::string HelpHint(const std::vector<std::string_view> &Words) {
  for (const std::string_view Word : Words) {
    if (Word.starts_with("-") || Word == "help")
      continue;
    const CommandName *Found = FindCommand(Word);
    return Found != nullptr ? "varctl help " + std::string(Found->Name) : "varctl help";
  }
  return "varctl help";
}

} // namespace

int ReportUsageError(const std::vector<std::string_view> &Words, const std::string &Message,
                     std::ostream &Out, std::ostream &Errors, const std::string &Prefix,
                     bool AsJson) {
  Errors << "varctl: " << Prefix << Message << " (see '" << HelpHint(Words) << "')\n";
  if (AsJson || std::find(Words.begin(), Words.end(), "--json") != Words.end()) {
    Json Doc;
    const auto Named = std::find_if(Words.begin(), Words.end(),
                                    [](std::string_view Word) { return !Word.starts_with("-"); });
    Doc["command"] = Named == Words.end() ? Json(nullptr) : Json(std::string(*Named));
    PutOutcome(Doc, nullptr, PlatformFront::EXIT_USAGE, Message);
    Out << Doc.dump() << "\n";
  }
  return PlatformFront::EXIT_USAGE;
}

std::string FailureDocument(const Command &C, int Exit, const std::string &Why) {
  Json Doc;
  Doc["command"] = std::string(CommandWord(C));
  PutOutcome(Doc, nullptr, Exit, Why);
  return Doc.dump();
}

CommandRunner::CommandRunner(MmClient::MmCommunicateClient &Client, std::ostream &Output,
                             std::ostream &ErrorOutput)
    : Communicate(Client), Variables(Client), Out(Output), Errors(ErrorOutput) {}

EFI_STATUS CommandRunner::Report(const Command &C, const std::string &Prefix, EFI_STATUS Status) {
  if (Status != EFI_SUCCESS) {
    Errors << "varctl: " << Prefix << C.Text << ": " << HostText::StatusName(Status);
    if (Status == MmClient::VariableClient::Unanswered)
      Errors << " (the variable service gave no answer)";
    Errors << "\n";
  }
  return Status;
}

bool NeedsNoPartition(const Command &C) {
  return C.Kind == CommandKind::Sign && !C.Help;
}

void SignToFile(const Command &C) {
  std::vector<uint8_t> Signed;
  try {
    const MmClient::Signer By = MmClient::Signer::FromFiles(C.Sign.Certificate, C.Sign.PrivateKey);
    MmClient::AuthenticatedWrite Write;
    Write.Name = C.Name;
    Write.Guid = C.Guid;
    Write.Attributes = C.Attributes;
    Write.Time = C.Sign.Time ? MmClient::ParseTime(*C.Sign.Time) : MmClient::CurrentTime();
    for (const std::string &Path : C.Sign.Lists) {
      const std::vector<uint8_t> List =
          MmClient::CertificateList(MmClient::ReadCertificate(Path), C.Sign.Owner);
      Write.Payload.insert(Write.Payload.end(), List.begin(), List.end());
    }
    Write.Payload.insert(Write.Payload.end(), C.Data.begin(), C.Data.end());
    Signed = MmClient::SignWrite(Write, By);
    WriteWholeFile(C.Sign.Out, Signed);
  } catch (const Host::Error &Error) {
    throw UsageError{C.Text + ": " + Error.what()};
  }
}

int RunWithoutPartition(const Command &C, std::ostream &Out, std::ostream &Errors) {
  Json Doc;
  Doc["command"] = std::string(CommandWord(C));
  if (C.Help) {
    const std::string Text = HelpText(C);
    if (C.Json) {
      Doc["help"] = Text;
      PutOutcome(Doc, nullptr, PlatformFront::EXIT_DONE);
      Out << Doc.dump() << "\n";
    } else {
      Out << Text;
    }
    return PlatformFront::EXIT_DONE;
  }
  try {
    SignToFile(C);
  } catch (const UsageError &Error) {
    Errors << "varctl: " << Error.what() << "\n";
    if (C.Json) {
      PutOutcome(Doc, nullptr, PlatformFront::EXIT_USAGE, Error.what());
      Out << Doc.dump() << "\n";
    }
    return PlatformFront::EXIT_USAGE;
  }
  if (C.Json) {
    PutVariable(Doc, C.Name, C.Guid);
    PutAttributes(Doc, C.Attributes);
    Doc["out"] = C.Sign.Out;
    Doc["size"] = std::filesystem::file_size(C.Sign.Out);
    PutOutcome(Doc, nullptr, PlatformFront::EXIT_DONE);
    Out << Doc.dump() << "\n";
  }
  return PlatformFront::EXIT_DONE;
}

EFI_STATUS CommandRunner::Run(const Command &C, const std::string &Prefix) {
  if (C.Help) {
    (void)RunWithoutPartition(C, Out, Errors);
    return EFI_SUCCESS;
  }
  Json Doc;
  Doc["command"] = std::string(CommandWord(C));
  std::string Error;
  const EFI_STATUS Status = Report(C, Prefix, RunCommand(C, Doc, Error));
  if (!Error.empty())
    Errors << "varctl: " << Prefix << C.Text << ": " << Error << "\n";
  if (C.Json) {
    // The variable service's status, and whether varctl did all it was asked.
    const bool Done = Status == EFI_SUCCESS && Error.empty();
    PutOutcome(Doc, &Status, Done ? PlatformFront::EXIT_DONE : PlatformFront::EXIT_STATUS, Error);
    Out << Doc.dump() << "\n";
  }
  return Status == EFI_SUCCESS && !Error.empty() ? EFI_ABORTED : Status;
}

EFI_STATUS CommandRunner::RunCommand(const Command &C, Json &Doc, std::string &Error) {
  const bool Text = !C.Json;
  switch (C.Kind) {
  case CommandKind::Set:
    PutVariable(Doc, C.Name, C.Guid);
    PutAttributes(Doc, C.Attributes);
    Doc["size"] = C.Data.size();
    return Variables.SetVariable(C.Name, C.Guid, C.Attributes, C.Data);
  case CommandKind::Delete:
    PutVariable(Doc, C.Name, C.Guid);
    return Variables.SetVariable(C.Name, C.Guid, 0, {});
  case CommandKind::Get: {
    PutVariable(Doc, C.Name, C.Guid);
    const MmClient::VariableClient::Variable Read = Variables.ReadVariable(C.Name, C.Guid);
    if (Read.Status != EFI_SUCCESS)
      return Read.Status;
    PutAttributes(Doc, Read.Attributes);
    Doc["size"] = Read.Data.size();
    if (!C.Out.empty()) {
      try {
        WriteWholeFile(C.Out, Read.Data);
      } catch (const Host::Error &Failure) {
        Error = Failure.what();
      }
      Doc["out"] = C.Out;
    } else if (!Text) {
      Doc["data"] = HostText::HexBytes(Read.Data);
    } else if (C.Raw) {
      Out.write(reinterpret_cast<const char *>(Read.Data.data()),
                static_cast<std::streamsize>(Read.Data.size()));
    } else if (C.Long) {
      Out << DumpEntry(C.Name, C.Guid, Read.Attributes, Read.Data);
    } else {
      Out << HostText::HexBytes(Read.Data) << "\n";
    }
    return EFI_SUCCESS;
  }
  case CommandKind::Query: {
    PutAttributes(Doc, C.Attributes);
    const MmClient::VariableClient::Space Space = Variables.QueryVariableInfo(C.Attributes);
    if (Space.Status != EFI_SUCCESS)
      return Space.Status;
    Doc["maximum_storage"] = Space.MaximumVariableStorageSize;
    Doc["remaining_storage"] = Space.RemainingVariableStorageSize;
    Doc["maximum_variable_size"] = Space.MaximumVariableSize;
    if (Text)
      Out << "maximum storage: " << Space.MaximumVariableStorageSize << "\n"
          << "remaining storage: " << Space.RemainingVariableStorageSize << "\n"
          << "maximum variable size: " << Space.MaximumVariableSize << "\n";
    return EFI_SUCCESS;
  }
  case CommandKind::List: {
    const MmClient::VariableClient::Listing Listing = Variables.ListVariables();
    Doc["variables"] = Json::array();
    for (const MmClient::VariableClient::VariableName &Each : Listing.Names) {
      // Without the dump, asked with no room for the data: the answer
      // carries its size.
      const bool Whole = C.Long;
      const MmClient::VariableClient::Variable Found =
          Whole ? Variables.ReadVariable(Each.Name, Each.Guid)
                : Variables.GetVariable(Each.Name, Each.Guid, 0);
      if (Found.Status != EFI_SUCCESS && (Whole || Found.Status != EFI_BUFFER_TOO_SMALL))
        return Found.Status;
      Json Entry;
      PutVariable(Entry, Each.Name, Each.Guid);
      PutAttributes(Entry, Found.Attributes);
      Entry["size"] = Found.DataSize;
      if (Whole)
        Entry["data"] = HostText::HexBytes(Found.Data);
      Doc["variables"].push_back(std::move(Entry));
      if (Text)
        Out << (Whole ? DumpEntry(Each.Name, Each.Guid, Found.Attributes, Found.Data)
                      : ListLine(Each.Name, Each.Guid, Found.Attributes, Found.DataSize));
    }
    return Listing.Status == EFI_NOT_FOUND ? EFI_SUCCESS : Listing.Status;
  }
  case CommandKind::Event:
    Doc["event"] = std::string(EventWord(C.Event));
    // The core's event first (other drivers follow it), then the variable
    // service's own request for the phase.
    if (C.Event == BootEvent::EndOfDxe) {
      (void)Communicate.Call(EFI_END_OF_DXE_EVENT_GROUP_GUID, {});
      return EFI_SUCCESS;
    }
    if (C.Event == BootEvent::ReadyToBoot) {
      (void)Communicate.Call(EFI_EVENT_GROUP_READY_TO_BOOT, {});
      return Variables.ReadyToBoot();
    }
    (void)Communicate.Call(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, {});
    return Variables.ExitBootServices();
  case CommandKind::SecureBoot: {
    const MmClient::SecureBootState State = MmClient::ReadSecureBootState(Variables);
    PutSecureBootState(Doc, State);
    if (Text)
      Out << MmClient::FormatSecureBootState(State);
    return EFI_SUCCESS;
  }
  case CommandKind::Sign:
  case CommandKind::Session:
  case CommandKind::Help:
  case CommandKind::Serve:
    break;
  }
  // Main keeps these away from a runner.
  Error = C.Text + " does not run here";
  return EFI_SUCCESS;
}

} // namespace Varctl
