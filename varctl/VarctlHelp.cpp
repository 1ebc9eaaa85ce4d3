/*
 * Builds both kinds of help text from one table, HELP, so that the list of commands and the help
 * of a single command cannot drift apart. CommandHelp looks a name up in it and joins that entry's
 * usage, summary, details and examples; GeneralHelp walks the table in order for its list, then
 * adds the GUID aliases and the run options, which other modules supply. Neither prints anything:
 * both return a string built afresh at each call and keep no state. One new entry in HELP is
 * enough for a command to appear in both texts.
 */
#include "varctl/VarctlHelp.h"

#include <algorithm>

#include "GuidText.h"
#include "front/RunOptions.h"
#include "varctl/VariableText.h"

namespace Varctl {

namespace {

// One command's help, as views of string literals, which live as long as the program, so an entry
// owns nothing. The line ends are shared out between the table and CommandHelp: Synopsis and
// Summary must not end with a newline, since the code adds it, while Details and Examples must,
// since the next text is appended straight after them.
struct HelpEntry {
  std::string_view Name;
  // May run over several lines, as for sign; the later lines start with 7 blanks, the width of
  // "usage: ", to stand under the first.
  std::string_view Synopsis; // after "varctl [options] "
  std::string_view Summary;  // one line, for the list of commands
  // May be empty, as for delete. Option names are padded by hand so that their descriptions start
  // after 16 characters, where the --json line that CommandHelp adds has its description too.
  std::string_view Details;  // lines, each ending with a newline
  std::string_view Examples; // lines, each ending with a newline
};

// The order here is the order of the list in GeneralHelp. Names must be unique, because
// CommandHelp stops at the first match: a second entry of the same name would be listed, but its
// details would never show. A name of two words, such as "store show", is one key with one blank
// in it. The text is written by hand and not derived from the code that runs the commands, so a
// changed option has to be changed here as well. In the printf examples the doubled backslash
// leaves \n on the screen for the shell's printf to turn into a newline.
constexpr HelpEntry HELP[] = {
    {"set", "set NAME [--guid G] --attrs A (--hex HEX | --string S | --utf16 S | --file F)",
     "write a variable (SetVariable)",
     "  --hex HEX     the data in hex (\"\" for none)\n"
     "  --string S    the bytes of S, without a terminator\n"
     "  --utf16 S     S as UTF-16, with its terminator\n"
     "  --file F      the bytes of file F (a signed write made by `sign`, for AT)\n"
     "  attributes 0 delete the variable\n",
     "  varctl set Lang --attrs NV,BS,RT --string eng\n"
     "  varctl set Timeout --attrs 0x7 --hex 0500\n"
     "  varctl set db --guid image-security --attrs NV,BS,RT,AT --file db.auth\n"},
    {"get", "get NAME [--guid G] [--raw | --long | --out FILE]", "read a variable (GetVariable)",
     "  the data in hex on one line, or:\n"
     "  --raw         the bytes alone on standard output\n"
     "  --long        attributes, name and size, then a hex dump with offsets\n"
     "  --out FILE    the bytes written to FILE, which is left as it was when\n"
     "                the variable cannot be read or the file cannot be written\n",
     "  varctl get Timeout\n"
     "  varctl get Lang --long\n"
     "  varctl get PK --out pk.esl\n"},
    {"delete", "delete NAME [--guid G]", "delete a variable (SetVariable with attributes 0)", "",
     "  varctl delete Timeout\n"
     "  varctl delete Note --guid 6C1B7C4E-1D52-4B53-9A41-220E7D33815C\n"},
    {"query", "query --attrs A", "the room of the store for A (QueryVariableInfo)",
     "  the storage, what remains of it and the largest variable, in bytes\n",
     "  varctl query --attrs NV,BS,RT\n"
     "  varctl query --attrs BS\n"},
    {"list", "list [--long]", "every variable (GetNextVariableName)",
     "  one variable a line: GUID (or its name), attributes, size, name\n"
     "  --long        each variable's attributes, name and size, then its data\n"
     "                as a hex dump with offsets and printable characters\n",
     "  varctl list\n"
     "  varctl list --long\n"},
    {"event", "event end-of-dxe|ready-to-boot|exit-boot-services", "signal a boot phase",
     "  the core's event, then (ready-to-boot, exit-boot-services) the variable\n"
     "  service's own request for the phase; useful in a session\n",
     "  printf 'event end-of-dxe\\nevent ready-to-boot\\nevent exit-boot-services\\n' |\n"
     "    varctl session\n"},
    {"session", "session [--keep-going]", "commands from standard input, in one boot",
     "  one command a line, in the form of the command line without `varctl` and\n"
     "  the run options; volatile variables and boot phases last from one line to\n"
     "  the next; the first failure ends the session unless --keep-going; blank\n"
     "  lines and lines starting with # are skipped; quotes keep blanks in a word;\n"
     "  --json here makes every line's output JSON\n",
     "  printf 'set Tmp --attrs BS,RT --hex 01\\nget Tmp\\n' | varctl session\n"},
    {"secure-boot", "secure-boot", "the secure-boot state and the keys enrolled",
     "  SetupMode, SecureBoot, SecureBootEnable, CustomMode, VendorKeys, then the\n"
     "  signatures of PK, KEK, db and dbx (a certificate's subject, a hash's digest);\n"
     "  a variable that could not be read shows the status of its read, and the\n"
     "  command then exits 1\n",
     "  varctl secure-boot\n"},
    {"sign",
     "sign NAME [--guid G] [--attrs A] [--append] [--time T] --cert C --key K\n"
     "       [--list-of C [--owner G]]... [--hex HEX | --string S | --utf16 S | --file F]\n"
     "       --out FILE",
     "a signed authenticated write, made offline",
     "  writes to FILE a time-based authenticated write of NAME, signed with the\n"
     "  certificate C and its key K (PEM), for `set NAME --attrs A --file FILE`;\n"
     "  its payload is an X.509 signature list of each --list-of certificate\n"
     "  (owner --owner G, zero unless given), then the data (none: a deletion);\n"
     "  A is NV,BS,RT,AT unless given, --append adds AP; T is now (UTC) unless\n"
     "  given as \"YYYY-MM-DD HH:MM:SS\"; boots nothing\n",
     "  varctl sign PK --cert pk.crt --key pk.key --list-of pk.crt --out pk.auth\n"
     "  varctl set PK --attrs NV,BS,RT,AT --file pk.auth\n"},
    {"serve", "serve --socket PATH", "keep one boot and serve other varctl runs on PATH",
     "  boots the partition once (the run options say how) and serves the\n"
     "  commands of `varctl --socket PATH COMMAND ...` one at a time, each whole,\n"
     "  on that boot; the socket is its owner's alone; a partition that dies is\n"
     "  reported and booted again on the same store; SIGTERM stops it\n",
     "  varctl --store vars.img serve --socket /tmp/varctl.sock &\n"
     "  varctl --socket /tmp/varctl.sock list\n"},
    {"mount", "mount DIR | --namespace -- COMMAND...",
     "the variables as efivarfs, for efivar, efibootmgr, mokutil, efitools",
     "  one file per variable, Name-guid, holding the attributes word and the\n"
     "  data: reading is GetVariable, a write is one SetVariable, unlinking\n"
     "  deletes; on a boot of its own, or with --socket PATH on a daemon's\n"
     "  DIR           mount there until unmounted (fusermount3 -u DIR), stopped\n"
     "                (SIGTERM, SIGINT, SIGHUP), or the partition goes away\n"
     "  --namespace   run COMMAND in a mount namespace of its own with the mount\n"
     "                at /sys/firmware/efi/efivars, EFIVARFS_PATH set for libefivar\n"
     "                and `mount` showing it as efivarfs; exits with COMMAND's status\n",
     "  mkdir vars; varctl mount vars &\n"
     "  EFIVARFS_PATH=vars/ efivar --list; fusermount3 -u vars\n"
     "  varctl mount --namespace -- efibootmgr -v\n"
     "  varctl --socket /tmp/varctl.sock mount --namespace -- efi-readvar\n"},
    {"store show", "store show FILE", "a store file's headers, records, journal and verdict",
     "  boots nothing: the NV region (volume and store headers with their checks,\n"
     "  every record with its offset, state, attributes, name, GUID, sizes and\n"
     "  time stamp, the free and reclaimable bytes), the journal's write sets and\n"
     "  what a restart would do, the damage the next start-up finds, and a\n"
     "  verdict: boots as is, repaired at the next boot, formatted, or refused\n",
     "  varctl store show partition-store.bin\n"
     "  varctl store show partition-store.bin --json\n"},
    {"store create", "store create FILE --from JSON", "a store file holding the variables of JSON",
     "  boots nothing: writes FILE, an authenticated store with each variable the\n"
     "  document lists (see `store export --json` for its form) and the certdb\n"
     "  nodes of the private ones; with PK listed it boots in user mode\n",
     "  varctl store create factory.bin --from variables.json\n"},
    {"store export", "store export FILE (--json | --image IMAGE --size N)",
     "a store's variables as a JSON document or a firmware variable store image",
     "  boots nothing: --json prints the document `store create --from` reads;\n"
     "  --image writes a firmware volume of N bytes (a multiple of 0x1000) with an\n"
     "  authenticated variable store and a fault-tolerant write area\n",
     "  varctl store export partition-store.bin --json > variables.json\n"
     "  varctl store export partition-store.bin --image vars.fd --size 0x40000\n"},
    {"store import", "store import IMAGE --into FILE [--skip-too-large]",
     "a store file holding the variables of a firmware variable store image",
     "  boots nothing: reads the image's store (its journal's last write replayed,\n"
     "  or the image refused) and writes FILE with its variables, attributes, time\n"
     "  stamps and certdb nodes; variables this store cannot hold fail it whole\n"
     "  unless --skip-too-large leaves them out\n",
     "  varctl store import vars.fd --into partition-store.bin\n"},
    {"store health", "store health", "what this boot found wrong with the store, and did",
     "  boots the store (the others do not) and reads the variable service's\n"
     "  StoreHealth: the damaged bytes dropped and where, the records salvaged\n"
     "  after them, NV headers written again, key names read in the dropped bytes,\n"
     "  and whether secure boot is held closed for keys lost; every command of a\n"
     "  boot that found any of it says so first in one warning line on stderr\n",
     "  varctl store health\n"
     "  varctl store health --json\n"},
    {"help", "help [COMMAND]", "this help, or a command's", "  COMMAND --help says the same\n",
     "  varctl help get\n"
     "  varctl get --help\n"},
};

// Fills Text with blanks up to Width, or adds a single blank when it is already that long, so the
// next column never touches it. "  get" has 5 characters and gets 11 blanks for a width of 16; a
// text of 16 characters becomes 17.
std::string Padded(std::string Text, size_t Width) {
  // resize to Width alone would cut a longer text, hence the larger of the two sizes.
  Text.resize(std::max(Text.size() + 1, Width), ' ');
  return Text;
}

// Goes into the general help alone; CommandHelp words the same rule as an option line of its own.
constexpr std::string_view COMMON =
    "every command takes --json: one JSON document for scripts on standard output\n";

} // namespace

// The match is exact, case and blanks included: "store show" is found, "store" alone is not. A
// caller must therefore pass a two-word command as one string with a single blank between the
// words.
std::optional<std::string> CommandHelp(std::string_view Name) {
  for (const HelpEntry &Entry : HELP) {
    if (Entry.Name != Name)
      continue;
    // The views are copied into strings because + does not join a string and a string_view before
    // C++26.
    std::string Text = "usage: varctl [options] " + std::string(Entry.Synopsis) + "\n" +
                       std::string(Entry.Summary) + "\n";
    // For delete, which has no details, the --json line follows the summary directly.
    if (!Entry.Details.empty())
      Text += std::string(Entry.Details);
    // Added here once, so that the entries of HELP need not repeat it; its blanks match the option
    // column used in Details.
    Text += "  --json        the outcome as one JSON document on standard output\n";
    return Text + "examples:\n" + std::string(Entry.Examples);
  }
  // An unknown word is told apart from a known one by the empty optional, so the caller chooses
  // what to say about it.
  return std::nullopt;
}

// The parts are joined in an order the wording relies on: "one of:" leads into the alias list,
// "(default: global)" closes that list, and "options:" leads into the run options, which therefore
// come last.
std::string GeneralHelp() {
  std::string Text = "usage: varctl [options] COMMAND ...\n"
                     "       varctl --socket PATH COMMAND ...   COMMAND on a daemon's boot\n"
                     "commands:\n";
  // The longest names, such as "store create", take 14 characters with their indent, so a width of
  // 16 keeps the summaries in one column. A name of 14 characters or more, without the indent,
  // would push its own summary to the right.
  for (const HelpEntry &Entry : HELP)
    Text += Padded("  " + std::string(Entry.Name), 16) + std::string(Entry.Summary) + "\n";
  Text += "'varctl help COMMAND' or 'varctl COMMAND --help' tells more, with examples;\n" +
          std::string(COMMON) +
          "NAME is text (\\uNNNN for any UTF-16 unit, \\\\ for a backslash); A is a hex number or\n"
          "names joined by commas: NV,BS,RT,HR,AW,AT,AP; G is a GUID or one of:\n";
  // The list is read from GuidAliases, so a new alias shows up without a change here. Aliases of
  // up to 19 characters keep the GUIDs in one column: 2 blanks of indent, 19 characters and one
  // blank make 22.
  for (const GuidAlias &Alias : GuidAliases())
    Text += Padded("  " + std::string(Alias.Alias), 22) + HostText::FormatGuid(Alias.Guid) + "  " +
            std::string(Alias.Meaning) + "\n";
  // The exit codes are plain text here, not taken from constants such as EXIT_STATUS that the run
  // code returns, so a change to those has to be repeated in these lines.
  return Text +
         "  (default: global)\n"
         "exit status: 0 success, 1 a UEFI status other than success, 2 a command line\n"
         "that cannot be run, 3 the platform or the partition failed, 4 a power cut\n"
         "asked for by the run\n"
         "options:\n" +
         Front::RunOptionsUsage();
}

} // namespace Varctl
