// varctl's commands as it reads them: what each takes, what it refuses and
// why, and the words of a session line.
#include <gtest/gtest.h>

#include <cstring>

#include "HostError.h"
#include "VariableVendorGuids.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/varctl/CommandWords.h"
#include "varctl/VarctlCommand.h"

namespace {

using namespace Varctl;

TEST(VarctlCommand, EachCommandTakesItsWordsAndOptions) {
  const Command Set =
      Parse({"set", "Lang", "--attrs", "NV,BS,RT", "--string", "eng", "--guid", "security"});
  EXPECT_EQ(Set.Kind, CommandKind::Set);
  EXPECT_EQ(Set.Name, u"Lang");
  // NV (1), BS (2) and RT (4) add up to 7, the same value that 0x7 gives in the calls below.
  EXPECT_EQ(Set.Attributes, 7u);
  EXPECT_EQ(Set.Data, (std::vector<uint8_t>{'e', 'n', 'g'}));
  EXPECT_EQ(std::memcmp(&Set.Guid, &EFI_IMAGE_SECURITY_DATABASE_GUID, sizeof(EFI_GUID)), 0);
  // Text keeps the command word and the name and leaves the options out.
  EXPECT_EQ(Set.Text, "set Lang");

  EXPECT_EQ(Parse({"set", "X", "--attrs", "0x7", "--hex", "00ff"}).Data,
            (std::vector<uint8_t>{0x00, 0xFF}));
  // An empty --hex still counts as data given, zero bytes of it. Leaving every data option out is
  // a different case, refused with "needs its data".
  EXPECT_EQ(Parse({"set", "X", "--attrs", "0x7", "--hex", ""}).Data, std::vector<uint8_t>{});
  // Each character becomes two bytes, low byte first, and a two-byte terminator follows, so two
  // characters make six bytes. --string adds no terminator.
  EXPECT_EQ(Parse({"set", "X", "--attrs", "0x7", "--utf16", "ab"}).Data,
            (std::vector<uint8_t>{'a', 0, 'b', 0, 0, 0}));
  ScratchDirectory Directory("varctl-command");
  // The parser reads the payload file itself and returns its bytes in Data, so the file must exist
  // before Parse is called.
  WriteFileBytes(Directory / "data.bin", {1, 2, 3});
  EXPECT_EQ(Parse({"set", "X", "--attrs", "0x7", "--file", (Directory / "data.bin").string()}).Data,
            (std::vector<uint8_t>{1, 2, 3}));

  const Command Get = Parse({"get", "Boot\\u0030001", "--raw"});
  EXPECT_EQ(Get.Kind, CommandKind::Get);
  EXPECT_EQ(Get.Name, u"Boot0001");
  EXPECT_TRUE(Get.Raw);
  EXPECT_EQ(std::memcmp(&Get.Guid, &EFI_GLOBAL_VARIABLE, sizeof(EFI_GUID)), 0) << "the default";
  EXPECT_EQ(Parse({"delete", "X"}).Kind, CommandKind::Delete);
  EXPECT_EQ(Parse({"query", "--attrs", "BS"}).Attributes, 2u);
  EXPECT_EQ(Parse({"list"}).Kind, CommandKind::List);
  EXPECT_EQ(Parse({"event", "ready-to-boot"}).Event, BootEvent::ReadyToBoot);
  EXPECT_EQ(Parse({"event", "end-of-dxe"}).Event, BootEvent::EndOfDxe);
  EXPECT_EQ(Parse({"event", "exit-boot-services"}).Event, BootEvent::ExitBootServices);
  EXPECT_TRUE(Parse({"session", "--keep-going"}).KeepGoing);
}

TEST(VarctlCommand, WordsThatMakeNoCommandAreExplained) {
  struct Case {
    std::vector<std::string> Words;
    std::string Says;
  };
  // Several cases hinge on a small difference. "--guid --raw" shows that an option is not taken as
  // another option's value, lower-case "nv" that attribute names are case-sensitive, and the cases
  // with a valid --attrs 7 get past the attributes so that the data is what fails.
  const Case Cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"get"}, "get needs NAME"},
      {{"get", "A", "B"}, "get takes one NAME"},
      {{"list", "A"}, "list takes no word of its own"},
      {{"set", "X", "--string", "a"}, "set X needs --attrs ATTRIBUTES"},
      {{"set", "X", "--attrs", "7"}, "set X needs its data"},
      {{"set", "X", "--attrs", "7", "--hex", "00", "--string", "a"}, "set takes one of"},
      {{"set", "X", "--attrs", "nv", "--hex", "00"}, "neither a hex number nor names"},
      {{"set", "X", "--attrs", "7", "--hex", "0"}, "--hex: an even number of hex digits"},
      {{"set", "X", "--attrs", "7", "--utf16", "\xFF"}, "not valid UTF-8"},
      {{"set", "X", "--attrs", "7", "--file", "/nonexistent/data"},
       "cannot open the payload file /nonexistent/data"},
      {{"get", "X", "--guid", "nonsense"}, "neither a GUID nor a GUID's name"},
      {{"get", "X", "--guid"}, "--guid needs GUID"},
      {{"get", "X", "--guid", "--raw"}, "--guid needs GUID"},
      {{"get", "Bad\\q"}, "is no name"},
      {{"query"}, "query needs --attrs"},
      {{"list", "--raw"}, "--raw does not go with 'list'"},
      {{"get", "X", "--attrs", "7"}, "--attrs does not go with 'get'"},
      {{"event", "reboot"}, "unknown event 'reboot'"},
      {{"get", "X", "--store", "s.bin"}, "--store goes on varctl's own command line"},
      {{"get", "X", "--frobnicate"}, "unknown option '--frobnicate'"},
  };
  for (const Case &C : Cases) {
    const std::string Message = Refusal(C.Words);
    // Says need only occur somewhere in the message, so a case can give just the part that tells
    // its reason from the others.
    EXPECT_NE(Message.find(C.Says), std::string::npos)
        << testing::PrintToString(C.Words) << ": " << Message;
  }
}

// mount takes its DIR, or with --namespace the COMMAND after "--" instead.
TEST(VarctlCommand, MountTakesADirectoryOrACommandAfterTheDashes) {
  using Words = std::vector<std::string_view>;
  // These tests call ParseCommand directly because its second argument carries the words after
  // "--", which are kept apart from the command's own words.
  const Command Plain = ParseCommand({"mount", "vars"});
  EXPECT_EQ(Plain.Kind, CommandKind::Mount);
  EXPECT_EQ(Plain.Directory, "vars");
  EXPECT_FALSE(Plain.Namespace);
  const Command Namespaced = ParseCommand({"mount", "--namespace"}, Words{"efivar", "--list"});
  EXPECT_TRUE(Namespaced.Namespace);
  EXPECT_EQ(Namespaced.Program, (std::vector<std::string>{"efivar", "--list"}));
  // Help is accepted although neither DIR nor --namespace is there to go with the trailing
  // command; without --help, words after "--" and no --namespace are refused, as the cases below
  // show.
  EXPECT_TRUE(ParseCommand({"mount", "--help"}, Words{"ls"}).Help);

  const struct {
    Words Given;
    // No value means there was no "--" at all; an empty list means "--" with nothing after it.
    // Both are refused for mount --namespace, with the same message.
    std::optional<Words> Trailing;
    std::string_view Says;
  } Cases[] = {
      {{"mount"}, std::nullopt, "mount needs DIR (or --namespace -- COMMAND...)"},
      {{"mount", "a", "b"}, std::nullopt, "'b': mount takes one DIR"},
      {{"mount", "--bogus"}, std::nullopt, "unknown option '--bogus'"},
      {{"mount", "--namespace"}, std::nullopt, "mount --namespace needs -- COMMAND..."},
      {{"mount", "--namespace"}, Words{}, "mount --namespace needs -- COMMAND..."},
      {{"mount", "--namespace", "vars"},
       Words{"ls"},
       "mount --namespace mounts at /sys/firmware/efi/efivars: it takes no DIR"},
      {{"mount", "vars"}, Words{"ls"}, "-- COMMAND goes with mount --namespace"},
      {{"list"}, Words{"ls"}, "-- COMMAND goes with mount --namespace"},
      {{"list", "--namespace"}, std::nullopt, "--namespace does not go with 'list'"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Says);
    // The exception is caught by hand because its text is checked too. A command that is accepted
    // reaches ADD_FAILURE, and an exception of another type escapes and fails the test.
    try {
      (void)ParseCommand(Case.Given, Case.Trailing);
      ADD_FAILURE() << "taken";
    } catch (const Host::UsageError &Error) {
      EXPECT_EQ(Error.what(), Case.Says);
    }
  }
}

TEST(VarctlCommand, ASessionLineSplitsAtBlanksOutsideQuotes) {
  // A run of blanks separates words once, and tabs and a trailing carriage return count as blanks,
  // so a line ending in CR LF leaves no stray character on its last word.
  EXPECT_EQ(SplitLine("set  Name --string 'two words'\t--attrs 7\r"),
            (std::vector<std::string>{"set", "Name", "--string", "two words", "--attrs", "7"}));
  // Inside one kind of quote the other kind is an ordinary character, and an empty pair of quotes
  // still makes a word, which is how a session line can pass empty data.
  EXPECT_EQ(SplitLine("set \"it's\" --hex ''"),
            (std::vector<std::string>{"set", "it's", "--hex", ""}));
  // Quotes do not end a word: a, the quoted "b c" and d join into one.
  EXPECT_EQ(SplitLine("get a'b c'd"), (std::vector<std::string>{"get", "ab cd"}));
  EXPECT_EQ(SplitLine("   "), std::vector<std::string>{});
  // A quote left open is an error; the rest of the line is not taken as the word.
  EXPECT_THROW(SplitLine("get 'open"), Host::UsageError);
}

} // namespace
