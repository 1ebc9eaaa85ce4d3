// varctl's commands: each read from its words (the command line without the
// program's name and the run options, or a line of a session) and run
// against the variable service of a booted partition.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "EfiGuid.h"
#include "EfiStatus.h"
#include "client/MmCommunicateClient.h"
#include "client/VariableClient.h"
#include "varctl/VarctlOutput.h"

namespace Varctl {

enum class CommandKind {
  Set,
  Get,
  Delete,
  Query,
  List,
  Event,
  Session,
  SecureBoot,
  Sign,
  Help,
  Serve,
  Mount,
  StoreShow,
  StoreCreate,
  StoreExport,
  StoreImport,
  StoreHealth
};
enum class BootEvent { EndOfDxe, ReadyToBoot, ExitBootServices };

// What sign signs with and what it writes.
struct SignRequest {
  std::string Certificate;         // --cert, PEM
  std::string PrivateKey;          // --key, PEM
  std::vector<std::string> Lists;  // --list-of: one X.509 signature list each, in order
  EFI_GUID Owner = {};             // --owner: the owner of those lists' signatures
  std::optional<std::string> Time; // --time, else now
  std::string Out;                 // --out
};

// What a store command reads and writes; it boots nothing.
struct StoreRequest {
  std::string File;             // show, create, export: the store file; import: the image
  std::string From;             // create --from: the JSON document
  std::string Into;             // import --into: the store file written
  std::string Image;            // export --image: the image written
  std::optional<uint64_t> Size; // export --size: the image's size
  bool SkipTooLarge = false;    // import --skip-too-large
};

struct Command {
  CommandKind Kind = CommandKind::List;
  std::string Text;    // the command as written, for messages: "get Foo"
  std::u16string Name; // set, get, delete, sign
  EFI_GUID Guid = {};  // set, get, delete, sign: EFI_GLOBAL_VARIABLE unless --guid
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data; // set; sign: the payload, after any --list-of lists
  bool Raw = false;          // get
  bool Long = false;         // get, list: the dump's layout
  std::string Out;           // get: the file the data goes to
  bool Json = false;         // any: the outcome as one JSON document
  bool Help = false;         // any: the command's help (Kind Help: the general help)
  BootEvent Event = BootEvent::EndOfDxe;
  bool KeepGoing = false;           // session
  SignRequest Sign;                 // sign
  std::string Directory;            // mount: where, without --namespace
  bool Namespace = false;           // mount --namespace
  std::vector<std::string> Program; // mount --namespace: the COMMAND after "--"
  StoreRequest Store;               // store show, create, export, import
};

// TRUE for the commands that ask nothing of the partition (sign, store), which
// varctl runs without booting it. Help is shown wherever it is asked for.
bool NeedsNoPartition(const Command &C);

// Runs a command that boots nothing (sign, or any command's help) and
// returns the exit status: its output on Out, a failure's message on Errors.
int RunWithoutPartition(const Command &C, std::ostream &Out, std::ostream &Errors);

// Builds and signs the time-based authenticated write C describes (sign) and
// writes it to its --out file: the descriptor, then the payload, as
// sign-efi-sig-list writes it, for `set --file`. Throws
// Host::UsageError for a certificate, key, time or file that does
// not do.
void SignToFile(const Command &C);

// Reads a command from Words, and Trailing, the words after "--" (mount
// --namespace's COMMAND). Throws Host::UsageError for words that make no
// command. --json and --help may stand anywhere among Words; with --help (or
// `help COMMAND`) nothing else is checked.
Command ParseCommand(const std::vector<std::string_view> &Words,
                     const std::optional<std::vector<std::string_view>> &Trailing = std::nullopt);

// Reports the usage error Message of Words (a command line or a session
// line) as one line on Errors, after Prefix, with where to find help, and
// also as a JSON document on Out when Words or AsJson asks for JSON. Returns
// the exit status of a usage error.
int ReportUsageError(const std::vector<std::string_view> &Words, const std::string &Message,
                     std::ostream &Out, std::ostream &Errors, const std::string &Prefix = "",
                     bool AsJson = false);

// The JSON document of a run that failed outside any command's answer (a
// power cut, a partition that died): what C was, Exit and Why.
std::string FailureDocument(const Command &C, int Exit, const std::string &Why);

// The words of a session line: split at blanks, where single or double
// quotes keep blanks (and the other quote) inside a word. Throws
// Host::UsageError for a quote left open.
std::vector<std::string> SplitLine(std::string_view Line);

// Runs commands on one booted partition: each one's output on Out, every
// failure on Errors as "varctl: COMMAND: STATUS_NAME".
class CommandRunner {
public:
  CommandRunner(MmClient::MmCommunicateClient &Communicate, std::ostream &Out,
                std::ostream &Errors);

  // Runs C (any command but a session) and returns the status it ended
  // with; EFI_SUCCESS when it did what it was asked. Prefix goes before the
  // command in a failure's message ("line 3: "). With C.Json, Out gets one
  // JSON document, whatever the outcome.
  EFI_STATUS Run(const Command &C, const std::string &Prefix = "");

private:
  EFI_STATUS Report(const Command &C, const std::string &Prefix, EFI_STATUS Status);
  // Before the first command of the boot: a warning line on Errors when the
  // service found the store damaged or holds secure boot closed.
  void WarnOfStoreHealth();
  bool HealthWarned = false;

  MmClient::MmCommunicateClient &Communicate;
  MmClient::VariableClient Variables;
  std::ostream &Out;
  std::ostream &Errors;
};

} // namespace Varctl
