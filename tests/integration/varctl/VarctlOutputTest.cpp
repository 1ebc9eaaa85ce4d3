// What varctl shows a person and a script: the variable dump of --long, the
// data of get --out, the JSON document of every command (parsed back here)
// with the exit status it stands for, the help of every command, the GUIDs'
// names, and the one line that refuses a command line that cannot be run.

#include <nlohmann/json.hpp>

#include "HexText.h"
#include "tests/integration/varctl/VarctlFixture.h"
#include "tests/support/SecureBootKeys.h"
#include "tests/support/SecureOs.h"

namespace {

using nlohmann::json;

// Despite the constant's name, varctl has no name for this GUID: `list` shows it in full and the
// JSON's guid_name is null. The tests compare printed text with it exactly, so its upper-case
// spelling matters.
const char *const NAMED_GUID = "6C1B7C4E-1D52-4B53-9A41-220E7D33815C";

// The one JSON document a run printed.
json Document(const ProgramResult &Run) {
  // The first line must hold the whole document and nothing may follow it. The newline that ends
  // it does not count as a second line, because getline fails when no characters are left. A
  // document spread over several lines fails here too, and empty output makes json::parse throw,
  // which fails the test.
  std::istringstream Lines(Run.Out);
  std::string Line;
  std::getline(Lines, Line);
  std::string Rest;
  EXPECT_FALSE(std::getline(Lines, Rest)) << "more than one document: " << Run.Out;
  return json::parse(Line);
}

TEST_F(VarctlTest, LongShowsEachVariableAsAVariableDump) {
  // The data is 16 characters, the byte 01 and the five of " tail", 22 in all or 0x16, so the dump
  // needs a second, short row. The space after \x01 also ends the hex escape.
  Ok({"set", "Dump", "--guid", NAMED_GUID, "--attrs", "NV,BS,RT", "--string",
      "0123456789abcdef\x01 tail"});
  // The second row pads its missing bytes so that the text column lines up with the first row's,
  // and shows the unprintable 01 as a dot.
  const std::string Expected = std::string("Variable NV,BS,RT '") + NAMED_GUID +
                               ":Dump' DataSize = 0x16\n"
                               "  00000000: 30 31 32 33 34 35 36 37-38 39 61 62 63 64 65 66  "
                               "*0123456789abcdef*\n"
                               "  00000010: 01 20 74 61 69 6C                                "
                               "*. tail*\n";
  EXPECT_EQ(Ok({"get", "Dump", "--guid", NAMED_GUID, "--long"}), Expected);
  // list --long: every variable so, in the listing's order, the new one last.
  const std::string Listing = Ok({"list", "--long"});
  // This has to stop the test: with a shorter listing the unsigned subtraction below would wrap
  // and substr would throw.
  ASSERT_GE(Listing.size(), Expected.size());
  EXPECT_EQ(Listing.substr(Listing.size() - Expected.size()), Expected);
  EXPECT_EQ(Listing.substr(0, Listing.find('\n') + 1),
            "Variable BS,RT 'global:SetupMode' DataSize = 0x1\n");
  // CustomMode holds a single zero byte. The row shows that a variable of one byte gets the full
  // padding as well.
  EXPECT_NE(Listing.find("Variable NV,BS 'custom-mode:CustomMode' DataSize = 0x1\n"
                         "  00000000: 00                                               *.*\n"),
            std::string::npos)
      << Listing;
}

TEST_F(VarctlTest, WellKnownGuidsGoByTheirNames) {
  // One variable is written under a GUID's name and read back below under a shorter name and under
  // the GUID itself, so all three must mean the same vendor.
  Ok({"set", "Mine", "--guid", "image-security", "--attrs", "NV,BS,RT", "--hex", "01"});
  Ok({"set", "Other", "--guid", NAMED_GUID, "--attrs", "NV,BS,RT", "--hex", "02"});
  EXPECT_EQ(Ok({"get", "Mine", "--guid", "security"}), "01\n");
  EXPECT_EQ(Ok({"get", "Mine", "--guid", "D719B2CB-3D3A-4596-A3BC-DAD00E67656F"}), "01\n");
  const std::vector<std::string> Lines = LinesOf(Ok({"list"}));
  // The eight variables of FirstStartListing plus the two set here, which come last in the order
  // they were written.
  ASSERT_EQ(Lines.size(), 10u);
  EXPECT_EQ(Lines[8], "image-security NV,BS,RT 1 Mine");
  EXPECT_EQ(Lines[9], std::string(NAMED_GUID) + " NV,BS,RT 1 Other");
  // What list shows in the first column, --guid takes back.
  for (const std::string &Line : Lines) {
    // The GUID ends at the first space and the name starts after the last one. This works because
    // no name in this listing contains a space.
    const std::string Guid = Line.substr(0, Line.find(' '));
    const std::string Name = Line.substr(Line.rfind(' ') + 1);
    EXPECT_EQ(Varctl({"get", Name, "--guid", Guid}).Exit, 0) << Line;
  }
  // JSON gives the full GUID whichever spelling the command line used, and the well-known name in
  // a field of its own, null when there is none.
  const json Got = Document(Varctl({"get", "Mine", "--guid", "image-security", "--json"}));
  EXPECT_EQ(Got["guid"], "D719B2CB-3D3A-4596-A3BC-DAD00E67656F");
  EXPECT_EQ(Got["guid_name"], "image-security");
  const json Unnamed = Document(Varctl({"get", "Other", "--guid", NAMED_GUID, "--json"}));
  EXPECT_EQ(Unnamed["guid"], NAMED_GUID);
  EXPECT_TRUE(Unnamed["guid_name"].is_null());
}

TEST_F(VarctlTest, GetOutWritesTheDataWholeOrLeavesTheFileAsItWas) {
  std::vector<uint8_t> Data(3000);
  for (size_t At = 0; At < Data.size(); At++) {
    // Seven is odd, so the pattern runs through all 256 byte values before it repeats: index 36
    // gives 252 and index 37 gives 259, stored as 3. Zeros and newlines are among them, so output
    // that stopped at or translated either would differ.
    Data[At] = static_cast<uint8_t>(At * 7);
  }
  Ok({"set", "Blob", "--attrs", "NV,BS,RT", "--hex", HostText::HexBytes(Data)});
  const std::filesystem::path Out = Directory / "blob.bin";
  // With --out the data goes to the file alone and standard output stays empty.
  EXPECT_EQ(Ok({"get", "Blob", "--out", Out.string()}), "");
  EXPECT_EQ(ReadFileBytes(Out), Data);

  // A failure leaves what was there, and no file beside it.
  WriteFileBytes(Out, {1, 2, 3});
  const ProgramResult Missing = Varctl({"get", "Missing", "--out", Out.string()});
  EXPECT_EQ(Missing.Exit, EXIT_STATUS);
  EXPECT_EQ(Missing.Err, "varctl: get Missing: EFI_NOT_FOUND\n");
  EXPECT_EQ(ReadFileBytes(Out), (std::vector<uint8_t>{1, 2, 3}));
  const std::filesystem::path Nowhere = Directory / "no-such-directory" / "blob.bin";
  // Here the variable exists and only the output file cannot be made, since its directory is
  // missing. The run still exits 1, like one whose variable was not found.
  const ProgramResult Unwritable = Varctl({"get", "Blob", "--out", Nowhere.string(), "--json"});
  EXPECT_EQ(Unwritable.Exit, EXIT_STATUS);
  // Only the start of the message is compared; text may follow the path.
  EXPECT_NE(Unwritable.Err.find("varctl: get Blob: cannot write " + Nowhere.string()),
            std::string::npos)
      << Unwritable.Err;
  const json Failed = Document(Unwritable);
  // status is the result of reading the variable, while ok and exit speak for the whole command,
  // so a script has to look at ok or exit to notice the failed write.
  EXPECT_EQ(Failed["status"], "EFI_SUCCESS") << "the variable was read";
  EXPECT_EQ(Failed["ok"], false);
  EXPECT_EQ(Failed["exit"], EXIT_STATUS);
  EXPECT_NE(Failed["error"].get<std::string>().find("cannot write"), std::string::npos);
  // Counts what the scratch directory holds. This test must not use Session, which leaves an input
  // file there for each call and would raise the count.
  size_t Files = 0;
  for ([[maybe_unused]] const auto &Entry : std::filesystem::directory_iterator(Directory.Path())) {
    Files++;
  }
  EXPECT_EQ(Files, 2u) << "the store and blob.bin, no half-written file";
}

// Every command's document: its own fields, then the status, ok and exit.
TEST_F(VarctlTest, EveryCommandPrintsOneJsonDocumentForScripts) {
  // Each Varctl call below is a boot of its own on the same store file, so the steps depend on
  // their order: Lang is set, read, listed and then deleted.
  const json Set =
      Document(Varctl({"set", "Lang", "--attrs", "NV,BS,RT", "--string", "eng", "--json"}));
  // Comparing whole documents also rejects extra fields, while the order of the keys does not
  // matter. attributes_value is NV 1 + BS 2 + RT 4 = 7; the volatile SetupMode below has 2 + 4 =
  // 6.
  EXPECT_EQ(Set, json::parse(R"({"command":"set","name":"Lang",
      "guid":"8BE4DF61-93CA-11D2-AA0D-00E098032B8C","guid_name":"global",
      "attributes":"NV,BS,RT","attributes_value":7,"size":3,
      "status":"EFI_SUCCESS","ok":true,"exit":0})"));
  // The option is taken before the command as well as after it. The data is "eng" in hex, with no
  // terminating zero stored.
  const json Get = Document(Varctl({"--json", "get", "Lang"}));
  EXPECT_EQ(Get["data"], "656e67");
  EXPECT_EQ(Get["attributes_value"], 7);
  EXPECT_EQ(Get["size"], 3);

  const json Query = Document(Varctl({"query", "--attrs", "NV,BS,RT", "--json"}));
  // The same figures as the text.
  EXPECT_EQ(Ok({"query", "--attrs", "NV,BS,RT"}),
            "maximum storage: " + Query["maximum_storage"].dump() +
                "\nremaining storage: " + Query["remaining_storage"].dump() +
                "\nmaximum variable size: " + Query["maximum_variable_size"].dump() + "\n");
  EXPECT_EQ(Query["maximum_storage"], 16284);
  // The first boot's own records leave 16284 - 252 = 16032 bytes. Lang's record takes more of
  // that, so the room must be strictly less.
  EXPECT_LT(Query["remaining_storage"].get<int>(), 16284 - static_cast<int>(FIRST_START_NV_BYTES));
  EXPECT_EQ(Query["status"], "EFI_SUCCESS");

  const json List = Document(Varctl({"list", "--json"}));
  // Eight variables from the first boot, then Lang at index 8.
  ASSERT_EQ(List["variables"].size(), 9u);
  EXPECT_EQ(List["variables"][0], json::parse(R"({"name":"SetupMode",
      "guid":"8BE4DF61-93CA-11D2-AA0D-00E098032B8C","guid_name":"global",
      "attributes":"BS,RT","attributes_value":6,"size":1})"));
  EXPECT_EQ(List["variables"][8]["name"], "Lang");
  // The plain listing leaves the data out; --long adds it.
  EXPECT_FALSE(List["variables"][8].contains("data"));
  const json Long = Document(Varctl({"list", "--long", "--json"}));
  EXPECT_EQ(Long["variables"][8]["data"], "656e67");

  const json Event = Document(Varctl({"event", "ready-to-boot", "--json"}));
  EXPECT_EQ(Event["event"], "ready-to-boot");
  EXPECT_EQ(Event["status"], "EFI_SUCCESS");

  const json Boot = Document(Varctl({"secure-boot", "--json"}));
  // No PK is enrolled yet, so the platform is in setup mode with secure boot off. SecureBootEnable
  // is not set, which shows as null rather than 0.
  EXPECT_EQ(Boot["setup_mode"], 1);
  EXPECT_EQ(Boot["secure_boot"], 0);
  EXPECT_TRUE(Boot["secure_boot_enable"].is_null());
  ASSERT_EQ(Boot["keys"].size(), 4u);
  EXPECT_EQ(Boot["keys"][0], json::parse(R"({"name":"PK","present":false,"signatures":[],
      "unread":0})"));

  const json Delete = Document(Varctl({"delete", "Lang", "--json"}));
  EXPECT_EQ(Delete["status"], "EFI_SUCCESS");
  const ProgramResult Again = Varctl({"delete", "Lang", "--json"});
  EXPECT_EQ(Again.Exit, EXIT_STATUS);
  EXPECT_EQ(Again.Err, "varctl: delete Lang: EFI_NOT_FOUND\n") << "stderr says it too";
  EXPECT_EQ(Document(Again), json::parse(R"({"command":"delete","name":"Lang",
      "guid":"8BE4DF61-93CA-11D2-AA0D-00E098032B8C","guid_name":"global",
      "status":"EFI_NOT_FOUND","ok":false,"exit":1})"));
  // The attributes parse, so this is no usage error: the variable service refuses NV without BS,
  // and the exit status is 1 rather than 2.
  const json Refused = Document(Varctl({"set", "X", "--attrs", "NV", "--hex", "01", "--json"}));
  EXPECT_EQ(Refused["status"], "EFI_INVALID_PARAMETER");
  EXPECT_EQ(Refused["exit"], EXIT_STATUS);

  // sign boots nothing; its document names what it wrote.
  const SecureBootKeys &Keys = SharedSecureBootKeys();
  const std::filesystem::path Auth = Directory / "pk.auth";
  // Run directly, because Varctl would add --store and --volume. The PK's certificate is both the
  // signer and the only content of the list, so the key enrolls itself.
  const ProgramResult Signed =
      RunProgram({VARCTL_PROGRAM, "sign", "PK", "--cert", Keys.Pk.Certificate.string(), "--key",
                  Keys.Pk.PrivateKey.string(), "--list-of", Keys.Pk.Certificate.string(), "--out",
                  Auth.string(), "--json"},
                 Directory.Path());
  ASSERT_EQ(Signed.Exit, 0) << Signed.Err;
  const json Sign = Document(Signed);
  EXPECT_EQ(Sign["command"], "sign");
  EXPECT_EQ(Sign["name"], "PK");
  EXPECT_EQ(Sign["attributes"], "NV,BS,RT,AT");
  EXPECT_EQ(Sign["out"], Auth.string());
  EXPECT_EQ(Sign["size"], std::filesystem::file_size(Auth));
  EXPECT_EQ(Sign["exit"], 0);
  // The file that sign wrote is used unchanged as the data of an authenticated write. The next run
  // is a new boot and finds setup mode ended, 1 becoming 0, so the enrolment was kept in the
  // store.
  const json Enrolled =
      Document(Varctl({"set", "PK", "--attrs", "NV,BS,RT,AT", "--file", Auth.string(), "--json"}));
  EXPECT_EQ(Enrolled["status"], "EFI_SUCCESS");
  const json After = Document(Varctl({"secure-boot", "--json"}));
  EXPECT_EQ(After["setup_mode"], 0);
  EXPECT_EQ(After["keys"][0]["present"], true);
  EXPECT_EQ(After["keys"][0]["signatures"], json::parse(R"(["X.509 CN=Test PK"])"));
}

// A store the RPMB driver takes and the variable service cannot use (its
// store not 4-byte aligned in the region): every read fails, and secure-boot
// shows each failure as what it is, never as a variable that is not set.
TEST_F(VarctlTest, SecureBootShowsEveryReadThatFailedAndExitsOne) {
  Bytes Image = StoreWithJournal();
  const Bytes Unaligned = StoreInUse(AUTHENTICATED_VARIABLE_STORE_GUID, 74);
  // Only the first NV_REGION_SIZE bytes are replaced; the rest of the image stays as
  // StoreWithJournal built it. Both images must be at least that long.
  std::copy(Unaligned.begin(), Unaligned.begin() + NV_REGION_SIZE, Image.begin());
  WriteFileBytes(Store, Image);

  const ProgramResult Text = Varctl({"secure-boot"});
  EXPECT_EQ(Text.Exit, EXIT_STATUS);
  EXPECT_EQ(Text.Err, "varctl: secure-boot: EFI_VOLUME_CORRUPTED\n");
  EXPECT_EQ(Text.Out, "SetupMode         EFI_VOLUME_CORRUPTED\n"
                      "SecureBoot        EFI_VOLUME_CORRUPTED\n"
                      "SecureBootEnable  EFI_VOLUME_CORRUPTED\n"
                      "CustomMode        EFI_VOLUME_CORRUPTED\n"
                      "VendorKeys        EFI_VOLUME_CORRUPTED\n"
                      "PK                EFI_VOLUME_CORRUPTED\n"
                      "KEK               EFI_VOLUME_CORRUPTED\n"
                      "db                EFI_VOLUME_CORRUPTED\n"
                      "dbx               EFI_VOLUME_CORRUPTED\n");

  const ProgramResult Json = Varctl({"secure-boot", "--json"});
  EXPECT_EQ(Json.Exit, EXIT_STATUS);
  // The local variable hides the function of the same name even within its own initializer, so the
  // call needs the leading `::`.
  const json Document = ::Document(Json);
  EXPECT_EQ(Document["status"], "EFI_VOLUME_CORRUPTED");
  // The five mode variables are read first and then the four key variables, which puts PK at index
  // 5.
  ASSERT_EQ(Document["failed_reads"].size(), 9u);
  EXPECT_EQ(Document["failed_reads"][5],
            json::parse(R"({"name":"PK","status":"EFI_VOLUME_CORRUPTED"})"));
}

// The exit statuses a script sees in the document match the program's.
TEST_F(VarctlTest, JsonCarriesEveryExitStatus) {
  // The first and last cases need this variable: one reads it, the other tries to replace it and
  // is cut off before any RPMB write is made.
  Ok({"set", "Kept", "--attrs", "NV,BS,RT", "--hex", "01"});
  struct Case {
    std::vector<std::string> Words;
    int Exit;
    std::string Field; // the field that says why
    std::string Says;
  };
  const Case Cases[] = {
      {{"get", "Kept", "--json"}, 0, "status", "EFI_SUCCESS"},
      {{"get", "Missing", "--json"}, EXIT_STATUS, "status", "EFI_NOT_FOUND"},
      {{"get", "--json"}, EXIT_USAGE, "error", "get needs NAME"},
      {{"frobnicate", "--json"}, EXIT_USAGE, "error", "unknown command 'frobnicate'"},
      // The command is the first word that is not an option.
      {{"--json", "frobnicate"}, EXIT_USAGE, "command", "frobnicate"},
      {{"list", "--json", "--volume", "/nonexistent/partition.fv"},
       EXIT_FAILED,
       "error",
       "cannot open the firmware volume /nonexistent/partition.fv"},
      {{"set", "Kept", "--attrs", "NV,BS,RT", "--hex", "02", "--json", "--cut-after-writes", "0"},
       EXIT_POWER_CUT,
       "error",
       "power cut"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::PrintToString(C.Words));
    // VarctlOnVolume adds the test's volume only where a case names none, so the case with the
    // missing volume keeps its own.
    const ProgramResult Result = VarctlOnVolume(C.Words);
    EXPECT_EQ(Result.Exit, C.Exit) << Result.Err;
    const json Doc = Document(Result);
    EXPECT_EQ(Doc["exit"], C.Exit);
    EXPECT_EQ(Doc["ok"], C.Exit == 0);
    // Says need only be part of the field. The field must be a string, or get throws.
    EXPECT_NE(Doc[C.Field].get<std::string>().find(C.Says), std::string::npos) << Doc.dump();
  }
  // The cut write never landed: the next boot reads the old value.
  EXPECT_EQ(Ok({"get", "Kept"}), "01\n");
}

TEST_F(VarctlTest, ASessionWithJsonPrintsADocumentForEveryLine) {
  // Temp is volatile, yet the second line can read it because a session is a single boot.
  // --keep-going lets the lines after the faulty third one run.
  const ProgramResult Ran = Session("set Temp --attrs BS,RT --hex 0a0b\n"
                                    "get Temp\n"
                                    "get --guid\n"
                                    "get Missing\n"
                                    "help delete\n",
                                    {"--json", "--keep-going"});
  EXPECT_EQ(Ran.Exit, EXIT_USAGE) << "the first failure's";
  const std::vector<std::string> Lines = LinesOf(Ran.Out);
  ASSERT_EQ(Lines.size(), 5u) << Ran.Out;
  EXPECT_EQ(json::parse(Lines[0])["command"], "set");
  EXPECT_EQ(json::parse(Lines[1])["data"], "0a0b");
  EXPECT_EQ(json::parse(Lines[2])["exit"], EXIT_USAGE);
  EXPECT_EQ(json::parse(Lines[2])["error"], "--guid needs GUID");
  EXPECT_EQ(json::parse(Lines[3])["status"], "EFI_NOT_FOUND");
  EXPECT_EQ(json::parse(Lines[4])["help"].get<std::string>().rfind("usage: varctl", 0), 0u);
  // Lines are numbered from 1, and the two failures are reported here besides having their own
  // documents.
  EXPECT_EQ(Ran.Err, "varctl: line 3: --guid needs GUID (see 'varctl help get')\n"
                     "varctl: line 4: get Missing: EFI_NOT_FOUND\n");

  // A line's own --json, in a session without it.
  const ProgramResult Mixed = Session("set T --attrs BS --hex 01\nget T --json\nget T\n");
  EXPECT_EQ(Mixed.Exit, 0) << Mixed.Err;
  const std::vector<std::string> Out = LinesOf(Mixed.Out);
  // Three commands but two lines, as a successful set prints nothing without --json.
  ASSERT_EQ(Out.size(), 2u);
  EXPECT_EQ(json::parse(Out[0])["data"], "01");
  EXPECT_EQ(Out[1], "01");
}

TEST_F(VarctlTest, EveryCommandHasItsHelpWithExamples) {
  const ProgramResult General = RunProgram({VARCTL_PROGRAM, "--help"}, Directory.Path());
  EXPECT_EQ(General.Exit, 0);
  EXPECT_EQ(General.Err, "");
  EXPECT_EQ(RunProgram({VARCTL_PROGRAM, "help"}, Directory.Path()).Out, General.Out);
  // The std::string type matters: with plain character pointers the concatenations below would not
  // compile.
  for (const std::string Command : {"set", "get", "delete", "query", "list", "event", "session",
                                    "secure-boot", "sign", "serve"}) {
    SCOPED_TRACE(Command);
    // The newline, indent and trailing space make this match a whole entry, so that a mention
    // elsewhere in the text does not count.
    EXPECT_NE(General.Out.find("\n  " + Command + " "), std::string::npos) << "listed";
    const ProgramResult Asked = RunProgram({VARCTL_PROGRAM, Command, "--help"}, Directory.Path());
    EXPECT_EQ(Asked.Exit, 0) << Asked.Err;
    EXPECT_EQ(Asked.Out.rfind("usage: varctl [options] " + Command, 0), 0u) << Asked.Out;
    const size_t Examples = Asked.Out.find("\nexamples:\n  ");
    ASSERT_NE(Examples, std::string::npos) << Asked.Out;
    // The search starts at the examples heading, so the "varctl" of the usage line cannot satisfy
    // it.
    EXPECT_NE(Asked.Out.find("varctl", Examples), std::string::npos) << Asked.Out;
    EXPECT_EQ(RunProgram({VARCTL_PROGRAM, "help", Command}, Directory.Path()).Out, Asked.Out);
    // Help needs nothing else of the command line, and boots nothing.
    EXPECT_EQ(Varctl({Command, "--frobnicate", "--help"}).Out, Asked.Out);
  }
  // The loop's last call did name this store with --store, and a boot would have created the file.
  EXPECT_FALSE(std::filesystem::exists(Store)) << "help boots nothing";
  const ProgramResult OfHelp = RunProgram({VARCTL_PROGRAM, "help", "help"}, Directory.Path());
  EXPECT_EQ(OfHelp.Out.rfind("usage: varctl [options] help [COMMAND]\n", 0), 0u) << OfHelp.Out;
  const ProgramResult Unknown = RunProgram({VARCTL_PROGRAM, "help", "frob"}, Directory.Path());
  EXPECT_EQ(Unknown.Exit, EXIT_USAGE);
  EXPECT_EQ(Unknown.Err, "varctl: unknown command 'frob' (see 'varctl help')\n");
}

// One line on stderr: what is wrong, and where the help is; nothing on
// stdout, exit status 2, nothing booted.
TEST_F(VarctlTest, EveryUsageErrorIsOneLineThatPointsToTheHelp) {
  struct Case {
    std::vector<std::string> Words;
    std::string Line;
  };
  // The hint names the command's own help once the command is known, and the general help
  // otherwise. For `help get set` it points to the help of get.
  const Case Cases[] = {
      {{}, "no command given (see 'varctl help')"},
      {{"frobnicate"}, "unknown command 'frobnicate' (see 'varctl help')"},
      {{"list", "--frobnicate"}, "unknown option '--frobnicate' (see 'varctl help list')"},
      {{"get", "X", "--guid"}, "--guid needs GUID (see 'varctl help get')"},
      {{"list", "--store"}, "--store needs FILE (see 'varctl help list')"},
      {{"get", "X", "--raw", "--long"},
       "--raw and --long do not go together: --raw prints the bytes alone (see 'varctl help get')"},
      {{"get", "X", "--long", "--out", "x.bin"},
       "--long and --out do not go together: --out writes the bytes alone (see 'varctl help "
       "get')"},
      {{"set", "X", "--attrs", "7", "--hex", "01", "--string", "a"},
       "set takes one of --hex, --string, --utf16 and --file (see 'varctl help set')"},
      {{"get", "X", "--guid", "nonsense"},
       "--guid: 'nonsense' is neither a GUID nor a GUID's name (see 'varctl help get')"},
      {{"set", "X", "--attrs", "NV,XX", "--hex", "01"},
       "--attrs: 'NV,XX' is neither a hex number nor names from NV,BS,RT,HR,AW,AT,AP (see "
       "'varctl help set')"},
      {{"set", "X", "--attrs", "7", "--hex", "abc"},
       "--hex: an even number of hex digits is needed (see 'varctl help set')"},
      {{"event", "reboot"},
       "unknown event 'reboot': end-of-dxe, ready-to-boot or exit-boot-services (see 'varctl "
       "help event')"},
      {{"get", "X", "--attrs", "7"}, "--attrs does not go with 'get' (see 'varctl help get')"},
      {{"help", "get", "set"}, "help takes one COMMAND (see 'varctl help get')"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::PrintToString(C.Words));
    std::vector<std::string> Argv = {VARCTL_PROGRAM};
    Argv.insert(Argv.end(), C.Words.begin(), C.Words.end());
    // Nothing is added to the words, so the empty case really is a run without a command.
    const ProgramResult Result = RunProgram(Argv, Directory.Path());
    EXPECT_EQ(Result.Exit, EXIT_USAGE);
    EXPECT_EQ(Result.Err, "varctl: " + C.Line + "\n");
    EXPECT_EQ(Result.Out, "");
  }
  // These runs name no store and have Directory as their working directory, so the check is for a
  // file there and not for Store.
  EXPECT_FALSE(std::filesystem::exists(Directory / "partition-store.bin"));
}

} // namespace
