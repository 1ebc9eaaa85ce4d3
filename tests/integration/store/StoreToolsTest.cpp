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
#include <sstream>

#include "tests/integration/varctl/VarctlFixture.h"
#include "tests/support/SecureBootKeys.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char *PRIVATE_GUID = "6C1B7C4E-1D52-4B53-9A41-220E7D33815C";

class StoreTools : public VarctlTest {
protected:
  // `varctl WORDS...` with nothing added: the store commands boot nothing.
  // It runs in the test's directory, where the files it names lie.
  ProgramResult Tool(const std::vector<std::string> &Words) const {
    std::string Command = ProgramInShell(VARCTL_PROGRAM);
    for (const std::string &Word : Words)
      Command += " " + ShellQuoted(Word);
    return RunCommand(Command, Directory.Path());
  }
  Json ToolJson(std::vector<std::string> Words) const {
    Words.push_back("--json");
    const ProgramResult Run = Tool(Words);
    EXPECT_EQ(Run.Exit, 0) << Run.Err;
    return Json::parse(Run.Out);
  }
  // Runs Words and expects success.
  void Done(const std::vector<std::string> &Words) const {
    const ProgramResult Run = Tool(Words);
    ASSERT_EQ(Run.Exit, 0) << testing::PrintToString(Words) << ": " << Run.Err;
  }
  void Write(const std::string &Name, const std::string &Text) const {
    WriteFileBytes(Directory / Name, Bytes(Text.begin(), Text.end()));
  }

  // A user-mode store: PK, KEK, db and dbx enrolled with signed writes, and
  // a variable of every attribute kind this partition writes (it keeps no
  // room for hardware error records), a private authenticated one among them.
  void EnrolEverything() {
    const SecureBootKeys &Keys = SharedSecureBootKeys();
    struct Write {
      std::string Name, Guid, Signer, Listed;
    };
    const Write Writes[] = {{"PK", "global", "Pk", "Pk"},
                            {"KEK", "global", "Pk", "Kek"},
                            {"db", "image-security", "Kek", "KekTwoA"},
                            {"dbx", "image-security", "Kek", "OtherPk"}};
    const std::map<std::string, const SigningKey *> ByName = {{"Pk", &Keys.Pk},
                                                              {"Kek", &Keys.Kek},
                                                              {"KekTwoA", &Keys.KekTwoA},
                                                              {"OtherPk", &Keys.OtherPk}};
    for (const Write &Each : Writes) {
      const SigningKey &By = *ByName.at(Each.Signer);
      const std::string Out = Each.Name + ".auth";
      ASSERT_EQ(
          Tool({"sign", Each.Name, "--guid", Each.Guid, "--cert", By.Certificate.string(), "--key",
                By.PrivateKey.string(), "--list-of", ByName.at(Each.Listed)->Certificate.string(),
                "--time", "2025-03-01 09:00:00", "--out", Out})
              .Exit,
          0);
      Ok({"set", Each.Name, "--guid", Each.Guid, "--attrs", "NV,BS,RT,AT", "--file",
          (Directory / Out).string()});
    }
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
    Json Document = ToolJson({"store", "export", Of.string()});
    return Document["variables"];
  }
};

// UEFIExtract's "Key: value" lines of an info.txt.
std::map<std::string, std::string> Fields(const std::string &Text) {
  std::map<std::string, std::string> Result;
  std::istringstream Stream(Text);
  for (std::string Line; std::getline(Stream, Line);)
    if (size_t Colon = Line.find(": "); Colon != std::string::npos)
      Result.emplace(Line.substr(0, Colon), Line.substr(Colon + 2));
  return Result;
}

std::string Hex(const Bytes &Data) {
  static const char Digits[] = "0123456789abcdef";
  std::string Text;
  for (uint8_t Byte : Data)
    Text += {Digits[Byte >> 4], Digits[Byte & 15]};
  return Text;
}

TEST_F(StoreTools, AStoreCreatedFromADocumentBootsWithItsVariablesAndExportsThemAgain) {
  Write("vars.json", R"({"variables": [
      {"name": "Lang", "attributes": "NV,BS,RT", "text": "eng"},
      {"name": "Note", "guid": "6C1B7C4E-1D52-4B53-9A41-220E7D33815C", "attributes": "NV,BS",
       "utf16": "hello"},
      {"name": "Private", "guid": "6C1B7C4E-1D52-4B53-9A41-220E7D33815C",
       "attributes": "NV,BS,RT,AT", "time": "2025-03-01 09:00:00", "hex": "0102",
       "signer_digest": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}]})");
  ASSERT_NO_FATAL_FAILURE(Done({"store", "create", Store.string(), "--from", "vars.json"}));
  EXPECT_NE(Tool({"store", "show", Store.string()}).Out.find("verdict: boots as is"),
            std::string::npos);

  EXPECT_EQ(Ok({"get", "Lang", "--raw"}), "eng");
  EXPECT_EQ(Ok({"get", "Private", "--guid", PRIVATE_GUID}), "0102\n");
  // certdb holds the private variable's node: its size word, then GUID,
  // sizes, the name without terminator and the digest.
  EXPECT_EQ(Ok({"get", "certdb", "--guid", "certdb"}).size(), 2 * (4 + 28 + 14 + 32) + 1);

  const Json Variables = Exported(Store);
  ASSERT_GE(Variables.size(), 3u);
  EXPECT_EQ(Variables[0]["name"].get<std::string>(), "Lang");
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
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(Row.Name);
    Write("bad.json", "{\"variables\": [" + Row.Entry + "]}");
    const ProgramResult Run = Tool({"store", "create", "made.bin", "--from", "bad.json"});
    EXPECT_EQ(Run.Exit, EXIT_STATUS);
    EXPECT_NE(Run.Err.find(Row.Message), std::string::npos) << Run.Err;
    EXPECT_FALSE(fs::exists(Directory / "made.bin"));
  }
}

TEST_F(StoreTools, AnExportedImageReadsInUefiExtractAndImportsIntoTheSameSecureBootState) {
  ASSERT_NO_FATAL_FAILURE(EnrolEverything());
  const std::string State = Ok({"secure-boot"});
  ASSERT_NE(State.find("SetupMode         0 (user mode)"), std::string::npos) << State;
  const Json Before = Exported(Store);

  ASSERT_EQ(
      Tool({"store", "export", Store.string(), "--image", "vars.fd", "--size", "0x40000"}).Exit, 0);
  const ProgramResult Extract =
      RunCommand("'" UEFIEXTRACT_PROGRAM "' vars.fd all > extract.log 2>&1", Directory.Path());
  ASSERT_EQ(Extract.Exit, 0) << ReadFileText(Directory / "extract.log");

  // The volume, its store and its journal as UEFIExtract reads them.
  fs::path VolumeDir;
  for (const fs::directory_entry &Entry : fs::directory_iterator(Directory / "vars.fd.dump"))
    if (Entry.is_directory())
      VolumeDir = Entry.path();
  std::map<std::string, std::string> Volume = Fields(ReadFileText(VolumeDir / "info.txt"));
  EXPECT_EQ(Volume["Subtype"], "NVRAM");
  EXPECT_TRUE(Volume["Checksum"].ends_with(", valid")) << Volume["Checksum"];
  std::map<std::string, std::map<std::string, std::string>> Entries;
  std::map<std::string, Bytes> Bodies;
  bool JournalSeen = false;
  for (const fs::directory_entry &Part : fs::directory_iterator(VolumeDir)) {
    const std::string Name = Part.path().filename().string();
    if (Name.ends_with("FTW store")) {
      JournalSeen = true;
      EXPECT_TRUE(
          Fields(ReadFileText(Part.path() / "info.txt"))["Header CRC32"].ends_with(", valid"));
    }
    if (!Name.ends_with("VSS2 store"))
      continue;
    for (const fs::directory_entry &Entry : fs::directory_iterator(Part.path())) {
      if (!Entry.is_directory())
        continue;
      std::map<std::string, std::string> Info = Fields(ReadFileText(Entry.path() / "info.txt"));
      if (Info["Type"] != "VSS entry")
        continue;
      const std::string Key = Info["Variable GUID"] + ":" + Info["Text"];
      Bodies[Key] = ReadFileBytes(Entry.path() / "body.bin");
      Entries[Key] = std::move(Info);
    }
  }
  EXPECT_TRUE(JournalSeen);
  for (const Json &Variable : Before) {
    const std::string Key =
        Variable["guid"].get<std::string>() + ":" + Variable["name"].get<std::string>();
    SCOPED_TRACE(Key);
    ASSERT_TRUE(Entries.contains(Key));
    EXPECT_EQ(Entries[Key]["State"], "3Fh");
    char Attributes[16];
    std::snprintf(Attributes, sizeof(Attributes), "%08Xh",
                  Variable["attributes_value"].get<unsigned>());
    EXPECT_TRUE(Entries[Key]["Attributes"].starts_with(Attributes)) << Entries[Key]["Attributes"];
    EXPECT_EQ(Hex(Bodies[Key]), Variable["hex"].get<std::string>());
  }

  // Into a fresh store: the same variables, and the same state at its boot.
  const fs::path Fresh = Directory / "fresh.bin";
  const ProgramResult Import = Tool({"store", "import", "vars.fd", "--into", Fresh.string()});
  ASSERT_EQ(Import.Exit, 0) << Import.Err;
  EXPECT_EQ(Exported(Fresh), Before);
  const ProgramResult Booted = Varctl({"secure-boot"}, Fresh);
  EXPECT_EQ(Booted.Exit, 0) << Booted.Err;
  EXPECT_EQ(Booted.Out, State);
  EXPECT_NE(State.find("X.509 CN=Test KEK"), std::string::npos) << State;
}

TEST_F(StoreTools, DamagedImagesAreRefusedSayingWhatIsWrong) {
  ASSERT_NO_FATAL_FAILURE(EnrolEverything());
  ASSERT_EQ(
      Tool({"store", "export", Store.string(), "--image", "vars.fd", "--size", "0x10000"}).Exit, 0);
  const Bytes Good = ReadFileBytes(Directory / "vars.fd");
  // Where the journal lies in a 64 KiB image: after the store's blocks.
  constexpr size_t JOURNAL = 0x7000;
  struct Case {
    const char *Name;
    std::function<void(Bytes &)> Damage;
    std::string Message;
  };
  const Case Cases[] = {
      {"no volume", [](Bytes &I) { I[40] = 'X'; }, "signature at offset 40 is not _FVH"},
      {"a header byte flipped", [](Bytes &I) { I[60] ^= 0x01; }, "checksum is wrong"},
      {"cut short", [](Bytes &I) { I.resize(0x8000); }, "the file holds 32768"},
      {"store format byte", [](Bytes &I) { I[72 + 20] = 0x00; }, "not that of a ready store"},
      {"journal header damaged", [](Bytes &I) { I[JOURNAL + 20] = 0xFC; },
       "journal's header at 0x7000 is damaged"},
      {"a write in progress",
       [](Bytes &I) {
         I[JOURNAL + 32] = 0xFC; // a set reserved, its records ready
         std::memset(&I[JOURNAL + 32 + 24], 0, 16);
         I[JOURNAL + 32 + 24] = 2; // two records, neither staged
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
  std::copy_n(Other.begin() + FIRST, TWELVE, Image.begin() + FIRST + TWELVE);
  WriteFileBytes(Directory / "all.fd", Image);

  const ProgramResult Whole = Tool({"store", "import", "all.fd", "--into", "all.bin"});
  EXPECT_EQ(Whole.Exit, EXIT_STATUS);
  EXPECT_NE(Whole.Err.find("variables do not fit this store (--skip-too-large leaves them out)"),
            std::string::npos)
      << Whole.Err;
  EXPECT_NE(Whole.Err.find("6C1B7C4E-1D52-4B53-9A41-220E7D33815C:Big39: its record"),
            std::string::npos)
      << Whole.Err;
  EXPECT_FALSE(fs::exists(Directory / "all.bin"));

  const ProgramResult Skipping =
      Tool({"store", "import", "all.fd", "--into", "all.bin", "--skip-too-large"});
  ASSERT_EQ(Skipping.Exit, 0) << Skipping.Err;
  EXPECT_NE(Skipping.Err.find("varctl: skipped: "), std::string::npos);
  const Json Kept = Exported(Directory / "all.bin");
  EXPECT_GT(Kept.size(), 12u);
  EXPECT_LT(Kept.size(), 24u);
  const ProgramResult Booted =
      Varctl({"get", "Big10", "--guid", PRIVATE_GUID}, Directory / "all.bin");
  EXPECT_EQ(Booted.Exit, 0) << Booted.Err;
  EXPECT_EQ(Booted.Out, std::string(1600, 'a') + "\n");
}

// A byte of the store file at Offset.
void Poke(const fs::path &File, size_t Offset, std::initializer_list<uint8_t> Values) {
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
  size_t Timeout = 0;
  const Json Clean = ToolJson({"store", "show", Store.string()});
  for (const Json &Record : Clean["nv_region"]["records"])
    if (Record["name"] == "Timeout")
      Timeout = Record["offset"].get<size_t>();
  ASSERT_NE(Timeout, 0u);

  struct Case {
    const char *Name;
    std::function<void()> Damage;
    std::string Verdict;
    std::string Says;
    bool LangSurvives;
  };
  const Case Cases[] = {
      {"the top bit of Timeout's NameSize", [&] { Poke(Store, Timeout + 39, {0x80}); },
       "repaired at the next boot", "salvaged: the record at store offset", true},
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
         Poke(Store, 100, {0x00});
       },
       "formatted at the next boot", "every variable is lost", false},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(Row.Name);
    WriteFileBytes(Store, Created);
    Row.Damage();
    const Json Shown = ToolJson({"store", "show", Store.string()});
    EXPECT_EQ(Shown["verdict"].get<std::string>(), Row.Verdict);
    const std::string Text = Tool({"store", "show", Store.string()}).Out;
    EXPECT_NE(Text.find(Row.Says), std::string::npos) << Text;
    const ProgramResult Lang = Varctl({"get", "Lang", "--raw"});
    EXPECT_EQ(Lang.Exit == 0 && Lang.Out == "eng", Row.LangSurvives) << Lang.Out << Lang.Err;
  }
}

TEST_F(StoreTools, ShowReadsTheJournalAndPredictsItsRestart) {
  Write("old.json",
        R"({"variables": [{"name": "Lang", "attributes": "NV,BS,RT", "text": "eng"}]})");
  Write("new.json",
        R"({"variables": [{"name": "Lang", "attributes": "NV,BS,RT", "text": "fra"}]})");
  ASSERT_NO_FATAL_FAILURE(Done({"store", "create", "new.bin", "--from", "new.json"}));
  const Bytes NewImage = ReadFileBytes(Directory / "new.bin");
  constexpr size_t JOURNAL = 0x4000, SPARE = 0x8000;

  struct Case {
    const char *Name;
    std::function<void(Bytes &)> Journal;
    std::string Restart;
    std::string Lang; // what the boot reads
  };
  // A rewrite of the NV region: one record, spare-relative offset -0x8000.
  auto OneRecordSet = [](Bytes &S, uint8_t HeaderState, uint8_t RecordState) {
    S[JOURNAL + 32] = HeaderState;
    std::memset(&S[JOURNAL + 32 + 24], 0, 16);
    S[JOURNAL + 32 + 24] = 1;
    std::memset(&S[JOURNAL + 72], 0, 40);
    S[JOURNAL + 72] = RecordState;
    std::memset(&S[JOURNAL + 72 + 1], 0xFF, 7);
    S[JOURNAL + 72 + 25] = 0x40; // Length 0x4000
    const int64_t Relative = -0x8000;
    std::memcpy(&S[JOURNAL + 72 + 32], &Relative, 8);
  };
  const Case Cases[] = {
      {"an open set whose spare image is staged",
       [&](Bytes &S) {
         OneRecordSet(S, 0xFC, 0xFD);
         std::copy_n(NewImage.begin(), 0x4000, S.begin() + SPARE);
       },
       "copied from the spare area over store offset 0x0", "fra"},
      {"an open set never staged", [&](Bytes &S) { OneRecordSet(S, 0xFC, 0xFF); },
       "never got its spare image: it is given up", "eng"},
      {"a journal cut in the middle of its own compaction",
       [&](Bytes &S) {
         std::copy_n(S.begin() + JOURNAL, 0x4000, S.begin() + SPARE);
         S[JOURNAL + 20] = 0xFF;
       },
       "the working area's rewrite was cut short", "eng"},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(Row.Name);
    ASSERT_NO_FATAL_FAILURE(Done({"store", "create", Store.string(), "--from", "old.json"}));
    Bytes Image = ReadFileBytes(Store);
    Row.Journal(Image);
    WriteFileBytes(Store, Image);
    const std::string Text = Tool({"store", "show", Store.string()}).Out;
    EXPECT_NE(Text.find(Row.Restart), std::string::npos) << Text;
    EXPECT_EQ(Ok({"get", "Lang", "--raw"}), Row.Lang);
    // After the boot the journal is at rest.
    EXPECT_NE(Tool({"store", "show", Store.string()}).Out.find("a restart would: nothing"),
              std::string::npos);
  }
}

TEST_F(StoreTools, ShowListsARecordLeftInTransitionByAPowerCut) {
  Ok({"set", "Lang", "--attrs", "NV,BS,RT", "--string", "eng"});
  // The old record marked 0x3E, the new header, its state: then the cut.
  const ProgramResult Cut =
      Varctl({"set", "Lang", "--attrs", "NV,BS,RT", "--string", "fra", "--cut-after-writes", "1"});
  ASSERT_EQ(Cut.Exit, EXIT_POWER_CUT);
  const Json Shown = ToolJson({"store", "show", Store.string()});
  bool InTransition = false;
  for (const Json &Record : Shown["nv_region"]["records"])
    if (Record["name"] == "Lang" && Record["state_name"] == "in transition")
      InTransition = Record["is_the_variable"].get<bool>();
  EXPECT_TRUE(InTransition) << Shown.dump(2);
  EXPECT_EQ(Ok({"get", "Lang", "--raw"}), "eng");
}

} // namespace
