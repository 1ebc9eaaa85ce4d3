// The NV store over many boots through varctl: a store that fills up is
// compacted as writes need it, keeping every live variable, and the reclaim
// for the OS runs at most once a boot, when the room left is low.

#include <map>

#include "HexText.h"
#include "tests/integration/varctl/VarctlFixture.h"
#include "tests/variable/VariableStoreImage.h"

namespace {

// Count bytes of Byte, in hex.
std::string Hex(size_t Count, int Byte) {
  return HostText::HexBytes(Bytes(Count, static_cast<uint8_t>(Byte)));
}

// The records of the store file's NV store.
std::vector<StoredRecord> StoreFileRecords(const std::filesystem::path &File) {
  const Bytes Store = ReadFileBytes(File);
  return ReadStore(Store.data() + NvHeaderLength, NvStoreSize, true);
}

// Ten variables of 600 bytes, each then written three times more, one
// deleted: four times what the store holds goes through it, so every write
// that does not fit compacts it. Afterwards, in a new boot, every live
// variable holds its last value and the room counts only them.
TEST_F(VarctlTest, AStoreThatFillsUpIsCompactedAndKeepsEveryLiveVariable) {
  std::string Lines;
  std::map<std::string, std::string> Last;
  for (int Round = 0; Round < 4; Round++) {
    for (int Index = 0; Index < 10; Index++) {
      const std::string Name = "V" + std::to_string(Index);
      const std::string Data = Hex(600, Round * 16 + Index);
      Lines += "set " + Name + " --attrs NV,BS,RT --hex " + Data + "\n";
      Last[Name] = Data;
    }
  }
  Lines += "delete V9\n";
  Last.erase("V9");
  // 40 records of 668 bytes: only compactions can have made room for them.
  const ProgramResult Filled = Session(Lines);
  ASSERT_EQ(Filled.Exit, 0) << Filled.Err;
  std::map<std::u16string, int> LiveRecords;
  for (const StoredRecord &Record : StoreFileRecords(Store)) {
    LiveRecords[Record.Name] += Record.State == 0x3F;
  }
  for (int Index = 0; Index < 9; Index++) {
    const std::string Name = "V" + std::to_string(Index);
    EXPECT_EQ(LiveRecords[std::u16string(Name.begin(), Name.end())], 1) << Name;
  }

  std::string Reads;
  std::string Expected;
  for (const auto &[Name, Data] : Last) {
    Reads += "get " + Name + "\n";
    Expected += Data + "\n";
  }
  const ProgramResult Read = Session(Reads + "get V9\n");
  EXPECT_EQ(Read.Exit, EXIT_STATUS);
  EXPECT_EQ(Read.Out, Expected);
  EXPECT_EQ(Read.Err, "varctl: line 10: get V9: EFI_NOT_FOUND\n");
  const size_t Live = 9 * AlignedRecordSize({.Name = u"V0", .Data = Bytes(600)}, true) +
                      StoredSize(FirstStartNvRecords());
  EXPECT_EQ(Ok({"query", "--attrs", "NV,BS,RT"}),
            "maximum storage: 16284\nremaining storage: " + std::to_string(16284 - Live) +
                "\nmaximum variable size: 8132\n");
}

// Ready-to-boot compacts the store when less than a largest variable of
// either kind (0x2800 bytes) still fits, once a boot.
TEST_F(VarctlTest, TheReclaimForTheOsRunsOnceABootWhenTheRoomIsLow) {
  // The secure-boot variables, one live variable of 3000 bytes and two dead
  // ones: 9,456 bytes used.
  const ProgramResult Filled = Session("set Large --attrs NV,BS,RT --hex " + Hex(3000, 1) + "\n" +
                                       "set Large --attrs NV,BS,RT --hex " + Hex(3000, 2) + "\n" +
                                       "set Large --attrs NV,BS,RT --hex " + Hex(3000, 3) + "\n");
  ASSERT_EQ(Filled.Exit, 0) << Filled.Err;
  ASSERT_EQ(StoreFileRecords(Store).size(), FirstStartNvRecords().size() + 3);
  const std::filesystem::path Twice = Directory / "twice.bin";
  std::filesystem::copy_file(Store, Twice);

  const ProgramResult Once = Session("event ready-to-boot\n", {"--rpmb-stats"});
  EXPECT_EQ(Once.Exit, 0) << Once.Err;
  const long Compaction = RpmbWrites(Once);
  EXPECT_GT(Compaction, 0);
  // The boot's end of DXE also wrote the error flag, before the compaction.
  EXPECT_EQ(StateList(StoreFileRecords(Store)),
            StatesAfterFirstStart({"Large:3F", "VarErrorFlag:3F"}));

  const ProgramResult Again =
      Session("event ready-to-boot\nevent ready-to-boot\n", {"--rpmb-stats"}, Twice);
  EXPECT_EQ(Again.Exit, 0) << Again.Err;
  EXPECT_EQ(RpmbWrites(Again), Compaction) << "the second ready-to-boot of a boot does nothing";

  // With 3,408 bytes used (the error flag is there now) there is room: no reclaim.
  const ProgramResult Roomy = Session("event ready-to-boot\n", {"--rpmb-stats"});
  EXPECT_EQ(RpmbWrites(Roomy), 0);
  EXPECT_EQ(Ok({"get", "Large"}), Hex(3000, 3) + "\n");
}

} // namespace
