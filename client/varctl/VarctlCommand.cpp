/*
 * Turns the words of a varctl command into a checked Command and carries it out. ParseCommand
 * looks the first word up in a table, reads the options and tests what the command requires, so a
 * Command that it returns is complete for its kind. CommandRunner::Run then sends it to the
 * variable service and passes the resulting status through Report, while SignToFile does its work
 * with local files alone. SplitLine supplies the words when a command comes as a line of text.
 * Wrong input is raised as UsageError, whereas a refusal by the service comes back as an
 * EFI_STATUS.
 */
#include "client/varctl/VarctlCommand.h"

#include <algorithm>
#include <fstream>
#include <ostream>

#include "GuidText.h"
#include "HexText.h"
#include "MmConfiguration.h"
#include "StatusText.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "client/SecureBootSigning.h"
#include "client/SecureBootState.h"
#include "client/varctl/VariableText.h"
#include "platform/front/FrontOptions.h"

namespace Varctl {

namespace {

using PlatformFront::UsageError;

struct CommandName {
  std::string_view Name;
  CommandKind Kind;
  std::string_view Positional; // what its one word names, or empty for none
};

// Positional drives the checks in ParseCommand: an empty one refuses a plain word, a filled one
// demands exactly one. Each kind accepted by Named must have a filled entry here, because its word
// is later read without another test.
constexpr CommandName COMMANDS[] = {
    {"set", CommandKind::Set, "NAME"},       {"get", CommandKind::Get, "NAME"},
    {"delete", CommandKind::Delete, "NAME"}, {"query", CommandKind::Query, ""},
    {"list", CommandKind::List, ""},         {"event", CommandKind::Event, "EVENT"},
    {"session", CommandKind::Session, ""},   {"secure-boot", CommandKind::SecureBoot, ""},
    {"sign", CommandKind::Sign, "NAME"},
};

// What sign writes unless --attrs says otherwise: what sign-efi-sig-list signs.
constexpr uint32_t SIGN_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                     EFI_VARIABLE_RUNTIME_ACCESS |
                                     EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

struct EventName {
  std::string_view Name;
  BootEvent Event;
};

// Matched exactly, case included. The error for an unknown event spells these names out by hand,
// so a new row needs that text changed too.
constexpr EventName EVENTS[] = {
    {"end-of-dxe", BootEvent::EndOfDxe},
    {"ready-to-boot", BootEvent::ReadyToBoot},
    {"exit-boot-services", BootEvent::ExitBootServices},
};

// The kinds that address a single variable: they accept --guid and have their word converted to a
// UTF-16 name.
bool Named(CommandKind Kind) {
  return Kind == CommandKind::Set || Kind == CommandKind::Get || Kind == CommandKind::Delete ||
         Kind == CommandKind::Sign;
}

// The data of a set, from the one option that gives it.
std::vector<uint8_t> DataOf(std::string_view Option, std::string_view Value) {
  if (Option == "--hex") {
    std::string Why;
    std::optional<std::vector<uint8_t>> Bytes = HostText::BytesOfHex(Value, &Why);
    if (!Bytes)
      throw UsageError{"--hex: " + Why};
    // The vector sits inside the optional, so returning it without the move would copy it.
    return std::move(*Bytes);
  }
  // The bytes go in as typed with no terminator added: "abc" gives three bytes.
  if (Option == "--string")
    return std::vector<uint8_t>(Value.begin(), Value.end());
  if (Option == "--utf16") {
    std::optional<std::vector<uint8_t>> Bytes = Utf16Bytes(Value);
    if (!Bytes)
      throw UsageError{"--utf16: the text is not valid UTF-8"};
    return std::move(*Bytes);
  }
  // Only --file is left here, since ParseCommand calls this for the four data options alone.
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

// Works in two stages: the loop collects options in whatever order they come, and the checks that
// depend on several of them wait until it has ended. Throws UsageError at the first problem, so no
// half-filled Command gets out.
Command ParseCommand(const std::vector<std::string_view> &Words) {
  if (Words.empty())
    throw UsageError{"no command given"};
  const CommandName *Found = nullptr;
  for (const CommandName &Name : COMMANDS) {
    if (Name.Name == Words[0])
      Found = &Name;
  }
  if (Found == nullptr)
    throw UsageError{"unknown command '" + std::string(Words[0]) + "'"};

  Command C;
  C.Kind = Found->Kind;
  // During the loop this is the bare command name; the positional word is added after it. Messages
  // therefore say "set" for a misplaced option but "set Foo" for missing data, and Report prints
  // the longer form.
  C.Text = std::string(Found->Name);
  C.Guid = EFI_GLOBAL_VARIABLE;
  std::optional<std::string_view> Positional;
  // Kept apart from C.Attributes so that a given value of 0 can be told from no --attrs at all.
  std::optional<uint32_t> Attributes;
  bool HasData = false;
  bool Append = false;
  const bool Signs = C.Kind == CommandKind::Sign;
  // Throws whenever it is called, so the code after each call runs only for a command that accepts
  // the option.
  const auto Refuse = [&](std::string_view Option) {
    throw UsageError{std::string(Option) + " does not go with '" + C.Text + "'"};
  };
  for (size_t I = 1; I < Words.size(); I++) {
    const std::string_view Word = Words[I];
    // Two dashes mark an option; a word such as "-x" counts as the positional one.
    if (!Word.starts_with("--")) {
      // "list Foo" fails because list has no positional, "get A B" fails at B because A already
      // filled it.
      if (Found->Positional.empty() || Positional)
        throw UsageError{"'" + std::string(Word) + "': " + C.Text + " takes " +
                         (Found->Positional.empty() ? "no word of its own"
                                                    : "one " + std::string(Found->Positional))};
      Positional = Word;
    } else if (Word == "--guid") {
      if (!Named(C.Kind))
        Refuse(Word);
      // OptionValue receives the index by address so that the loop can continue behind the value
      // instead of reading it as a word of its own.
      const std::string_view Value = PlatformFront::OptionValue(Words, &I, "GUID");
      const std::optional<EFI_GUID> Guid = GuidFromText(Value);
      if (!Guid)
        throw UsageError{"--guid: '" + std::string(Value) +
                         "' is neither a GUID nor an alias (global, security, ...)"};
      C.Guid = *Guid;
    } else if (Word == "--attrs") {
      if (C.Kind != CommandKind::Set && C.Kind != CommandKind::Query && !Signs)
        Refuse(Word);
      Attributes = AttributesOf(PlatformFront::OptionValue(Words, &I, "ATTRIBUTES"));
    } else if (Word == "--hex" || Word == "--string" || Word == "--utf16" || Word == "--file") {
      if (C.Kind != CommandKind::Set && !Signs)
        Refuse(Word);
      // A second data option is refused even if it repeats the first. The flag, not the size of
      // C.Data, records the choice, so data that turns out empty still counts as given.
      if (HasData)
        throw UsageError{C.Text + " takes one of --hex, --string, --utf16 and --file"};
      HasData = true;
      C.Data =
          DataOf(Word, PlatformFront::OptionValue(Words, &I, Word == "--file" ? "FILE" : "DATA"));
    } else if (Word == "--raw") {
      if (C.Kind != CommandKind::Get)
        Refuse(Word);
      C.Raw = true;
    } else if (Word == "--cert" || Word == "--key" || Word == "--out" || Word == "--time" ||
               Word == "--list-of" || Word == "--owner" || Word == "--append") {
      if (!Signs)
        Refuse(Word);
      // Handled before the value is fetched, because --append has none and would otherwise swallow
      // the next word. It is only noted here: a later --attrs replaces the attributes, so the bit
      // is added after the loop.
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
        throw UsageError{"--owner: '" + Value + "' is neither a GUID nor an alias"};
    } else if (Word == "--keep-going") {
      if (C.Kind != CommandKind::Session)
        Refuse(Word);
      C.KeepGoing = true;
    } else if (PlatformFront::IsRunOption(Word)) {
      // Session lines come here without passing through SplitRunOptions, so a run option in one
      // gets this message rather than being called unknown.
      throw UsageError{std::string(Word) + " goes on varctl's own command line, not here"};
    } else {
      throw UsageError{"unknown option '" + std::string(Word) + "'"};
    }
  }

  if (!Found->Positional.empty() && !Positional)
    throw UsageError{C.Text + " needs " + std::string(Found->Positional)};
  if (Positional)
    C.Text += " " + std::string(*Positional);
  // The positional is certain to be set here: the table gives each of these kinds a NAME, and its
  // absence was refused above.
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
  // Only sign has a default; set and query were stopped above without --attrs, and the other kinds
  // carry 0.
  C.Attributes = Attributes.value_or(Signs ? SIGN_ATTRIBUTES : 0);
  if (Signs) {
    if (Append)
      C.Attributes |= EFI_VARIABLE_APPEND_WRITE;
    // The default holds this bit, so only an explicit --attrs can fail here.
    if ((C.Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0)
      throw UsageError{C.Text + " makes a time-based authenticated write: --attrs must hold AT"};
    // An empty path counts as missing. The pairs are tested in order, so with none given the
    // message asks for --cert.
    for (const auto &[Value, Option] :
         {std::pair{&C.Sign.Certificate, "--cert CERTIFICATE"},
          std::pair{&C.Sign.PrivateKey, "--key KEY"}, std::pair{&C.Sign.Out, "--out FILE"}}) {
      if (Value->empty())
        throw UsageError{C.Text + " needs " + Option};
    }
    // Parsed only to reject a bad time early; the result is dropped and SignToFile parses the text
    // again.
    if (C.Sign.Time) {
      try {
        (void)MmClient::ParseTime(*C.Sign.Time);
      } catch (const MmClient::SigningError &Error) {
        throw UsageError{std::string("--time: ") + Error.what()};
      }
    }
  }
  if (C.Kind == CommandKind::Set && !HasData)
    throw UsageError{C.Text + " needs its data: --hex, --string, --utf16 or --file"};
  return C;
}

std::vector<std::string> SplitLine(std::string_view Line) {
  std::vector<std::string> Words;
  std::string Word;
  bool InWord = false;
  // Zero outside quotes, otherwise the character that closes the current one; the other kind of
  // quote is then plain text, as in "it's".
  char Quote = 0;
  for (char Character : Line) {
    if (Quote != 0) {
      if (Character == Quote)
        Quote = 0;
      else
        Word += Character;
    } else if (Character == '\'' || Character == '"') {
      Quote = Character;
      // Set by the quote itself, so that '' yields an empty word instead of nothing.
      InWord = true;
    } else if (Character == ' ' || Character == '\t' || Character == '\r') {
      // A run of blanks ends a word just once. Carriage return counts as a blank, so lines ending
      // in CR LF leave no stray character on the last word.
      if (InWord)
        Words.push_back(std::move(Word));
      // A moved-from string has unspecified contents, so it must be cleared before the next word.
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

std::string CommandUsage() {
  std::string Text =
      "commands:\n"
      "  set NAME [--guid G] --attrs A (--hex HEX | --string S | --utf16 S | --file F)\n"
      "  get NAME [--guid G] [--raw]    the data in hex, or its bytes alone with --raw\n"
      "  delete NAME [--guid G]\n"
      "  query --attrs A                the storage, what remains of it, the largest variable\n"
      "  list                           one variable a line: GUID, attributes, size, name\n"
      "  event end-of-dxe|ready-to-boot|exit-boot-services\n"
      "  session [--keep-going]         commands from standard input, one a line, in one boot\n"
      "  secure-boot                    the secure-boot mode variables and the keys enrolled\n"
      "  sign NAME [--guid G] [--attrs A] [--append] [--time T] --cert C --key K\n"
      "       [--list-of C [--owner G]]... [--hex HEX | --string S | --utf16 S | --file F]\n"
      "       --out FILE                a signed time-based authenticated write of NAME for\n"
      "                                 `set NAME --attrs A --file FILE`; its payload is an\n"
      "                                 X.509 signature list of each --list-of certificate,\n"
      "                                 then the data (none: a deletion); A is NV,BS,RT,AT\n"
      "                                 unless given, T is now (UTC) unless given as\n"
      "                                 \"YYYY-MM-DD HH:MM:SS\"; boots nothing\n"
      "NAME is text (\\uNNNN for any UTF-16 unit, \\\\ for a backslash); A is a hex number or\n"
      "names joined by commas: NV,BS,RT,HR,AW,AT,AP; G is a GUID or one of:\n";
  for (const GuidAlias &Alias : GuidAliases()) {
    std::string Left = "  " + std::string(Alias.Alias);
    // Pads to 22 columns but keeps at least one space: "global" with its indent is 8 long and
    // grows to 22, while a 20-letter alias makes 22 and becomes 23.
    Left.resize(std::max<size_t>(Left.size() + 1, 22), ' ');
    Text += Left + std::string(Alias.Guid) + "  " + std::string(Alias.Meaning) + "\n";
  }
  return Text + "  (default: global)\n";
}

// Events and variable requests go through the same client. The streams are held by reference and
// must outlive the runner.
CommandRunner::CommandRunner(MmClient::MmCommunicateClient &Client, std::ostream &Output,
                             std::ostream &ErrorOutput)
    : Communicate(Client), Variables(Client), Out(Output), Errors(ErrorOutput) {}

// Hands the status back unchanged, which lets each case of Run end in a single return. Success
// prints nothing.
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
  return C.Kind == CommandKind::Sign;
}

// Signs completely in memory before the output is opened, so a signing failure leaves an existing
// file untouched. Signing and write errors both leave as UsageError, which RunSign catches.
void SignToFile(const Command &C) {
  std::vector<uint8_t> Signed;
  try {
    const MmClient::Signer By = MmClient::Signer::FromFiles(C.Sign.Certificate, C.Sign.PrivateKey);
    MmClient::AuthenticatedWrite Write;
    Write.Name = C.Name;
    Write.Guid = C.Guid;
    Write.Attributes = C.Attributes;
    Write.Time = C.Sign.Time ? MmClient::ParseTime(*C.Sign.Time) : MmClient::CurrentTime();
    // The payload is the lists in command-line order followed by the data; the order matters
    // because the signature covers the result.
    for (const std::string &Path : C.Sign.Lists) {
      const std::vector<uint8_t> List =
          MmClient::CertificateList(MmClient::ReadCertificate(Path), C.Sign.Owner);
      Write.Payload.insert(Write.Payload.end(), List.begin(), List.end());
    }
    Write.Payload.insert(Write.Payload.end(), C.Data.begin(), C.Data.end());
    Signed = MmClient::SignWrite(Write, By);
  } catch (const MmClient::SigningError &Error) {
    throw UsageError{C.Text + ": " + Error.what()};
  }
  std::ofstream File(C.Sign.Out, std::ios::binary | std::ios::trunc);
  File.write(reinterpret_cast<const char *>(Signed.data()),
             static_cast<std::streamsize>(Signed.size()));
  // One test covers opening, writing and flushing, since a failed open leaves the stream in a
  // failed state. Without the flush, an error on buffered bytes would go unnoticed.
  if (!File.flush())
    throw UsageError{C.Text + ": cannot write " + C.Sign.Out};
}

EFI_STATUS CommandRunner::Run(const Command &C, const std::string &Prefix) {
  switch (C.Kind) {
  case CommandKind::Set:
    return Report(C, Prefix, Variables.SetVariable(C.Name, C.Guid, C.Attributes, C.Data));
  case CommandKind::Delete:
    // UEFI's SetVariable takes zero attributes with no data as a request to delete.
    return Report(C, Prefix, Variables.SetVariable(C.Name, C.Guid, 0, {}));
  case CommandKind::Get: {
    const MmClient::VariableClient::Variable Read = Variables.ReadVariable(C.Name, C.Guid);
    if (Read.Status == EFI_SUCCESS) {
      // Raw output gets no newline, so that a redirected file holds exactly the variable's bytes.
      if (C.Raw)
        Out.write(reinterpret_cast<const char *>(Read.Data.data()),
                  static_cast<std::streamsize>(Read.Data.size()));
      else
        Out << HostText::HexBytes(Read.Data) << "\n";
    }
    return Report(C, Prefix, Read.Status);
  }
  case CommandKind::Query: {
    const MmClient::VariableClient::Space Space = Variables.QueryVariableInfo(C.Attributes);
    if (Space.Status == EFI_SUCCESS)
      Out << "maximum storage: " << Space.MaximumVariableStorageSize << "\n"
          << "remaining storage: " << Space.RemainingVariableStorageSize << "\n"
          << "maximum variable size: " << Space.MaximumVariableSize << "\n";
    return Report(C, Prefix, Space.Status);
  }
  case CommandKind::List: {
    const MmClient::VariableClient::Listing Listing = Variables.ListVariables();
    for (const MmClient::VariableClient::VariableName &Each : Listing.Names) {
      // Asked with no room for the data: the answer carries its size.
      const MmClient::VariableClient::Variable Found =
          Variables.GetVariable(Each.Name, Each.Guid, 0);
      // Too small is the expected answer to a zero-byte buffer, not a failure. Another error ends
      // the listing, with the earlier lines already written.
      if (Found.Status != EFI_BUFFER_TOO_SMALL && Found.Status != EFI_SUCCESS)
        return Report(C, Prefix, Found.Status);
      Out << VolumeTools::FormatGuid(Each.Guid) << " " << TextOfAttributes(Found.Attributes) << " "
          << Found.DataSize << " " << TextOfName(Each.Name) << "\n";
    }
    // Not found is how the walk over variable names signals its end, so it becomes success.
    return Report(C, Prefix, Listing.Status == EFI_NOT_FOUND ? EFI_SUCCESS : Listing.Status);
  }
  case CommandKind::Event:
    // The core's event first (other drivers follow it), then the variable
    // service's own request for the phase.
    if (C.Event == BootEvent::EndOfDxe) {
      (void)Communicate.Call(EFI_END_OF_DXE_EVENT_GROUP_GUID, {});
      // No variable service request belongs to this phase, so there is no status to report.
      return EFI_SUCCESS;
    }
    if (C.Event == BootEvent::ReadyToBoot) {
      (void)Communicate.Call(EFI_EVENT_GROUP_READY_TO_BOOT, {});
      return Report(C, Prefix, Variables.ReadyToBoot());
    }
    (void)Communicate.Call(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, {});
    return Report(C, Prefix, Variables.ExitBootServices());
  case CommandKind::SecureBoot:
    Out << MmClient::FormatSecureBootState(MmClient::ReadSecureBootState(Variables));
    return EFI_SUCCESS;
  case CommandKind::Sign:
    throw UsageError{"sign asks nothing of the partition: it runs on its own, not in a session"};
  case CommandKind::Session:
    break;
  }
  // Reached by the break for Session; RunSession refuses that kind, and sign, before calling Run.
  throw UsageError{"a session cannot run inside a session"};
}

} // namespace Varctl
