// varctl's store tools on store files and images the project's own tools
// made: a store provisioned from a document boots with its variables, an
// export read back by UEFIExtract and imported into a fresh store boots in
// the same secure-boot state, damaged images are refused with a clear
// message, and `store show` says what the next boot then does.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "FtwWorkArea.h"
#include "RpmbStore.h"
#include "VariableRecord.h"
#include "VariableVendorGuids.h"
#include "tests/integration/varctl/VarctlFixture.h"
#include "tests/support/SecureBootKeys.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Spelled out again inside the JSON documents below, which are raw strings and cannot use the
// constant. The two spellings must stay equal, or a `get` with this GUID looks for a variable that
// the document never made.
constexpr const char *PRIVATE_GUID = "6C1B7C4E-1D52-4B53-9A41-220E7D33815C";

// Splits the work in two: Tool runs a store command on files and boots nothing, while the
// inherited Ok and Varctl boot a store. A test that checks a prediction therefore calls Tool
// first, because the boot may change the very bytes that were described.
class StoreTools : public VarctlTest {
protected:
  // `varctl WORDS...` with nothing added: the store commands boot nothing.
  // It runs in the test's directory, where the files it names lie.
  ProgramResult Tool(const std::vector<std::string> &Words) const {
    std::string Command = ProgramInShell(VARCTL_PROGRAM);
    // Quoting each word keeps an argument with spaces whole, for example the "2025-03-01 09:00:00"
    // given to --time.
    for (const std::string &Word : Words)
      Command += " " + ShellQuoted(Word);
    return RunCommand(Command, Directory.Path());
  }
  // Takes its words by value because it appends --json to them. The exit code is checked with
  // EXPECT, since a gtest ASSERT cannot be used in a function that returns a value. After a failed
  // run the parse is still tried, and it throws if the output is not JSON.
  Json ToolJson(std::vector<std::string> Words) const {
    Words.push_back("--json");
    const ProgramResult Run = Tool(Words);
    EXPECT_EQ(Run.Exit, 0) << Run.Err;
    return Json::parse(Run.Out);
  }
  // Runs Words and expects success.
  void Done(const std::vector<std::string> &Words) const {
    const ProgramResult Run = Tool(Words);
    // ASSERT leaves only this function, so a caller that must stop on failure wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(Run.Exit, 0) << testing::PrintToString(Words) << ": " << Run.Err;
  }
  // Puts the file into the directory Tool runs in, so a command can name it without a path.
  void Write(const std::string &Name, const std::string &Text) const {
    WriteFileBytes(Directory / Name, Bytes(Text.begin(), Text.end()));
  }

  // A user-mode store: PK, KEK, db and dbx enrolled with signed writes, and
  // a variable of every attribute kind this partition writes (it keeps no
  // room for hardware error records), a private authenticated one among them.
  void EnrolEverything() {
    // The order of the rows below matters. PK comes first and signs itself, which takes the store
    // out of setup mode. KEK is then accepted because PK signed it, and db and dbx because KEK
    // did.
    const SecureBootKeys &Keys = SharedSecureBootKeys();
    // Signer and Listed are keys of the ByName map below: the key pair that signs the write, and
    // the certificate that goes into the signature list. Inside this function the name Write means
    // this struct and hides the fixture's Write.
    struct Write {
      std::string Name, Guid, Signer, Listed;
    };
    const Write Writes[] = {{"PK", "global", "Pk", "Pk"},
                            {"KEK", "global", "Pk", "Kek"},
                            {"db", "image-security", "Kek", "KekTwoA"},
                            {"dbx", "image-security", "Kek", "OtherPk"}};
    // Holds pointers into the shared keys instead of copies. A name in the table above that is not
    // listed here makes at() throw.
    const std::map<std::string, const SigningKey *> ByName = {{"Pk", &Keys.Pk},
                                                              {"Kek", &Keys.Kek},
                                                              {"KekTwoA", &Keys.KekTwoA},
                                                              {"OtherPk", &Keys.OtherPk}};
    for (const Write &Each : Writes) {
      const SigningKey &By = *ByName.at(Each.Signer);
      const std::string Out = Each.Name + ".auth";
      // The signed file is written under a bare name because Tool runs in the test's directory.
      // The `set` that follows is given the full path to the same file.
      ASSERT_EQ(
          Tool({"sign", Each.Name, "--guid", Each.Guid, "--cert", By.Certificate.string(), "--key",
                By.PrivateKey.string(), "--list-of", ByName.at(Each.Listed)->Certificate.string(),
                "--time", "2025-03-01 09:00:00", "--out", Out})
              .Exit,
          0);
      Ok({"set", Each.Name, "--guid", Each.Guid, "--attrs", "NV,BS,RT,AT", "--file",
          (Directory / Out).string()});
    }
    // Private is signed with a key of its own that appears in none of the four lists above, so it
    // exercises the private authenticated kind and not the secure boot chain.
    ASSERT_NO_FATAL_FAILURE(
        Done({"sign", "Private", "--guid", PRIVATE_GUID, "--cert",
              Keys.Private.Certificate.string(), "--key", Keys.Private.PrivateKey.string(),
              "--time", "2025-04-01 10:00:00", "--hex", "c0ffee", "--out", "private.auth"}));
    Ok({"set", "Private", "--guid", PRIVATE_GUID, "--attrs", "NV,BS,RT,AT", "--file",
        (Directory / "private.auth").string()});
    Ok({"set", "Lang", "--attrs", "NV,BS,RT", "--string", "eng"});
    Ok({"set", "Note", "--guid", PRIVATE_GUID, "--attrs", "NV,BS", "--utf16", "hello"});
  }

  // The JSON document of a store's variables.
  Json Exported(const fs::path &Of) const {
    // Returns just the array, so two stores can be compared with one equality. That comparison
    // covers the order of the variables as well as their content.
    Json Document = ToolJson({"store", "export", Of.string()});
    return Document["variables"];
  }
};

// UEFIExtract's "Key: value" lines of an info.txt.
std::map<std::string, std::string> Fields(const std::string &Text) {
  // A line is split at its first ": ", so "Offset: 1F000h" gives Offset and 1F000h, and a later ":
  // " stays in the value. Lines without the separator are skipped. When a key occurs twice the
  // first value stays, because emplace does not overwrite.
  std::map<std::string, std::string> Result;
  std::istringstream Stream(Text);
  for (std::string Line; std::getline(Stream, Line);)
    if (size_t Colon = Line.find(": "); Colon != std::string::npos)
      Result.emplace(Line.substr(0, Colon), Line.substr(Colon + 2));
  return Result;
}

// Lower case and two digits a byte, so 0x0A gives "0a". This has to match the form of the "hex"
// field in an export, which is compared with it as text.
std::string Hex(const Bytes &Data) {
  static const char Digits[] = "0123456789abcdef";
  std::string Text;
  for (uint8_t Byte : Data)
    Text += {Digits[Byte >> 4], Digits[Byte & 15]};
  return Text;
}

// A write set with one record laid out by hand at At of a journal's bytes:
// RecordCount as given, the record rewriting Length bytes of its target from
// the target's start, SpareRelative bytes from the spare area's start.
// Returns the offset after a set of that one record.
size_t PutSet(Bytes &Journal, size_t At, uint8_t HeaderState, uint64_t RecordCount,
              uint8_t RecordState, uint64_t Length = 0, int64_t SpareRelative = 0) {
  // Starting from 0xFF leaves the bytes that are not assigned below looking erased, as they would
  // on flash that was never written there.
  FTW_WRITE_HEADER Header;
  std::memset(&Header, 0xFF, sizeof(Header));
  Header.HeaderState = HeaderState;
  Header.OwnerId = {};
  Header.RecordCount = RecordCount;
  Header.PrivateSize = 0;
  // The record starts from zeros instead, so the fields that place the target within its area say
  // "from the start". Its reserved bytes alone are then put back to the erased value.
  FTW_WRITE_RECORD Record = {};
  std::memset(Record.Reserved, 0xFF, sizeof(Record.Reserved));
  Record.RecordState = RecordState;
  Record.Length = Length;
  Record.SpareRelativeOffset = SpareRelative;
  // Both copies go into bytes that must already exist: the journal is not grown, so the caller
  // needs 80 bytes free from At, 40 for the header and 40 for the record. Exactly one record is
  // laid out whatever RecordCount says, which lets a test claim 200 records and supply one.
  std::memcpy(&Journal[At], &Header, sizeof(Header));
  std::memcpy(&Journal[At + sizeof(Header)], &Record, sizeof(Record));
  return At + sizeof(Header) + sizeof(Record);
}

// Journal states as a device holds them (a flag is set when its bit is 0).
constexpr uint8_t SET_OPEN = 0xFC, SET_COMPLETE = 0xF8;
// A record starts as 0xFF with no flag set. Clearing bit 1 gives 0xFD, the spare image written;
// clearing bit 2 as well gives 0xF9, the target written too. In the set states above, 0xFC has
// bits 0 and 1 clear, and 0xF8 adds bit 2 for completion.
constexpr uint8_t RECORD_NEW = 0xFF, RECORD_STAGED = 0xFD, RECORD_DONE = 0xF9;

// The record of a hardware error variable, which no write of this partition
// makes: an authenticated store's header, name and four bytes of data.
Bytes HardwareErrorRecord() {
  // Twelve characters, so NameSize below counts the terminator too and is (12 + 1) * 2 = 26 bytes.
  const std::u16string Name = u"HwErrRec0001";
  AUTH_VARIABLE_RECORD_HEADER Header = {};
  Header.Marker = 0x55AA;
  Header.State = 0x3F;
  Header.Attributes = 0xF; // NV, BS, RT, HR
  Header.NameSize = static_cast<uint32_t>((Name.size() + 1) * 2);
  Header.DataSize = 4;
  Header.VendorGuid = EFI_HARDWARE_ERROR_VARIABLE;
  // Filled with zeros, and the data is never copied in, so the four data bytes are zeros. They
  // follow the name directly, with no padding between the two.
  Bytes Record(sizeof(Header) + Header.NameSize + Header.DataSize, 0);
  std::memcpy(Record.data(), &Header, sizeof(Header));
  std::memcpy(Record.data() + sizeof(Header), Name.c_str(), Header.NameSize);
  // Records start on four-byte boundaries. Here 60 + 26 + 4 = 90 bytes are rounded up to 92, and
  // the two added bytes are 0xFF like erased flash.
  Record.resize((Record.size() + 3) & ~size_t{3}, 0xFF);
  return Record;
}

TEST_F(StoreTools, AStoreCreatedFromADocumentBootsWithItsVariablesAndExportsThemAgain) {
  Write("vars.json", R"({"variables": [
      {"name": "Lang", "attributes": "NV,BS,RT", "text": "eng"},
      {"name": "Note", "guid": "6C1B7C4E-1D52-4B53-9A41-220E7D33815C", "attributes": "NV,BS",
       "utf16": "hello"},
      {"name": "Private", "guid": "6C1B7C4E-1D52-4B53-9A41-220E7D33815C",
       "attributes": "NV,BS,RT,AT", "time": "2025-03-01 09:00:00", "hex": "0102",
       "signer_digest": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
      {"name": "PK", "attributes": "NV,BS,RT,AT", "time": "2025-03-01 09:00:00",
       "file": "PK.esl"}]})");
  // The document's PK entry refers to this file by name, so it has to exist before `store create`
  // runs.
  WriteFileBytes(Directory / "PK.esl", EfitoolsSignatureList(SharedSecureBootKeys().Pk));
  ASSERT_NO_FATAL_FAILURE(Done({"store", "create", Store.string(), "--from", "vars.json"}));
  EXPECT_NE(Tool({"store", "show", Store.string()}).Out.find("verdict: boots as is"),
            std::string::npos);
  // Its export makes the same store again, byte for byte.
  const Bytes Created = ReadFileBytes(Store);
  // Read back before anything has booted the store, so the comparison below covers what `create`
  // alone makes of the exported document.
  Write("again.json", Json{{"variables", Exported(Store)}}.dump());
  ASSERT_NO_FATAL_FAILURE(Done({"store", "create", "again.bin", "--from", "again.json"}));
  EXPECT_EQ(ReadFileBytes(Directory / "again.bin"), Created);

  // The first boot of the created store. The document supplied PK as plain data with a time, with
  // no signed write, and the firmware must still come up in user mode.
  const std::string State = Ok({"secure-boot"});
  EXPECT_NE(State.find("SetupMode         0 (user mode)"), std::string::npos) << State;
  EXPECT_NE(State.find("PK                1 signature"), std::string::npos) << State;
  EXPECT_EQ(Ok({"get", "Lang", "--raw"}), "eng");
  EXPECT_EQ(Ok({"get", "Private", "--guid", PRIVATE_GUID}), "0102\n");
  // certdb holds the private variable's node: its size word, then GUID,
  // sizes, the name without terminator and the digest.
  EXPECT_EQ(Ok({"get", "certdb", "--guid", "certdb"}).size(), 2 * (4 + 28 + 14 + 32) + 1);

  const Json Variables = Exported(Store);
  // Has to be an ASSERT: the lines below index up to 2, and indexing a constant JSON array past
  // its end is undefined.
  ASSERT_GE(Variables.size(), 3u);
  EXPECT_EQ(Variables[0]["name"].get<std::string>(), "Lang");
  // 656e67 is "eng" without a terminator: a "text" value is stored as its bare characters.
  EXPECT_EQ(Variables[0]["hex"].get<std::string>(), "656e67");
  EXPECT_EQ(Variables[2]["name"].get<std::string>(), "Private");
  EXPECT_EQ(Variables[2]["time"].get<std::string>(), "2025-03-01 09:00:00");
  EXPECT_EQ(Variables[2]["signer_digest"].get<std::string>(),
            "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
}

TEST_F(StoreTools, DocumentsThatMakeNoStoreAreRefusedNamingTheEntry) {
  struct Case {
    const char *Name;
    std::string Entry;
    std::string Message;
  };
  // In the "too large" row 2 * 0x2000 hex digits are 8192 bytes of data. That already equals the
  // limit in the message, so the record's header and name take it over. The rows that begin with
  // variables[0] also check that the message points at the entry by its index.
  const Case Cases[] = {
      {"two data fields", R"({"name": "A", "attributes": "NV,BS", "hex": "01", "text": "x"})",
       "variables[0]: give the data once"},
      {"an append", R"({"name": "A", "attributes": "NV,BS,AP", "hex": "01"})",
       "variables[0]: \"attributes\": AP"},
      {"a volatile variable", R"({"name": "A", "attributes": "BS", "hex": "01"})",
       "non-volatile variables only"},
      {"certdb itself",
       R"({"name": "certdb", "guid": "certdb", "attributes": "NV,BS,RT,AT", "hex": "04000000"})",
       "certdb is made from"},
      {"an unknown field", R"({"name": "A", "attributes": "NV,BS", "hex": "01", "dta": "x"})",
       "unknown field \"dta\""},
      {"too large",
       R"({"name": "A", "attributes": "NV,BS", "hex": ")" + std::string(2 * 0x2000, '0') + "\"}",
       "more than the 8192 a record of its kind may"},
      {"a hardware error record",
       R"({"name": "HwErrRec0001", "guid": "hardware-error", "attributes": "NV,BS,RT,HR",
           "hex": "01"})",
       "hardware-error:HwErrRec0001: a hardware error record (HR), and this store keeps no room "
       "for them"},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(Row.Name);
    Write("bad.json", "{\"variables\": [" + Row.Entry + "]}");
    const ProgramResult Run = Tool({"store", "create", "made.bin", "--from", "bad.json"});
    EXPECT_EQ(Run.Exit, EXIT_STATUS);
    EXPECT_NE(Run.Err.find(Row.Message), std::string::npos) << Run.Err;
    // A document is taken whole: nothing can be skipped from it.
    EXPECT_EQ(Run.Err.find("--skip-too-large"), std::string::npos) << Run.Err;
    // The rows share one output name, so a file left behind by a refused document would also make
    // the rows after it fail.
    EXPECT_FALSE(fs::exists(Directory / "made.bin"));
  }
}

TEST_F(StoreTools, AnExportedImageReadsInUefiExtractAndImportsIntoTheSameSecureBootState) {
  ASSERT_NO_FATAL_FAILURE(EnrolEverything());
  // Kept as the reference: each fresh store made from an image below must print exactly this text
  // when it boots.
  const std::string State = Ok({"secure-boot"});
  ASSERT_NE(State.find("SetupMode         0 (user mode)"), std::string::npos) << State;
  const Json Before = Exported(Store);

  // The store to (Size - 0x1000) / 2 rounded down to a block, the journal's
  // block, then the spare area to the end.
  struct Layout {
    const char *Size;
    std::string Journal, Spare;
  };
  // Worked for the first row: (0x40000 - 0x1000) / 2 = 0x1F800, rounded down to 0x1F000. The
  // journal lies there, and the spare area begins one block later at 0x20000. The offsets are text
  // in the form UEFIExtract prints, because they are compared as strings.
  const Layout Sizes[] = {{"0x40000", "1F000h", "20000h"},
                          {"0x84000", "41000h", "42000h"},
                          {"0x100000", "7F000h", "80000h"}};
  for (const Layout &Row : Sizes) {
    SCOPED_TRACE(Row.Size);
    const std::string Image = std::string("vars-") + Row.Size + ".fd";
    ASSERT_EQ(Tool({"store", "export", Store.string(), "--image", Image, "--size", Row.Size}).Exit,
              0);
    // UEFIExtract's own output goes to a log file, which is shown only if it fails. Its dump lands
    // in a directory named after the image, so each size gets its own.
    const ProgramResult Extract = RunCommand(
        "'" UEFIEXTRACT_PROGRAM "' " + Image + " all > extract.log 2>&1", Directory.Path());
    ASSERT_EQ(Extract.Exit, 0) << ReadFileText(Directory / "extract.log");

    // The volume, its store and its journal as UEFIExtract reads them.
    fs::path VolumeDir;
    // The dump's top level is expected to hold a single directory, the volume. Were there several,
    // the last one visited would be used.
    for (const fs::directory_entry &Entry : fs::directory_iterator(Directory / (Image + ".dump")))
      if (Entry.is_directory())
        VolumeDir = Entry.path();
    // Not const, so that a missing key can be read with []: it yields an empty string and the
    // check fails with a message instead of throwing.
    std::map<std::string, std::string> Volume = Fields(ReadFileText(VolumeDir / "info.txt"));
    EXPECT_EQ(Volume["Subtype"], "NVRAM");
    EXPECT_TRUE(Volume["Checksum"].ends_with(", valid")) << Volume["Checksum"];
    std::map<std::string, std::map<std::string, std::string>> Entries;
    std::map<std::string, Bytes> Bodies;
    bool JournalSeen = false, SpareSeen = false;
    for (const fs::directory_entry &Part : fs::directory_iterator(VolumeDir)) {
      const std::string Name = Part.path().filename().string();
      if (Name.ends_with("FTW store")) {
        JournalSeen = true;
        std::map<std::string, std::string> Journal = Fields(ReadFileText(Part.path() / "info.txt"));
        EXPECT_TRUE(Journal["Header CRC32"].ends_with(", valid")) << Journal["Header CRC32"];
        EXPECT_EQ(Journal["Offset"], Row.Journal);
      }
      // An image can show more than one stretch of free space, so the offset decides which of them
      // is the spare area.
      if (Name.ends_with("Free space") &&
          Fields(ReadFileText(Part.path() / "info.txt"))["Offset"] == Row.Spare)
        SpareSeen = true;
      if (!Name.ends_with("VSS2 store"))
        continue;
      for (const fs::directory_entry &Entry : fs::directory_iterator(Part.path())) {
        if (!Entry.is_directory())
          continue;
        std::map<std::string, std::string> Info = Fields(ReadFileText(Entry.path() / "info.txt"));
        if (Info["Type"] != "VSS entry")
          continue;
        // The same "GUID:name" form is built from the export further down. The entry's Text field
        // carries the variable's name. The key must be made before Info is moved into the map.
        const std::string Key = Info["Variable GUID"] + ":" + Info["Text"];
        Bodies[Key] = ReadFileBytes(Entry.path() / "body.bin");
        Entries[Key] = std::move(Info);
      }
    }
    EXPECT_TRUE(JournalSeen);
    EXPECT_TRUE(SpareSeen);
    // Goes through the exported variables and looks each one up in the image. Entries that the
    // image holds beyond these are not compared.
    for (const Json &Variable : Before) {
      const std::string Key =
          Variable["guid"].get<std::string>() + ":" + Variable["name"].get<std::string>();
      SCOPED_TRACE(Key);
      ASSERT_TRUE(Entries.contains(Key));
      EXPECT_EQ(Entries[Key]["State"], "3Fh");
      char Attributes[16];
      // An attribute value of 7 becomes "00000007h", nine characters, which fits the buffer. Only
      // the start of UEFIExtract's field is compared, so whatever follows the number does not
      // matter.
      std::snprintf(Attributes, sizeof(Attributes), "%08Xh",
                    Variable["attributes_value"].get<unsigned>());
      EXPECT_TRUE(Entries[Key]["Attributes"].starts_with(Attributes)) << Entries[Key]["Attributes"];
      EXPECT_EQ(Hex(Bodies[Key]), Variable["hex"].get<std::string>());
    }

    // Into a fresh store: the same variables, and the same state at its boot.
    const fs::path Fresh = Directory / (std::string("fresh-") + Row.Size + ".bin");
    const ProgramResult Import = Tool({"store", "import", Image, "--into", Fresh.string()});
    ASSERT_EQ(Import.Exit, 0) << Import.Err;
    EXPECT_EQ(Exported(Fresh), Before);
    // Boots the imported store, not the fixture's own. Comparing the exports shows that the
    // variables are the same; comparing this output shows that the firmware draws the same
    // conclusions from them.
    const ProgramResult Booted = Varctl({"secure-boot"}, Fresh);
    EXPECT_EQ(Booted.Exit, 0) << Booted.Err;
    EXPECT_EQ(Booted.Out, State);
  }
  // Makes sure the text compared in the loop really lists certificates, so that the equality there
  // meant something.
  EXPECT_NE(State.find("X.509 CN=Test KEK"), std::string::npos) << State;
}

TEST_F(StoreTools, AnImageSizeThatCannotHoldTheStoreIsRefusedSayingWhy) {
  ASSERT_NO_FATAL_FAILURE(EnrolEverything());
  struct Case {
    const char *Size;
    std::string Message;
  };
  // With 0x3000 the store part is (0x3000 - 0x1000) / 2 = 0x1000, the smallest that is a whole
  // block; 0x2000 would give 0x800, which rounds down to nothing. 0x40800 lies between two blocks,
  // and 0x5000000 is 80 MiB, above the 64 MiB limit.
  const Case Cases[] = {
      {"0x2000", "--size 0x2000: an image is a multiple of 0x1000 bytes from 0x3000 to 64 MiB"},
      {"0x40800", "--size 0x40800: an image is a multiple of 0x1000"},
      {"0x5000000", "--size 0x5000000: an image is a multiple of 0x1000"},
      // Room for a store of 0x1000 bytes less its headers: the keys do not fit.
      {"0x3000", "these variables do not fit the store:"},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(Row.Size);
    const ProgramResult Run =
        Tool({"store", "export", Store.string(), "--image", "small.fd", "--size", Row.Size});
    EXPECT_EQ(Run.Exit, EXIT_STATUS);
    EXPECT_NE(Run.Err.find(Row.Message), std::string::npos) << Run.Err;
    EXPECT_FALSE(fs::exists(Directory / "small.fd"));
  }
}

TEST_F(StoreTools, DamagedImagesAreRefusedSayingWhatIsWrong) {
  ASSERT_NO_FATAL_FAILURE(EnrolEverything());
  ASSERT_EQ(
      Tool({"store", "export", Store.string(), "--image", "vars.fd", "--size", "0x10000"}).Exit, 0);
  // The undamaged image. Each row works on a copy of it, so every message comes from one kind of
  // damage alone.
  const Bytes Good = ReadFileBytes(Directory / "vars.fd");
  // Where the journal lies in a 64 KiB image: after the store's blocks.
  constexpr size_t JOURNAL = 0x7000;
  struct Case {
    const char *Name;
    std::function<void(Bytes &)> Damage;
    std::string Message;
  };
  // The volume header takes the first 72 bytes, with its signature at 40 and a checksum over the
  // whole header, so changing byte 60 breaks the sum. The store header follows, and its format
  // byte is 20 bytes in. The cut keeps 0x8000 = 32768 bytes of the 65536. In the journal's own
  // 32-byte header, byte 20 is the state.
  const Case Cases[] = {
      {"no volume", [](Bytes &I) { I[40] = 'X'; }, "signature at offset 40 is not _FVH"},
      {"a header byte flipped", [](Bytes &I) { I[60] ^= 0x01; }, "checksum is wrong"},
      {"cut short", [](Bytes &I) { I.resize(0x8000); }, "the file holds 32768"},
      {"store format byte", [](Bytes &I) { I[72 + 20] = 0x00; }, "not that of a ready store"},
      {"journal header damaged", [](Bytes &I) { I[JOURNAL + 20] = 0xFC; },
       "journal's header at 0x7000 is damaged"},
      {"a write in progress",
       [](Bytes &I) {
         // The first write set starts right behind the journal's 32-byte header.
         I[JOURNAL + 32] = 0xFC; // a set reserved, its records ready
         std::memset(&I[JOURNAL + 32 + 24], 0, 16);
         // Low byte of the eight-byte, little-endian record count. The line above cleared it
         // together with the eight-byte private size behind it.
         I[JOURNAL + 32 + 24] = 2; // two records, neither staged
         // The set's header takes 40 bytes, so its records begin at 32 + 40 = 72. Two records of
         // 40 bytes are erased here, and then the state of the first is set.
         std::memset(&I[JOURNAL + 72], 0xFF, 80);
         I[JOURNAL + 72] = 0xF9; // the first done, spare and target
       },
       "a write in progress that this tool does not replay"},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(Row.Name);
    Bytes Image = Good;
    Row.Damage(Image);
    WriteFileBytes(Directory / "bad.fd", Image);
    const ProgramResult Run = Tool({"store", "import", "bad.fd", "--into", "out.bin"});
    EXPECT_EQ(Run.Exit, EXIT_STATUS);
    EXPECT_NE(Run.Err.find(Row.Message), std::string::npos) << Run.Err;
    EXPECT_FALSE(fs::exists(Directory / "out.bin"));
  }
}

TEST_F(StoreTools, AnImageWithMoreThanThisStoreHoldsFailsWholeUnlessTheRestIsSkipped) {
  // Two stores of twelve 800-byte variables each, exported into images of
  // 128 KiB; the second's records are then written behind the first's, so
  // that one image holds all 24, more than the 16 KiB NV region.
  auto Half = [&](int From) {
    // Half(10) makes Big10 to Big21 and Half(30) makes Big30 to Big41. The names do not clash and
    // have the same length, which the record arithmetic further down relies on. 1600 hex digits
    // are the 800 bytes of data.
    std::string Entries;
    for (int Index = From; Index < From + 12; Index++)
      Entries += std::string(Index == From ? "" : ",") + R"({"name": "Big)" +
                 std::to_string(Index) + R"(", "guid": "6C1B7C4E-1D52-4B53-9A41-220E7D33815C",)" +
                 R"("attributes": "NV,BS", "hex": ")" + std::string(1600, 'a') + "\"}";
    const std::string Name = "half" + std::to_string(From);
    Write(Name + ".json", "{\"variables\": [" + Entries + "]}");
    Done({"store", "create", Name + ".bin", "--from", Name + ".json"});
    EXPECT_EQ(
        Tool({"store", "export", Name + ".bin", "--image", Name + ".fd", "--size", "0x20000"}).Exit,
        0);
    return ReadFileBytes(Directory / (Name + ".fd"));
  };
  Bytes Image = Half(10);
  const Bytes Other = Half(30);
  // Both headers (100 bytes), the empty certdb (80), then the twelve records.
  constexpr size_t FIRST = 100 + 80, TWELVE = 12 * (60 + 12 + 800);
  // A record is 60 bytes of header, 12 of name and 800 of data, 872 in all and already a multiple
  // of four, so twelve take 10464 bytes without padding. The copied records start exactly where
  // the first twelve end, with no gap. All 24 end at 180 + 20928 = 21108, well inside the store
  // part of a 128 KiB image but past the 16384 bytes of the NV region.
  std::copy_n(Other.begin() + FIRST, TWELVE, Image.begin() + FIRST + TWELVE);
  WriteFileBytes(Directory / "all.fd", Image);

  const ProgramResult Whole = Tool({"store", "import", "all.fd", "--into", "all.bin"});
  EXPECT_EQ(Whole.Exit, EXIT_STATUS);
  EXPECT_NE(Whole.Err.find("variables do not fit this store (--skip-too-large leaves them out)"),
            std::string::npos)
      << Whole.Err;
  // Big39 is the 22nd record in the image, far enough back to be among those that find no room.
  EXPECT_NE(Whole.Err.find("6C1B7C4E-1D52-4B53-9A41-220E7D33815C:Big39: its record"),
            std::string::npos)
      << Whole.Err;
  // The refused import must leave nothing under this name, which the next import uses again.
  EXPECT_FALSE(fs::exists(Directory / "all.bin"));

  const ProgramResult Skipping =
      Tool({"store", "import", "all.fd", "--into", "all.bin", "--skip-too-large"});
  ASSERT_EQ(Skipping.Exit, 0) << Skipping.Err;
  // Leaving variables out still counts as success, so the report on standard error is what tells
  // the user that something is missing.
  EXPECT_NE(Skipping.Err.find("varctl: skipped: "), std::string::npos);
  const Json Kept = Exported(Directory / "all.bin");
  // More than one half and less than both. Behind the first 180 bytes there is room for at most
  // (16384 - 180) / 872 = 18 such records; the exact number is not pinned here.
  EXPECT_GT(Kept.size(), 12u);
  EXPECT_LT(Kept.size(), 24u);
  const ProgramResult Booted =
      Varctl({"get", "Big10", "--guid", PRIVATE_GUID}, Directory / "all.bin");
  EXPECT_EQ(Booted.Exit, 0) << Booted.Err;
  EXPECT_EQ(Booted.Out, std::string(1600, 'a') + "\n");
}

// A byte of the store file at Offset.
void Poke(const fs::path &File, size_t Offset, std::initializer_list<uint8_t> Values) {
  // Rewrites the whole file with the given bytes replaced from Offset on. They must lie within the
  // file, since it is not extended. The variable hides the type of the same name for the rest of
  // the function.
  Bytes Bytes = ReadFileBytes(File);
  std::copy(Values.begin(), Values.end(), Bytes.begin() + static_cast<ptrdiff_t>(Offset));
  WriteFileBytes(File, Bytes);
}

TEST_F(StoreTools, ShowSaysWhatTheNextBootDoesAndTheBootDoesIt) {
  Write("vars.json", R"({"variables": [
      {"name": "Timeout", "attributes": "NV,BS,RT", "hex": "0500"},
      {"name": "Lang", "attributes": "NV,BS,RT", "text": "eng"},
      {"name": "Note", "guid": "6C1B7C4E-1D52-4B53-9A41-220E7D33815C", "attributes": "NV,BS",
       "utf16": "hello"}]})");
  ASSERT_NO_FATAL_FAILURE(Done({"store", "create", Store.string(), "--from", "vars.json"}));
  const Bytes Created = ReadFileBytes(Store);
  // Zero stands for "not found". No record can start there, because the volume header does.
  size_t Timeout = 0;
  const Json Clean = ToolJson({"store", "show", Store.string()});
  for (const Json &Record : Clean["nv_region"]["records"])
    if (Record["name"] == "Timeout")
      Timeout = Record["offset"].get<size_t>();
  ASSERT_NE(Timeout, 0u);
  // Record offsets and this end are counted from the start of the store file, so they can be
  // handed to Poke as they are.
  const size_t End = Clean["nv_region"]["end_of_records"].get<size_t>();

  struct Case {
    const char *Name;
    std::function<void()> Damage;
    std::string Verdict;
    std::string Says;
    bool LangSurvives;
  };
  // NameSize lies at byte 36 of a record, little-endian, so byte 39 is its top byte: the 16 of
  // "Timeout" becomes 0x80000010. The record's state is its byte 2. Byte 50 is in the volume
  // header's checksum, 92 = 72 + 20 is the store's format byte, and 100 is where the headers end
  // and the first record starts.
  const Case Cases[] = {
      {"the top bit of Timeout's NameSize", [&] { Poke(Store, Timeout + 39, {0x80}); },
       "repaired at the next boot", "salvaged: the record at store offset", true},
      {"a state byte no record is ever in", [&] { Poke(Store, Timeout + 2, {0x12}); },
       "repaired at the next boot", "damaged bytes from store offset", true},
      {"bytes after the last record that no write left",
       [&] {
         // The 16 bytes between the last record and these stay as they were, so the stray bytes do
         // not touch the record.
         Poke(Store, End + 16, {0x10, 0x11, 0x12, 0x13});
       },
       "repaired at the next boot", "yet the bytes from", true},
      {"the volume header's checksum",
       [&] {
         Poke(Store, 50, {0x00, 0x00});
       },
       "repaired at the next boot", "headers alone are written again", true},
      {"the store's format byte", [&] { Poke(Store, 92, {0x00}); }, "repaired at the next boot",
       "headers alone are written again", true},
      {"the headers and the first record's marker",
       [&] {
         Poke(Store, 50, {0x00, 0x00});
         // Clears the first record's 0xAA, so a search for records has to find a later one before
         // it can tell that this is still a store with variables in it.
         Poke(Store, 100, {0x00});
       },
       "repaired at the next boot", "headers alone are written again", true},
      {"the headers and every record's marker",
       [&] {
         Poke(Store, 50, {0x00, 0x00});
         Bytes Image = ReadFileBytes(Store);
         // Records start on multiples of four from 100 on, so this step meets each record's
         // marker, stored as AA 55. It may also hit a matching pair inside some data, which does
         // no harm in a row that expects everything to be lost. With no marker left there is
         // nothing to rebuild from.
         for (size_t At = 100; At + 1 < NV_REGION_SIZE; At += 4)
           if (Image[At] == 0xAA && Image[At + 1] == 0x55)
             Image[At] = 0x00;
         WriteFileBytes(Store, Image);
       },
       "formatted at the next boot", "every variable is lost", false},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(Row.Name);
    // Each row starts from the undamaged store again, because the previous row's boot has changed
    // the file.
    WriteFileBytes(Store, Created);
    Row.Damage();
    // Has to run before the boot below: `show` leaves the damage in place, and the boot then acts
    // on it.
    const Json Shown = ToolJson({"store", "show", Store.string()});
    EXPECT_EQ(Shown["verdict"].get<std::string>(), Row.Verdict);
    std::string Fields;
    // The expected phrase may come under either field depending on the damage, so the lines of
    // both are joined and searched together.
    for (const char *Field : {"damage", "startup"})
      for (const Json &Line : Shown[Field])
        Fields += Line.get<std::string>() + "\n";
    EXPECT_NE(Fields.find(Row.Says), std::string::npos) << Fields;
    const std::string Text = Tool({"store", "show", Store.string()}).Out;
    EXPECT_NE(Text.find(Row.Says), std::string::npos) << Text;
    const ProgramResult Lang = Varctl({"get", "Lang", "--raw"});
    // Compares two truths, so the last row passes only when Lang can no longer be read, and the
    // others only when it still reads "eng".
    EXPECT_EQ(Lang.Exit == 0 && Lang.Out == "eng", Row.LangSurvives) << Lang.Out << Lang.Err;
    // The boot did the repair: nothing is left for the next one.
    const Json After = ToolJson({"store", "show", Store.string()});
    EXPECT_EQ(After["verdict"].get<std::string>(), "boots as is") << After.dump(2);
  }
}

TEST_F(StoreTools, ShowReadsTheJournalAndPredictsItsRestart) {
  Write("old.json",
        R"({"variables": [{"name": "Lang", "attributes": "NV,BS,RT", "text": "eng"}]})");
  Write("new.json",
        R"({"variables": [{"name": "Lang", "attributes": "NV,BS,RT", "text": "fra"}]})");
  ASSERT_NO_FATAL_FAILURE(Done({"store", "create", "new.bin", "--from", "new.json"}));
  const Bytes NewImage = ReadFileBytes(Directory / "new.bin");
  // Offsets in the store file, which is laid out differently from an exported image: the NV region
  // takes the first 0x4000 bytes, the journal the next 0x4000, and the spare area begins at
  // 0x8000.
  constexpr size_t JOURNAL = 0x4000, SPARE = 0x8000;

  struct Case {
    const char *Name;
    std::function<void(Bytes &)> Journal;
    std::string Restart;
    std::string Lang; // what the boot reads
  };
  // A rewrite of the NV region: one record, spare-relative offset -0x8000.
  auto OneRecordSet = [](Bytes &S, uint8_t HeaderState, uint8_t RecordState) {
    // Lays out by hand the first set behind the journal's 32-byte header: 40 bytes of set header
    // and then, from 72 on, one 40-byte record. Header bytes not written here keep the erased
    // value they have in a newly created store.
    S[JOURNAL + 32] = HeaderState;
    std::memset(&S[JOURNAL + 32 + 24], 0, 16);
    // One record; the private size cleared along with the count stays 0.
    S[JOURNAL + 32 + 24] = 1;
    std::memset(&S[JOURNAL + 72], 0, 40);
    S[JOURNAL + 72] = RecordState;
    std::memset(&S[JOURNAL + 72 + 1], 0xFF, 7);
    // Length is the eight-byte little-endian number at byte 24 of the record, so 0x40 in its
    // second byte makes 0x4000, the whole NV region.
    S[JOURNAL + 72 + 25] = 0x40; // Length 0x4000
    // The target is found from the spare area's start: 0x8000 - 0x8000 = 0, the first byte of the
    // store.
    const int64_t Relative = -0x8000;
    std::memcpy(&S[JOURNAL + 72 + 32], &Relative, 8);
  };
  const Case Cases[] = {
      {"an open set whose spare image is staged",
       [&](Bytes &S) {
         OneRecordSet(S, 0xFC, 0xFD);
         // The spare area gets the store that says "fra". Reading "fra" after the boot therefore
         // proves that the copy was made, and "eng" in the other rows that it was not.
         std::copy_n(NewImage.begin(), 0x4000, S.begin() + SPARE);
       },
       "copied from the spare area over store offset 0x0", "fra"},
      {"an open set never staged", [&](Bytes &S) { OneRecordSet(S, 0xFC, 0xFF); },
       "never got its spare image: it is given up", "eng"},
      {"an open set whose records run past the area, its first one staged",
       [&](Bytes &S) {
         OneRecordSet(S, 0xFC, 0xFD);
         const uint64_t Records = 1000;
         // Replaces the count of 1 that OneRecordSet has just written, so it must come after that
         // call. A thousand records of 40 bytes are 40000 bytes, far more than the journal's
         // 16384. The staged image is put in place as well, to show that it is not used.
         std::memcpy(&S[JOURNAL + 32 + 24], &Records, 8);
         std::copy_n(NewImage.begin(), 0x4000, S.begin() + SPARE);
       },
       "the area is compacted and that set dropped, its target as it was", "eng"},
      {"a journal cut in the middle of its own compaction",
       [&](Bytes &S) {
         // The copy must be taken first, while the journal's header is still valid. Erasing the
         // state byte afterwards gives what a cut leaves: a good copy in the spare area and an
         // unfinished journal in its place.
         std::copy_n(S.begin() + JOURNAL, 0x4000, S.begin() + SPARE);
         S[JOURNAL + 20] = 0xFF;
       },
       "the working area's rewrite was cut short", "eng"},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(Row.Name);
    // Made anew for each row, because the boot of the row before has already dealt with its
    // journal.
    ASSERT_NO_FATAL_FAILURE(Done({"store", "create", Store.string(), "--from", "old.json"}));
    Bytes Image = ReadFileBytes(Store);
    Row.Journal(Image);
    WriteFileBytes(Store, Image);
    const std::string Text = Tool({"store", "show", Store.string()}).Out;
    EXPECT_NE(Text.find(Row.Restart), std::string::npos) << Text;
    // This boot carries out the restart that `show` has just described, and Lang tells whether the
    // spare image was copied.
    EXPECT_EQ(Ok({"get", "Lang", "--raw"}), Row.Lang);
    // After the boot the journal is at rest.
    EXPECT_NE(Tool({"store", "show", Store.string()}).Out.find("a restart would: nothing"),
              std::string::npos);
  }
}

TEST_F(StoreTools, ShowListsARecordLeftInTransitionByAPowerCut) {
  // A replacement: the old record marked 0x3E, the new header, its state
  // 0x7F, its name and data, its state 0x3F, the old record deleted. A cut
  // after any of them leaves a store the next boot takes as it is.
  struct Case {
    int Cut;
    std::vector<std::pair<std::string, bool>> Lang; // each record's state, and whether it counts
    std::string Value;
  };
  // Counted along the steps above, the old value holds until the fifth write. After four, the new
  // record has its data but only the state "header valid", so "eng" still counts. The fifth marks
  // it added, and from then on "fra" counts although the old record is not yet deleted.
  const Case Cases[] = {
      {1, {{"in transition", true}}, "eng"},
      {4, {{"in transition", true}, {"header valid (unfinished)", false}}, "eng"},
      {5, {{"in transition", false}, {"added", true}}, "fra"},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE("cut after write " + std::to_string(Row.Cut));
    // With the store removed, the first `set` writes into a new one, so the write numbers mean the
    // same steps in each row.
    fs::remove(Store);
    Ok({"set", "Lang", "--attrs", "NV,BS,RT", "--string", "eng"});
    const ProgramResult Cut = Varctl({"set", "Lang", "--attrs", "NV,BS,RT", "--string", "fra",
                                      "--cut-after-writes", std::to_string(Row.Cut)});
    ASSERT_EQ(Cut.Exit, EXIT_POWER_CUT);
    const Json Shown = ToolJson({"store", "show", Store.string()});
    std::vector<std::pair<std::string, bool>> Lang;
    for (const Json &Record : Shown["nv_region"]["records"])
      if (Record["name"] == "Lang")
        Lang.emplace_back(Record["state_name"].get<std::string>(),
                          Record["is_the_variable"].get<bool>());
    EXPECT_EQ(Lang, Row.Lang) << Shown.dump(2);
    EXPECT_EQ(Shown["verdict"].get<std::string>(), "boots as is");
    const ProgramResult Booted = Varctl({"get", "Lang", "--raw", "--rpmb-stats"});
    EXPECT_EQ(Booted.Out, Row.Value) << Booted.Err;
    // The boot must live with the half-finished replacement without writing anything, which is
    // what the verdict "boots as is" promised.
    EXPECT_EQ(RpmbWrites(Booted), 0);
  }
}

TEST_F(StoreTools, AnImageWithAHardwareErrorRecordImportsOnlyWithoutIt) {
  Write("lang.json",
        R"({"variables": [{"name": "Lang", "attributes": "NV,BS,RT", "text": "eng"}]})");
  ASSERT_NO_FATAL_FAILURE(Done({"store", "create", "lang.bin", "--from", "lang.json"}));
  ASSERT_NO_FATAL_FAILURE(
      Done({"store", "export", "lang.bin", "--image", "lang.fd", "--size", "0x10000"}));
  Bytes Image = ReadFileBytes(Directory / "lang.fd");
  // Both headers (100 bytes), the empty certdb (80), Lang's record (76).
  constexpr size_t END = 100 + 80 + 76;
  // These two checks guard the hand-computed offset. Lang's record is 60 + 10 + 3 = 73 bytes,
  // padded to 76: its marker must be at 180, and the byte at 256 must still be erased. If the
  // layout changes, the test stops here and not with a puzzling import error.
  ASSERT_EQ(Image[END - 76], 0xAA);
  ASSERT_EQ(Image[END], 0xFF);
  const Bytes Record = HardwareErrorRecord();
  std::copy(Record.begin(), Record.end(), Image.begin() + END);
  WriteFileBytes(Directory / "error.fd", Image);

  // The image itself is well formed; the record is refused because the target store has no room
  // for its kind. That is why --skip-too-large, used below, also covers it.
  const ProgramResult Whole = Tool({"store", "import", "error.fd", "--into", "out.bin"});
  EXPECT_EQ(Whole.Exit, EXIT_STATUS);
  EXPECT_NE(Whole.Err.find("1 variable does not fit this store (--skip-too-large leaves them "
                           "out):\n  hardware-error:HwErrRec0001: a hardware error record (HR)"),
            std::string::npos)
      << Whole.Err;
  EXPECT_FALSE(fs::exists(Directory / "out.bin"));

  const ProgramResult Skipping =
      Tool({"store", "import", "error.fd", "--into", "out.bin", "--skip-too-large"});
  ASSERT_EQ(Skipping.Exit, 0) << Skipping.Err;
  EXPECT_NE(Skipping.Err.find("varctl: skipped: hardware-error:HwErrRec0001"), std::string::npos)
      << Skipping.Err;
  const Json Kept = Exported(Directory / "out.bin");
  // An ASSERT, since the next line reads element 0.
  ASSERT_EQ(Kept.size(), 1u) << Kept.dump();
  EXPECT_EQ(Kept[0]["name"].get<std::string>(), "Lang");
}

TEST_F(StoreTools, AnImagesJournalIsReplayedOrTheImageRefusedNeverIgnored) {
  for (const char *Lang : {"eng", "fra"}) {
    const std::string Name = Lang;
    Write(Name + ".json", R"({"variables": [{"name": "Lang", "attributes": "NV,BS,RT", "text": ")" +
                              Name + "\"}]}");
    ASSERT_NO_FATAL_FAILURE(Done({"store", "create", Name + ".bin", "--from", Name + ".json"}));
    ASSERT_NO_FATAL_FAILURE(
        Done({"store", "export", Name + ".bin", "--image", Name + ".fd", "--size", "0x10000"}));
  }
  const Bytes Old = ReadFileBytes(Directory / "eng.fd");
  const Bytes New = ReadFileBytes(Directory / "fra.fd");
  // A 64 KiB image: the store to 0x7000, the journal's block, the spare area.
  constexpr size_t JOURNAL = 0x7000, FIRST_SET = JOURNAL + 32, SPARE = 0x8000;

  struct Case {
    const char *Name;
    std::function<void(Bytes &)> Journal;
    std::string Says;
    // An empty string marks a row whose image must be refused; the loop below branches on it.
    std::string Lang; // what the store holds; none when the image is refused
  };
  const Case Cases[] = {
      {"a rewrite of the store in force, its spare image staged",
       [&](Bytes &I) {
         // The record covers 0x7000 bytes, the whole store part, and its target is 0x8000 before
         // the spare area's start at 0x8000, which is offset 0 of the image.
         PutSet(I, FIRST_SET, SET_OPEN, 1, RECORD_STAGED, JOURNAL, -static_cast<int64_t>(SPARE));
         std::copy_n(New.begin(), JOURNAL, I.begin() + SPARE);
       },
       "replayed (0x7000 bytes copied over offset 0x0)", "fra"},
      {"a rewrite that never got its spare image",
       [&](Bytes &I) {
         // Differs from the row above only in the record's state. The new store lies in the spare
         // area here too, yet without the staged flag it must not be copied.
         PutSet(I, FIRST_SET, SET_OPEN, 1, RECORD_NEW, JOURNAL, -static_cast<int64_t>(SPARE));
         std::copy_n(New.begin(), JOURNAL, I.begin() + SPARE);
       },
       "open but has nothing left to copy", "eng"},
      {"a journal full of finished writes",
       [&](Bytes &I) {
         // Sets of 80 bytes from 0x7020 on: 50 of them fit into the 4064 bytes behind the
         // journal's header. The 64 bytes left are too few for another, so the journal is full
         // without holding anything to do.
         for (size_t At = FIRST_SET; At + 80 <= JOURNAL + 0x1000;)
           At = PutSet(I, At, SET_COMPLETE, 1, RECORD_DONE);
       },
       "full of finished writes: nothing in it is in force", "eng"},
      {"an open set whose records run past the journal",
       [&](Bytes &I) { PutSet(I, FIRST_SET, SET_OPEN, 200, RECORD_STAGED); },
       "the journal's last write set runs past its area", ""},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(Row.Name);
    Bytes Image = Old;
    Row.Journal(Image);
    WriteFileBytes(Directory / "journal.fd", Image);
    // Rows that succeed leave this file behind, and a refused row checks that it is absent.
    fs::remove(Directory / "journal.bin");
    const ProgramResult Run = Tool({"store", "import", "journal.fd", "--into", "journal.bin"});
    // Checked for accepted images as well: an import that replays or passes over a journal has to
    // say so, even though it succeeds.
    EXPECT_NE(Run.Err.find(Row.Says), std::string::npos) << Run.Err;
    if (Row.Lang.empty()) {
      EXPECT_EQ(Run.Exit, EXIT_STATUS);
      EXPECT_FALSE(fs::exists(Directory / "journal.bin"));
      continue;
    }
    ASSERT_EQ(Run.Exit, 0) << Run.Err;
    const ProgramResult Lang = Varctl({"get", "Lang", "--raw"}, Directory / "journal.bin");
    EXPECT_EQ(Lang.Out, Row.Lang) << Lang.Err;
  }
}

// A power cut at each RPMB write of one boot that first compacts a full
// journal and then compacts the store through it: before each reboot `store
// show` says whether the boot repairs anything, and the boot writes to the
// store exactly when it said so, leaving a store that boots as is.
TEST_F(StoreTools, ShowSaysWhetherABootRepairsAfterEveryCutOfAJournalAndStoreCompaction) {
  // Repeats a two-digit string 6000 times, which makes 6000 bytes of data. The local Hex hides the
  // function of that name.
  const auto Data = [](const char *Byte) {
    std::string Hex;
    for (int Index = 0; Index < 6000; Index++)
      Hex += Byte;
    return Hex;
  };
  // A record of X takes 60 + 4 + 6000 = 6064 bytes. The second `set` leaves the first record
  // behind as deleted, so about 12 KiB of the 16 KiB region is used and a third record finds room
  // only once the store is compacted.
  Ok({"set", "X", "--attrs", "NV,BS", "--hex", Data("11")});
  Ok({"set", "X", "--attrs", "NV,BS", "--hex", Data("22")});
  // The journal area has 0x4000 - 32 = 16352 bytes for sets. 204 sets of 80 bytes take 16320 of
  // them, and the remaining 32 hold no further one.
  Bytes Start = ReadFileBytes(Store);
  // 204 finished sets leave no room for another: the next start-up compacts
  // the journal; the write below then finds no room in the store for its
  // record and rewrites the store through the journal.
  for (size_t At = 0x4000 + 32, Set = 0; Set < 204; Set++)
    At = PutSet(Start, At, SET_COMPLETE, 1, RECORD_DONE);

  std::set<std::string> Predicted;
  // Each round lets the same command get one write further. The loop ends when the cut lies beyond
  // the last write and the command succeeds; the limit of 80 only stops a command that never does.
  for (int Cut = 1;; Cut++) {
    SCOPED_TRACE("cut at write " + std::to_string(Cut));
    ASSERT_LT(Cut, 80) << "the write never finished";
    // Each cut starts from the same full journal, so Cut counts the same sequence of writes every
    // time.
    WriteFileBytes(Store, Start);
    const ProgramResult Write = Varctl({"set", "X", "--attrs", "NV,BS", "--hex", Data("33"),
                                        "--cut-after-writes", std::to_string(Cut)});
    if (Write.Exit == 0)
      break;
    ASSERT_EQ(Write.Exit, EXIT_POWER_CUT) << Write.Err;
    const Json Shown = ToolJson({"store", "show", Store.string()});
    const std::string Verdict = Shown["verdict"].get<std::string>();
    // The first 30 characters are enough to tell the kinds of step apart, and leave out details
    // that vary from cut to cut. A set keeps one of each.
    for (const Json &Step : Shown["startup"])
      Predicted.insert(Step.get<std::string>().substr(0, 30));
    ASSERT_TRUE(Verdict == "boots as is" || Verdict == "repaired at the next boot")
        << Shown.dump(2);
    // The verdict and the list of start-up steps must agree: no steps exactly when the store boots
    // as it is.
    EXPECT_EQ(Shown["startup"].empty(), Verdict == "boots as is") << Shown.dump(2);

    const ProgramResult Booted = Varctl({"get", "X", "--rpmb-stats"});
    ASSERT_EQ(Booted.Exit, 0) << Booted.Err;
    // Checked in both directions: a boot that was to repair has to write, and one that was not
    // must leave the store alone.
    EXPECT_EQ(RpmbWrites(Booted) == 0, Verdict == "boots as is") << Shown.dump(2) << Booted.Err;
    // Whichever write was cut, X is the complete old value or the complete new one.
    EXPECT_TRUE(Booted.Out == Data("22") + "\n" || Booted.Out == Data("33") + "\n");
    const Json After = ToolJson({"store", "show", Store.string()});
    EXPECT_EQ(After["verdict"].get<std::string>(), "boots as is") << After.dump(2);
  }
  // The cuts met the journal in the middle of its compaction, full, and with
  // the store's rewrite open before and after its spare image.
  std::string Seen;
  for (const std::string &Step : Predicted)
    Seen += Step + "\n";
  // Cut off at 30 characters like the collected steps, hence the broken words. 0x20 is counted
  // from the journal's start: the set directly behind the 32-byte header, which is where the
  // store's rewrite goes once the journal has been compacted.
  for (const char *Step : {"the working area's rewrite was", "the working area is full: it i",
                           "the write set at 0x20 never go", "the write set at 0x20 had its "})
    EXPECT_TRUE(Predicted.contains(Step)) << Step << " not among:\n" << Seen;
}

} // namespace
