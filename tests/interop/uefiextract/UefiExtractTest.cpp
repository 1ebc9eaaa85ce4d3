// UEFIExtract, an independent reader of firmware volumes, dumps the volume the
// assembler writes; its view must match ours file by file: names, types,
// state, checksums, sections and the decoded dependency expressions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "PartitionVolume.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ScratchDirectory.h"

namespace fs = std::filesystem;

namespace {

// "Key: value" lines of an info.txt. A repeated key (the header's "Type"
// after the tree item's "Type") is kept as "Type#2".
std::map<std::string, std::string> Fields(const std::string &Text) {
  // Splits at the first ": ", so a value may hold more of them. emplace never overwrites: "Type:
  // File" followed by "Type: 03h" gives Type = File and Type#2 = 03h, and a third "Type" would be
  // dropped. Lines without ": " are left out.
  std::map<std::string, std::string> Result;
  std::istringstream Stream(Text);
  for (std::string Line; std::getline(Stream, Line);)
    if (size_t Colon = Line.find(": "); Colon != std::string::npos)
      if (std::string Key = Line.substr(0, Colon);
          !Result.emplace(Key, Line.substr(Colon + 2)).second)
        Result.emplace(Key + "#2", Line.substr(Colon + 2));
  return Result;
}

// The numbered children of a dump folder, in tree order.
std::vector<fs::path> Children(const fs::path &Folder) {
  // Directory iteration has no fixed order, and sorting names as text would put 10 before 2. The
  // number at the start of each folder name is therefore the sort key; stoi throws if a folder has
  // none. Plain files such as info.txt are passed over.
  std::vector<std::pair<int, fs::path>> Found;
  for (const fs::directory_entry &Entry : fs::directory_iterator(Folder))
    if (Entry.is_directory())
      Found.emplace_back(std::stoi(Entry.path().filename().string()), Entry.path());
  std::sort(Found.begin(), Found.end());
  std::vector<fs::path> Result;
  for (auto &[Index, Path] : Found)
    Result.push_back(Path);
  return Result;
}

// Builds the volume anew for each test and has UEFIExtract dump it into the scratch directory. The
// test then reads only the dump and the log.
class UefiExtract : public testing::Test {
protected:
  void SetUp() override {
    std::vector<uint8_t> Volume = PartitionAssembler::BuildPartitionVolume();
    WriteFileBytes(Dir / "partition.fv", Volume);
    std::string Command = "cd '" + Dir.Path().string() +
                          "' && '" UEFIEXTRACT_PROGRAM "' partition.fv all > extract.log 2>&1";
    // A fatal failure in SetUp keeps the test body from running, so a failed extraction shows the
    // tool's log and not a string of missing files.
    ASSERT_EQ(std::system(Command.c_str()), 0) << ReadFileText(Dir / "extract.log");
    Log = ReadFileText(Dir / "extract.log");
  }
  ScratchDirectory Dir{"uefiextract"};
  std::string Log;
};

TEST_F(UefiExtract, ReadsTheFilesSectionsAndExpressionsTheAssemblerWrote) {
  // Its only complaint is the missing x86 reset-vector file, which an Arm
  // partition's volume does not have. No checksum, alignment or image errors.
  std::istringstream Messages(Log);
  // Every line of the log has to be the expected complaint, so a new message of any kind fails. An
  // empty log passes.
  for (std::string Line; std::getline(Messages, Line);)
    EXPECT_NE(Line.find("Volume Top File"), std::string::npos) << "UEFIExtract: " << Line;

  std::vector<fs::path> Top = Children(Dir / "partition.fv.dump");
  ASSERT_EQ(Top.size(), 1u);
  // Looking up a key with [] yields an empty string when the field is absent, so a missing field
  // fails its comparison and does not throw.
  std::map<std::string, std::string> Volume = Fields(ReadFileText(Top[0] / "info.txt"));
  EXPECT_EQ(Volume["Subtype"], "FFSv2");
  EXPECT_EQ(Volume["Signature"], "_FVH");
  EXPECT_EQ(Volume["Revision"], "2");
  EXPECT_EQ(Volume["Erase polarity"], "1");
  EXPECT_TRUE(Volume["Checksum"].ends_with(", valid")) << Volume["Checksum"];
  EXPECT_EQ(Volume["Volume GUID"], PartitionAssembler::PARTITION_VOLUME_NAME);

  struct Expected {
    std::string Type;
    std::vector<std::string> Sections; // without the RAW sections that align images
    std::string Expression;            // as UEFIExtract prints it
  };
  // The map gives the expectation for each name but not the order of the files, which is compared
  // through Seen at the end. An empty Expression stands for a file without an MM dependency
  // section, and for that one it is never compared.
  const std::map<std::string, Expected> Want = {
      {"Halvard", {"03h", {"PE32 image", "UI"}, ""}},
      {"Quillon", {"0Eh", {"MM dependency", "PE32 image", "UI"}, "TRUE\nEND"}},
      {"Ostrel",
       {"0Eh",
        {"MM dependency", "PE32 image", "UI"},
        "PUSH 3868FC3B-7E45-43A7-906C-4BA47DE1754D\nEND"}},
      {"Ferrow",
       {"0Eh",
        {"MM dependency", "PE32 image", "UI"},
        "PUSH D326D041-BD31-4C01-B5A8-628BE87F0653\nEND"}},
      {"Pellin", {"0Eh", {"MM dependency", "PE32 image", "UI"}, "TRUE\nEND"}},
  };

  std::vector<std::string> Seen;
  for (const fs::path &Entry : Children(Top[0])) {
    std::map<std::string, std::string> File = Fields(ReadFileText(Entry / "info.txt"));
    // "Type" is the kind of tree item here and the file type of the header is under "Type#2".
    // Padding files carry no name and exist only for placement, so they are not compared.
    if (File["Type"] != "File" || File["Subtype"] == "Pad")
      continue;
    const std::string Name = File["Text"];
    SCOPED_TRACE(Name);
    Seen.push_back(Name);
    auto Table = std::find_if(PartitionAssembler::PARTITION_FILES.begin(),
                              PartitionAssembler::PARTITION_FILES.end(),
                              [&](const auto &Each) { return Each.Name == Name; });
    // Both checks must be fatal: the lines below dereference Table, and at() throws for a name
    // that Want does not have.
    ASSERT_NE(Table, PartitionAssembler::PARTITION_FILES.end());
    ASSERT_TRUE(Want.contains(Name));
    const Expected &Expect = Want.at(Name);
    EXPECT_EQ(File["File GUID"], Table->FileGuid);
    EXPECT_EQ(File["Type#2"], Expect.Type);
    // With an erase polarity of 1 the state bits are stored inverted, so a finished file with its
    // three lowest bits set reads F8h. AAh is the fixed value of FFSv2 for a file that has no
    // checksum over its data.
    EXPECT_EQ(File["State"], "F8h");
    EXPECT_TRUE(File["Header checksum"].ends_with(", valid")) << File["Header checksum"];
    EXPECT_EQ(File["Data checksum"], "AAh, valid");

    std::vector<std::string> Sections;
    for (const fs::path &Child : Children(Entry)) {
      std::string Info = ReadFileText(Child / "info.txt");
      std::map<std::string, std::string> Section = Fields(Info);
      if (Section["Subtype"] == "Raw")
        continue;
      Sections.push_back(Section["Subtype"]);
      if (Section["Subtype"] == "PE32 image") {
        // The image's own base, past the 4-byte section header, is a page.
        uint64_t Base = std::stoull(Section["Base"], nullptr, 16);
        EXPECT_EQ((Base + 4) % 0x1000, 0u) << Section["Base"];
        EXPECT_EQ(Section["DOS signature"], "5A4Dh");
        EXPECT_EQ(Section["PE signature"], "00004550h");
        EXPECT_EQ(Section["Machine type"], "ARM Thumb");
      }
      if (Section["Subtype"] == "MM dependency") {
        // The expression spans several lines without a colon, so Fields cannot hold it and the raw
        // text is searched. 19 is the length of the label with its newline, and the newlines at
        // the end are trimmed before comparing.
        size_t At = Info.find("Parsed expression:\n");
        ASSERT_NE(At, std::string::npos) << Info;
        std::string Expression = Info.substr(At + 19);
        while (!Expression.empty() && Expression.back() == '\n')
          Expression.pop_back();
        EXPECT_EQ(Expression, Expect.Expression);
      }
      if (Section["Subtype"] == "UI") {
        // The name is stored as UTF-16 with a terminator: "Ostrel" takes 2 * (6 + 1) = 14 bytes.
        // Only the length is checked here.
        EXPECT_EQ(ReadFileText(Child / "body.bin").size(), 2 * (Name.size() + 1));
      }
    }
    EXPECT_EQ(Sections, Expect.Sections);
  }
  // The loop checks just the files it meets. This comparison catches a file that is missing,
  // repeated or out of order.
  EXPECT_EQ(Seen, (std::vector<std::string>{"Halvard", "Quillon", "Ostrel", "Ferrow", "Pellin"}));
}

} // namespace
