/*
 * Turns words into a checked Command and runs it. ParseCommand picks a row of COMMANDS, lets the
 * rows of OPTIONS fill a Reading, then makes the checks that need the whole line.
 * CommandRunner::Run finds the row again by its kind and calls its runner with the variable client
 * that all commands of the boot share; sign, the store file commands and help go through
 * RunWithoutPartition instead. Words that make no command end in a UsageError, while a runner's
 * failure becomes a message, an outcome in the JSON document and a returned status.
 */
#include "varctl/VarctlCommand.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <ostream>

#include "StatusText.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "client/SecureBootSigning.h"
#include "front/ExitStatus.h"
#include "front/OptionRow.h"
#include "front/PayloadOptions.h"
#include "front/RunOptions.h"
#include "varctl/VarctlHelp.h"
#include "varctl/VarctlRunners.h"
#include "varctl/VariableText.h"
#include "varctl/store/StoreCommands.h"

namespace Varctl {

namespace {

using Host::UsageError;

// The options of the commands, one bit each. --out means a different file
// for get and for sign, so it has a row for each.
enum Option : uint32_t {
  GUID = 1u << 0,
  ATTRS = 1u << 1,
  DATA = 1u << 2, // --hex, --string, --utf16, --file
  RAW = 1u << 3,
  LONG = 1u << 4,
  OUT_FILE = 1u << 5,
  SIGN_OUT = 1u << 6,
  SIGNING = 1u << 7, // --cert, --key, --time, --list-of, --owner, --append
  KEEP_GOING = 1u << 8,
  NAMESPACE = 1u << 9,
  STORE_FROM = 1u << 10,
  STORE_INTO = 1u << 11,  // --into, --skip-too-large
  STORE_IMAGE = 1u << 12, // --image, --size
};

// One command: its name, what its one word names (empty for none), the
// options it takes and what runs it on a booted partition (nothing for the
// commands that run elsewhere: Main and the session keep them from a runner).
struct CommandRow {
  std::string_view Name;
  CommandKind Kind;
  std::string_view Positional;
  uint32_t Options;
  Runner Run;
};

constexpr CommandRow COMMANDS[] = {
    {"set", CommandKind::Set, "NAME", GUID | ATTRS | DATA, RunSet},
    {"get", CommandKind::Get, "NAME", GUID | RAW | LONG | OUT_FILE, RunGet},
    {"delete", CommandKind::Delete, "NAME", GUID, RunDelete},
    {"query", CommandKind::Query, "", ATTRS, RunQuery},
    {"list", CommandKind::List, "", LONG, RunList},
    {"event", CommandKind::Event, "EVENT", 0, RunEvent},
    {"session", CommandKind::Session, "", KEEP_GOING, nullptr},
    {"secure-boot", CommandKind::SecureBoot, "", 0, RunSecureBoot},
    {"sign", CommandKind::Sign, "NAME", GUID | ATTRS | DATA | SIGN_OUT | SIGNING, nullptr},
    {"help", CommandKind::Help, "COMMAND", 0, nullptr},
    {"serve", CommandKind::Serve, "", 0, nullptr},
    {"mount", CommandKind::Mount, "DIR", NAMESPACE, nullptr},
    {"store show", CommandKind::StoreShow, "FILE", 0, nullptr},
    {"store create", CommandKind::StoreCreate, "FILE", STORE_FROM, nullptr},
    {"store export", CommandKind::StoreExport, "FILE", STORE_IMAGE, nullptr},
    {"store import", CommandKind::StoreImport, "IMAGE", STORE_INTO, nullptr},
    {"store health", CommandKind::StoreHealth, "", 0, RunStoreHealth},
};

constexpr bool EveryKindHasItsRow() {
  // StoreHealth is the bound because it is the last enumerator. A kind added after it would escape
  // this check, so the bound has to move with the end of the enum.
  for (unsigned Kind = 0; Kind <= static_cast<unsigned>(CommandKind::StoreHealth); ++Kind) {
    bool Found = false;
    for (const CommandRow &Row : COMMANDS)
      Found = Found || Row.Kind == static_cast<CommandKind>(Kind);
    if (!Found)
      return false;
  }
  return true;
}
static_assert(EveryKindHasItsRow(), "RowOf finds a row for every command");

// Returns null for a word that names no command. The store commands match in their joined form
// alone, such as "store show", which the callers build first.
const CommandRow *FindCommand(std::string_view Word) {
  for (const CommandRow &Row : COMMANDS) {
    if (Row.Name == Word)
      return &Row;
  }
  return nullptr;
}

const CommandRow &RowOf(CommandKind Kind) {
  for (const CommandRow &Row : COMMANDS) {
    if (Row.Kind == Kind)
      return Row;
  }
  return COMMANDS[0]; // not reached: see EveryKindHasItsRow
}

// The word that names C's command ("help" for the general help).
std::string_view CommandWord(const Command &C) {
  // The result is a view into C.Text (or a literal), so it must not outlive C. For "store show
  // a.bin" the search starts at 6, past the first blank, and stops at the blank at 10, which
  // leaves "store show"; "get Foo" leaves "get". Where no blank follows, End is npos and the whole
  // text is taken.
  const std::string_view Text = C.Text;
  // The store commands are named by two words.
  const size_t End = Text.starts_with("store ") ? Text.find(' ', 6) : Text.find(' ');
  return Text.empty() ? "help" : Text.substr(0, End);
}

// An empty Text means that help was asked for without a command. A command that has no help text
// of its own falls back to the general help too.
std::string HelpText(const Command &C) {
  return C.Text.empty() ? GeneralHelp() : CommandHelp(CommandWord(C)).value_or(GeneralHelp());
}

// What sign writes unless --attrs says otherwise: what sign-efi-sig-list signs.
constexpr uint32_t SIGN_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                     EFI_VARIABLE_RUNTIME_ACCESS |
                                     EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// A command as it is read: what the words gave so far.
struct Reading {
  Command C;
  // A view into the caller's words; the checks copy what they need of it into C before
  // ParseCommand returns.
  std::optional<std::string_view> Positional;
  // Kept apart from C.Attributes so that CheckWhole can tell a missing --attrs from one that gives
  // 0.
  std::optional<uint32_t> Attributes;
  bool HasData = false;
  bool Append = false;
};

EFI_GUID GuidOption(std::string_view Option, std::string_view Value) {
  const std::optional<EFI_GUID> Guid = GuidFromText(Value);
  if (!Guid)
    throw UsageError{std::string(Option) + ": '" + std::string(Value) +
                     "' is neither a GUID nor a GUID's name"};
  return *Guid;
}

// The data of a set or a sign, from the one option that gives it.
std::vector<uint8_t> DataOf(std::string_view Option, std::string_view Value) {
  if (Option == "--hex")
    return Front::HexOption(Value);
  // The bytes go in as they were typed, with no terminating null added.
  if (Option == "--string")
    return std::vector<uint8_t>(Value.begin(), Value.end());
  if (Option == "--utf16") {
    std::optional<std::vector<uint8_t>> Bytes = Utf16Bytes(Value);
    if (!Bytes)
      throw UsageError{"--utf16: the text is not valid UTF-8"};
    return std::move(*Bytes);
  }
  // What is left is --file, since TakeData is used by the four data options alone.
  return Front::ReadPayloadFile(std::string(Value));
}

// One option of a command: its name, the word its value is shown as (empty
// for a flag), its bit, a check before its value is read and what it does.
struct OptionRow {
  std::string_view Name;
  std::string_view Value;
  Option Bit;
  // Runs before the value is taken and applied, so a second data option is refused before its file
  // is read or its text decoded. Null when there is nothing to check.
  void (*Before)(Reading &R);
  void (*Apply)(Reading &R, std::string_view Name, std::string_view Value);
};

// Counts uses and not names: "--hex 01 --hex 02" is refused just as "--hex 01 --string a" is.
void OneData(Reading &R) {
  if (R.HasData)
    throw UsageError{R.C.Text + " takes one of --hex, --string, --utf16 and --file"};
  R.HasData = true;
}

void TakeData(Reading &R, std::string_view Name, std::string_view Value) {
  R.C.Data = DataOf(Name, Value);
}

// A name may stand in more than one row, provided the bits differ and no command has both. An
// option without a Before check may be given again: a later value replaces the earlier one, while
// --list-of adds to its list.
constexpr OptionRow OPTIONS[] = {
    {"--guid", "GUID", GUID, nullptr,
     [](Reading &R, std::string_view Name, std::string_view V) { R.C.Guid = GuidOption(Name, V); }},
    {"--attrs", "ATTRIBUTES", ATTRS, nullptr,
     [](Reading &R, std::string_view, std::string_view V) {
       R.Attributes = AttributesFromText(V);
       if (!R.Attributes)
         throw UsageError{"--attrs: '" + std::string(V) +
                          "' is neither a hex number nor names from NV,BS,RT,HR,AW,AT,AP"};
     }},
    {"--hex", "DATA", DATA, OneData, TakeData},
    {"--string", "DATA", DATA, OneData, TakeData},
    {"--utf16", "DATA", DATA, OneData, TakeData},
    {"--file", "FILE", DATA, OneData, TakeData},
    {"--raw", "", RAW, nullptr,
     [](Reading &R, std::string_view, std::string_view) { R.C.Raw = true; }},
    {"--long", "", LONG, nullptr,
     [](Reading &R, std::string_view, std::string_view) { R.C.Long = true; }},
    {"--out", "FILE", OUT_FILE, nullptr,
     [](Reading &R, std::string_view, std::string_view V) { R.C.Out = std::string(V); }},
    {"--out", "VALUE", SIGN_OUT, nullptr,
     [](Reading &R, std::string_view, std::string_view V) { R.C.Sign.Out = std::string(V); }},
    {"--cert", "VALUE", SIGNING, nullptr,
     [](Reading &R, std::string_view, std::string_view V) {
       R.C.Sign.Certificate = std::string(V);
     }},
    {"--key", "VALUE", SIGNING, nullptr,
     [](Reading &R, std::string_view, std::string_view V) {
       R.C.Sign.PrivateKey = std::string(V);
     }},
    {"--time", "VALUE", SIGNING, nullptr,
     [](Reading &R, std::string_view, std::string_view V) { R.C.Sign.Time = std::string(V); }},
    {"--list-of", "VALUE", SIGNING, nullptr,
     [](Reading &R, std::string_view, std::string_view V) { R.C.Sign.Lists.emplace_back(V); }},
    {"--owner", "VALUE", SIGNING, nullptr,
     [](Reading &R, std::string_view Name, std::string_view V) {
       R.C.Sign.Owner = GuidOption(Name, V);
     }},
    {"--append", "", SIGNING, nullptr,
     [](Reading &R, std::string_view, std::string_view) { R.Append = true; }},
    {"--keep-going", "", KEEP_GOING, nullptr,
     [](Reading &R, std::string_view, std::string_view) { R.C.KeepGoing = true; }},
    {"--namespace", "", NAMESPACE, nullptr,
     [](Reading &R, std::string_view, std::string_view) { R.C.Namespace = true; }},
    {"--from", "JSON", STORE_FROM, nullptr,
     [](Reading &R, std::string_view, std::string_view V) { R.C.Store.From = std::string(V); }},
    {"--into", "FILE", STORE_INTO, nullptr,
     [](Reading &R, std::string_view, std::string_view V) { R.C.Store.Into = std::string(V); }},
    {"--skip-too-large", "", STORE_INTO, nullptr,
     [](Reading &R, std::string_view, std::string_view) { R.C.Store.SkipTooLarge = true; }},
    {"--image", "IMAGE", STORE_IMAGE, nullptr,
     [](Reading &R, std::string_view, std::string_view V) { R.C.Store.Image = std::string(V); }},
    {"--size", "N", STORE_IMAGE, nullptr,
     [](Reading &R, std::string_view, std::string_view V) {
       uint64_t Size = 0;
       const bool InHex = V.starts_with("0x") || V.starts_with("0X");
       // The prefix is cut off because from_chars does not accept it, even in base 16. "0x1000" is
       // read as 1000 in base 16, which is 4096; "1000" stays one thousand.
       const std::string_view Digits = InHex ? V.substr(2) : V;
       const auto [End, Error] =
           std::from_chars(Digits.data(), Digits.data() + Digits.size(), Size, InHex ? 16 : 10);
       // from_chars stops quietly at the first character that is no digit, so the end must be
       // compared too: "64K" parses as 64 but stops at the K and is refused. A number too large
       // for 64 bits sets Error, and a bare "0x" leaves no digits.
       if (Digits.empty() || Error != std::errc() || End != Digits.data() + Digits.size())
         throw UsageError{"--size: '" + std::string(V) + "' is no number of bytes"};
       R.C.Store.Size = Size;
     }},
};

// mount's DIR, or with --namespace its COMMAND after "--" in its place.
void CheckMount(Reading &R, const std::optional<std::vector<std::string_view>> &Trailing) {
  Command &C = R.C;
  // Every kind passes through here, not just mount, so that words after "--" are refused for a
  // command that would otherwise ignore them.
  if (C.Kind != CommandKind::Mount || !C.Namespace) {
    if (Trailing)
      throw UsageError{"-- COMMAND goes with mount --namespace"};
    if (C.Kind != CommandKind::Mount)
      return;
    if (!R.Positional)
      throw UsageError{"mount needs DIR (or --namespace -- COMMAND...)"};
    C.Directory = std::string(*R.Positional);
    return;
  }
  if (R.Positional)
    throw UsageError{"mount --namespace mounts at /sys/firmware/efi/efivars: it takes no DIR"};
  // A "--" with nothing behind it gives an empty list, not nullopt, and is refused in the same
  // way.
  if (!Trailing || Trailing->empty())
    throw UsageError{"mount --namespace needs -- COMMAND..."};
  C.Program.assign(Trailing->begin(), Trailing->end());
}

// Reads the option at Words[*Index] for Row's command into R, moving *Index
// past its value.
void TakeOption(const CommandRow &Row, Reading &R, const std::vector<std::string_view> &Words,
                size_t *Index) {
  const std::string_view Word = Words[*Index];
  // Remembers that the name exists for some command, so that a misplaced option and a misspelt one
  // get different messages after the loop.
  bool Known = false;
  for (const OptionRow &Each : OPTIONS) {
    if (Each.Name != Word)
      continue;
    Known = true;
    // The search goes on instead of failing, as a later row may hold the same name with a bit this
    // command has. For sign, --out first meets the OUT_FILE row, is passed over and then matches
    // SIGN_OUT.
    if ((Row.Options & Each.Bit) == 0)
      continue;
    if (Each.Before != nullptr)
      Each.Before(R);
    const std::string_view Value =
        Each.Value.empty() ? std::string_view() : Front::OptionValue(Words, Index, Each.Value);
    Each.Apply(R, Word, Value);
    return;
  }
  if (Known)
    throw UsageError{std::string(Word) + " does not go with '" + R.C.Text + "'"};
  if (Front::IsRunOption(Word))
    throw UsageError{std::string(Word) + " goes on varctl's own command line, not here"};
  throw UsageError{"unknown option '" + std::string(Word) + "'"};
}

// The checks that need the whole command, once every word is read.
void CheckWhole(const CommandRow &Row, Reading &R) {
  Command &C = R.C;
  // mount checks its DIR itself: --namespace takes none.
  if (!Row.Positional.empty() && !R.Positional && C.Kind != CommandKind::Mount)
    throw UsageError{C.Text + " needs " + std::string(Row.Positional)};
  // From here on messages name the command with its word, as in "get Foo". CommandWord cuts that
  // word off again where the bare name is needed.
  if (R.Positional)
    C.Text += " " + std::string(*R.Positional);
  // Positional holds a value here: the first check has thrown for a missing one, and the command
  // it exempts, mount, takes a DIR.
  if (Row.Positional == "NAME") {
    const std::optional<std::u16string> Name = NameFromText(*R.Positional);
    if (!Name)
      throw UsageError{"'" + std::string(*R.Positional) +
                       "' is no name: it must be UTF-8, with \\uNNNN and \\\\ the only escapes"};
    C.Name = *Name;
  }
  if (C.Kind == CommandKind::Event) {
    const std::optional<BootEvent> Event = EventNamed(*R.Positional);
    if (!Event)
      throw UsageError{"unknown event '" + std::string(*R.Positional) +
                       "': end-of-dxe, ready-to-boot or exit-boot-services"};
    C.Event = *Event;
  }
  const bool Signs = C.Kind == CommandKind::Sign;
  if ((C.Kind == CommandKind::Set || C.Kind == CommandKind::Query) && !R.Attributes)
    throw UsageError{C.Text + " needs --attrs ATTRIBUTES"};
  // Set and query have been refused by now if they lack --attrs, so the default matters to sign.
  // The other commands get 0.
  C.Attributes = R.Attributes.value_or(Signs ? SIGN_ATTRIBUTES : 0);
  if (Signs) {
    // Added once the attributes are settled, so --append works with the default and with --attrs
    // alike, in whatever order the two were given.
    if (R.Append)
      C.Attributes |= EFI_VARIABLE_APPEND_WRITE;
    // The default holds AT, so this can fail just for attributes that came from --attrs.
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
  if (R.Positional && (Row.Positional == "FILE" || Row.Positional == "IMAGE"))
    C.Store.File = std::string(*R.Positional);
  if (C.Kind == CommandKind::StoreCreate && C.Store.From.empty())
    throw UsageError{C.Text + " needs --from JSON: the variables it holds"};
  if (C.Kind == CommandKind::StoreImport && C.Store.Into.empty())
    throw UsageError{C.Text + " needs --into FILE: the store it writes"};
  if (C.Kind == CommandKind::StoreExport) {
    // True when exactly one of the two is given. With --image alone it compares false with true
    // and throws; with neither it compares true with true and passes. Size is an optional, so a
    // size of 0 still counts as given.
    if (C.Store.Image.empty() != !C.Store.Size)
      throw UsageError{"--image and --size go together: the image and its size"};
    if (C.Store.Image.empty() && !C.Json)
      throw UsageError{C.Text + " needs --json (the document) or --image IMAGE --size N"};
  }
  // Asks HasData and not whether Data is empty, because data of zero length is still data that was
  // given.
  if (C.Kind == CommandKind::Set && !R.HasData)
    throw UsageError{C.Text + " needs its data: --hex, --string, --utf16 or --file"};
  // get prints its data one way.
  const std::string_view Other = C.Long ? "--long" : !C.Out.empty() ? "--out" : "--json";
  // Other falls through to "--json" even when no such option was given, so it means something
  // inside this branch alone. With several conflicts it names the first: --raw --long --json is
  // reported as --raw and --long.
  if (C.Raw && (C.Long || !C.Out.empty() || C.Json))
    throw UsageError{"--raw and " + std::string(Other) +
                     " do not go together: --raw prints the bytes alone"};
  if (C.Long && !C.Out.empty())
    throw UsageError{"--long and --out do not go together: --out writes the bytes alone"};
}

} // namespace

Command ParseCommand(const std::vector<std::string_view> &Given,
                     const std::optional<std::vector<std::string_view>> &Trailing) {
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
  // The store commands are named by two words.
  std::string StoreWord;
  if ((!Words.empty() && Words[0] == "store") ||
      (Words.size() > 1 && Words[0] == "help" && Words[1] == "store")) {
    const size_t At = Words[0] == "store" ? 0 : 1;
    if (At + 1 >= Words.size() || Words[At + 1].starts_with("-"))
      throw UsageError{"store needs what to do: show, create, export, import or health"};
    // Words holds views, so the joined name needs an owner that lives as long as they do.
    // StoreWord must not change once Words points at it.
    StoreWord = "store " + std::string(Words[At + 1]);
    // The second word goes and the joined name takes the first one's place: "store show f" becomes
    // "store show", "f", and "help store show" becomes "help", "store show". The text had to be
    // copied before this erase.
    Words.erase(Words.begin() + static_cast<ptrdiff_t>(At) + 1);
    Words[At] = StoreWord;
  }
  if (!Words.empty() && Words[0] == "help") {
    if (Words.size() > 2)
      throw UsageError{"help takes one COMMAND"};
    Help = true;
    // With "help" removed, the command asked about stands first, just as in "get --help". A bare
    // "help" leaves Words empty, which the next check lets through because Help is set.
    Words.erase(Words.begin());
  }
  if (Words.empty() && !Help)
    throw UsageError{"no command given"};
  const CommandRow *Found = Words.empty() ? nullptr : FindCommand(Words[0]);
  if (!Words.empty() && Found == nullptr)
    throw UsageError{"unknown command '" + std::string(Words[0]) + "'"};

  Reading R;
  Command &C = R.C;
  C.Json = AsJson;
  C.Help = Help;
  C.Kind = Found != nullptr ? Found->Kind : CommandKind::Help;
  C.Text = Found != nullptr ? std::string(Found->Name) : ""; // empty: the general help
  C.Guid = EFI_GLOBAL_VARIABLE;
  // Found may be null up to here, since "no command" was accepted for help alone; the code below
  // relies on it being set. A Command returned here holds little beyond its kind and text, so it
  // can be shown help for but not run.
  if (Help)
    return C;
  for (size_t I = 1; I < Words.size(); I++) {
    const std::string_view Word = Words[I];
    if (Word.starts_with("--")) {
      TakeOption(*Found, R, Words, &I);
      continue;
    }
    if (Found->Positional.empty() || R.Positional)
      throw UsageError{"'" + std::string(Word) + "': " + C.Text + " takes " +
                       (Found->Positional.empty() ? "no word of its own"
                                                  : "one " + std::string(Found->Positional))};
    R.Positional = Word;
  }
  CheckMount(R, Trailing);
  CheckWhole(*Found, R);
  // C is a reference into R, so without the move the return would copy the whole command, its data
  // included.
  return std::move(C);
}

std::vector<std::string> SplitLine(std::string_view Line) {
  std::vector<std::string> Words;
  std::string Word;
  // Tells an empty quoted word from no word at all: set Foo --string "" gives four words, the last
  // one empty, because the quote sets InWord while Word stays empty.
  bool InWord = false;
  char Quote = 0;
  for (char Character : Line) {
    if (Quote != 0) {
      // Closing a quote does not end the word: a'b c'd is the one word "ab cd". A backslash has no
      // meaning here and stays in the word, so the escapes of a variable's name reach
      // NameFromText.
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
      // Word may just have been moved from, which leaves its content unspecified, so it is cleared
      // before it is used again.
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
  for (size_t Index = 0; Index < Words.size(); Index++) {
    const std::string_view Word = Words[Index];
    if (Word.starts_with("-") || Word == "help")
      continue;
    // The joined string is a temporary, which is enough because FindCommand returns a row of
    // COMMANDS and no view of the word. A lone "store" matches no row and gets the general hint.
    const CommandRow *Found = Word == "store" && Index + 1 < Words.size()
                                  ? FindCommand("store " + std::string(Words[Index + 1]))
                                  : FindCommand(Word);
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
    // Takes the first word that is no option, whether or not it names a command, and null when
    // there is none. The words are as given, so a store command shows here as "store" alone.
    Doc["command"] = Named == Words.end() ? Json(nullptr) : Json(std::string(*Named));
    PutOutcome(Doc, nullptr, Front::EXIT_USAGE, Message);
    Out << Doc.dump() << "\n";
  }
  return Front::EXIT_USAGE;
}

std::string FailureDocument(const Command &C, int Exit, const std::string &Why) {
  Json Doc;
  Doc["command"] = std::string(CommandWord(C));
  PutOutcome(Doc, nullptr, Exit, Why);
  return Doc.dump();
}

// The client and both streams are kept by reference and must outlive the runner. Variables is
// built once over that client and serves each command run here.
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

// StoreHealth is left out on purpose: it asks the variable service of a booted partition and has a
// runner in COMMANDS.
bool IsStoreCommand(const Command &C) {
  return C.Kind == CommandKind::StoreShow || C.Kind == CommandKind::StoreCreate ||
         C.Kind == CommandKind::StoreExport || C.Kind == CommandKind::StoreImport;
}

// False for a help request, even for sign, so a caller choosing what to run without a boot has to
// test C.Help beside it, as main does.
bool NeedsNoPartition(const Command &C) {
  return (C.Kind == CommandKind::Sign || IsStoreCommand(C)) && !C.Help;
}

void SignToFile(const Command &C) {
  std::vector<uint8_t> Signed;
  try {
    const MmClient::Signer By = MmClient::Signer::FromFiles(C.Sign.Certificate, C.Sign.PrivateKey);
    MmClient::AuthenticatedWrite Write;
    Write.Name = C.Name;
    Write.Guid = C.Guid;
    Write.Attributes = C.Attributes;
    // Firmware refuses a time-based write whose time is not later than the variable's last one,
    // append writes aside, so --time decides in which order writes signed offline can be applied.
    Write.Time = C.Sign.Time ? MmClient::ParseTime(*C.Sign.Time) : MmClient::CurrentTime();
    for (const std::string &Path : C.Sign.Lists) {
      // Parsing is over by now, so the one --owner holds for all the lists, wherever it stood
      // among the words.
      const std::vector<uint8_t> List =
          MmClient::CertificateList(MmClient::ReadCertificate(Path), C.Sign.Owner);
      Write.Payload.insert(Write.Payload.end(), List.begin(), List.end());
    }
    Write.Payload.insert(Write.Payload.end(), C.Data.begin(), C.Data.end());
    Signed = MmClient::SignWrite(Write, By);
    WriteWholeFile(C.Sign.Out, Signed);
  } catch (const Host::Error &Error) {
    // A file that cannot be read or written ends as a usage error too, which RunWithoutPartition
    // turns into EXIT_USAGE.
    throw UsageError{C.Text + ": " + Error.what()};
  }
}

int RunWithoutPartition(const Command &C, std::ostream &Out, std::ostream &Errors) {
  Json Doc;
  Doc["command"] = std::string(CommandWord(C));
  // Help has to be tested first: a store command or a sign that carries --help was never checked
  // for what it needs and must not be run.
  if (C.Help) {
    const std::string Text = HelpText(C);
    if (C.Json) {
      Doc["help"] = Text;
      PutOutcome(Doc, nullptr, Front::EXIT_DONE);
      Out << Doc.dump() << "\n";
    } else {
      Out << Text;
    }
    return Front::EXIT_DONE;
  }
  if (IsStoreCommand(C))
    return StoreTools::RunStoreCommand(C, Out, Errors);
  try {
    SignToFile(C);
  } catch (const UsageError &Error) {
    Errors << "varctl: " << Error.what() << "\n";
    if (C.Json) {
      PutOutcome(Doc, nullptr, Front::EXIT_USAGE, Error.what());
      Out << Doc.dump() << "\n";
    }
    return Front::EXIT_USAGE;
  }
  if (C.Json) {
    PutVariable(Doc, C.Name, C.Guid);
    PutAttributes(Doc, C.Attributes);
    Doc["out"] = C.Sign.Out;
    // Asked of the file after SignToFile has written it, so it covers the descriptor as well as
    // the payload.
    Doc["size"] = std::filesystem::file_size(C.Sign.Out);
    PutOutcome(Doc, nullptr, Front::EXIT_DONE);
    Out << Doc.dump() << "\n";
  }
  return Front::EXIT_DONE;
}

void CommandRunner::WarnOfStoreHealth() {
  if (HealthWarned)
    return;
  // Set before the store's health is read, so that a read ending in an exception is not tried
  // again by the next command.
  HealthWarned = true;
  if (const std::string Warning =
          MmClient::StoreHealthWarning(MmClient::ReadStoreHealth(Variables));
      !Warning.empty())
    Errors << "varctl: warning: " << Warning << "\n";
}

EFI_STATUS CommandRunner::Run(const Command &C, const std::string &Prefix) {
  // Help asks nothing of the service, so it returns before the health warning, which stays due for
  // the first command that does.
  if (C.Help) {
    (void)RunWithoutPartition(C, Out, Errors);
    return EFI_SUCCESS;
  }
  WarnOfStoreHealth();
  Json Doc;
  Doc["command"] = std::string(CommandWord(C));
  std::string Error;
  EFI_STATUS Status = EFI_SUCCESS;
  if (const Runner Work = RowOf(C.Kind).Run; Work == nullptr) {
    // Main and the session keep these away from a runner.
    Error = C.Text + " does not run here";
  } else {
    try {
      // Two ways to fail meet here. A status other than success is printed by Report; a
      // CommandFailure skips Report, leaves Status at EFI_SUCCESS and fills Error, so each failure
      // is printed once.
      Status = Report(C, Prefix, Work({Communicate, Variables, Out}, C, Doc));
    } catch (const CommandFailure &Failure) {
      Error = Failure.what();
    }
  }
  if (!Error.empty())
    Errors << "varctl: " << Prefix << C.Text << ": " << Error << "\n";
  if (C.Json) {
    // The variable service's status, and whether varctl did all it was asked.
    const bool Done = Status == EFI_SUCCESS && Error.empty();
    // After a CommandFailure the document shows the status EFI_SUCCESS beside the exit EXIT_STATUS
    // and the error's text. What the runner had put into Doc before it failed is kept.
    PutOutcome(Doc, &Status, Done ? Front::EXIT_DONE : Front::EXIT_STATUS, Error);
    Out << Doc.dump() << "\n";
  }
  // The caller gets a single status, so a failure that has no UEFI status of its own is returned
  // as EFI_ABORTED and cannot pass for success.
  return Status == EFI_SUCCESS && !Error.empty() ? EFI_ABORTED : Status;
}

} // namespace Varctl
