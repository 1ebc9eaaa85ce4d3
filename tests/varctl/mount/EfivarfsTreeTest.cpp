// The files of the mount over the variable service of the real partition
// program, booted on a fresh store for each test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "SecureBootVariables.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "tests/support/BootedPlatform.h"
#include "tests/support/ScratchDirectory.h"
#include "varctl/mount/BootSource.h"
#include "varctl/mount/EfivarfsTree.h"

namespace VarctlMount {
namespace {

// The last eight bytes are printed in order, the first two as the fourth group and the other six
// as the fifth. VENDOR_TEXT must be changed together with this value.
constexpr EFI_GUID VENDOR = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr const char *VENDOR_TEXT = "11111111-2222-3333-4444-555555555555";
constexpr uint32_t NV_BS_RT =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The attributes word, then Data: what a tool writes.
std::vector<uint8_t> Content(uint32_t Attributes, const std::string &Data) {
  // The word is written low byte first whatever the host's byte order, so attributes of 7 become
  // 07 00 00 00.
  std::vector<uint8_t> Bytes = {
      static_cast<uint8_t>(Attributes), static_cast<uint8_t>(Attributes >> 8),
      static_cast<uint8_t>(Attributes >> 16), static_cast<uint8_t>(Attributes >> 24)};
  Bytes.insert(Bytes.end(), Data.begin(), Data.end());
  return Bytes;
}

// Each member is built from the one before it, so the order of declaration matters: the directory
// holds the store, the platform boots on it, the source talks to that platform and the tree works
// through the source. Destruction runs in reverse. Tests act through Tree and check the result
// through Source, which reaches the service without the tree.
class EfivarfsTreeTest : public ::testing::Test {
protected:
  ScratchDirectory Scratch{"efivarfs-tree"};
  BootedPlatform Booted{PARTITION_PROGRAM, PARTITION_VOLUME, Scratch / "store"};
  BootSource Source{*Booted.Host};
  EfivarfsTree Tree{Source, 0, 0};

  // Creates FileName and writes Bytes to it, as `open(O_CREAT)` and one
  // write(2) do.
  int CreateAndWrite(const std::string &FileName, const std::vector<uint8_t> &Bytes) {
    FileStat Made;
    // A failed Create is returned at once, so a test that expects an errno from the write must use
    // a name that can be created.
    if (const int Error = Tree.Create(FileName, 0644, &Made); Error != 0)
      return Error;
    return Tree.Write(Made.Inode, Bytes);
  }
  VariableSource::Read Variable(const std::u16string &Name, const EFI_GUID &Guid = VENDOR) {
    return Source.Get({Name, Guid});
  }
  std::string File(const std::string &Name) const { return Name + "-" + VENDOR_TEXT; }
};

TEST(EfivarfsNames, AFileIsNamedByTheVariableAndItsGuidInLowerCase) {
  EXPECT_EQ(FileNameOf({u"Boot0001", EFI_GLOBAL_VARIABLE}),
            "Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c");
  EXPECT_EQ(FileNameOf({u"\u00e9t\u00e9", VENDOR}),
            std::string("\xc3\xa9t\xc3\xa9-") + VENDOR_TEXT);
  // A GUID is read in either case but written in lower case, so the name that comes back below
  // differs from the one given here.
  const std::optional<VariableKey> Key =
      KeyOfFileName("Boot0001-8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  ASSERT_TRUE(Key);
  EXPECT_EQ(Key->Name, u"Boot0001");
  EXPECT_EQ(FileNameOf(*Key), "Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c");
}

TEST(EfivarfsNames, NamesThatAreNoVariableAreRefused) {
  const std::string Guid = VENDOR_TEXT;
  // In turn: an empty variable name, no name at all, no dash before the GUID, a GUID one digit
  // short, an underscore for the dash, a digit that is not hex, a wrong separator inside the GUID,
  // and a name that is not valid UTF-8.
  for (const std::string &Name :
       {"-" + Guid, Guid, "Foo" + Guid, "Foo-" + Guid.substr(1), "Foo_" + Guid,
        std::string("Foo-11111111-2222-3333-4444-55555555555g"),
        std::string("Foo-11111111+2222-3333-4444-555555555555"), std::string("\xff-") + Guid}) {
    SCOPED_TRACE(Name);
    EXPECT_FALSE(KeyOfFileName(Name));
  }
  // A variable name may hold units that a file name cannot. A slash would split the path, and the
  // lone surrogate below has no UTF-8 form, so no file name is returned.
  EXPECT_FALSE(FileNameOf({u"a/b", VENDOR}));
  EXPECT_FALSE(FileNameOf({u"\xd800", VENDOR}));
  // 250 characters, a dash and the 36 characters of the GUID make 287 bytes, more than the 255 a
  // Linux file name may have.
  EXPECT_FALSE(FileNameOf({std::u16string(250, u'x'), VENDOR}));
}

TEST(EfivarfsNames, OnlyTheVariablesEfivarfsChecksStartRemovable) {
  // The name and the GUID both count: Boot0001 is removable under the global GUID but not under
  // VENDOR. TimeoutX shows that Timeout must match as a whole and not as a prefix.
  const struct {
    VariableKey Key;
    bool Removable;
  } Cases[] = {
      {{u"Boot0001", EFI_GLOBAL_VARIABLE}, true},
      {{u"BootOrder", EFI_GLOBAL_VARIABLE}, true},
      {{u"Timeout", EFI_GLOBAL_VARIABLE}, true},
      {{u"Driver0000", EFI_GLOBAL_VARIABLE}, true},
      {{u"PK", EFI_GLOBAL_VARIABLE}, false},
      {{u"Boot0001", VENDOR}, false},
      {{u"TimeoutX", EFI_GLOBAL_VARIABLE}, false},
      {{u"db", EFI_IMAGE_SECURITY_DATABASE_GUID}, false},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(*FileNameOf(Case.Key));
    EXPECT_EQ(RemovableByDefault(Case.Key), Case.Removable);
  }
}

TEST_F(EfivarfsTreeTest, ACreatedNameIsAnEmptyFileUntilItsFirstWriteMakesTheVariable) {
  FileStat Made;
  ASSERT_EQ(Tree.Create(File("Fresh"), 0600, &Made), 0);
  EXPECT_EQ(Made.Size, 0u);
  EXPECT_EQ(Made.Mode, S_IFREG | 0600u);
  // The new file exists in the tree alone; the service hears of the variable at the first write.
  EXPECT_EQ(Variable(u"Fresh").Status, EFI_NOT_FOUND);
  // Starts with one byte in it, so the check below proves that Read empties the vector and does
  // not just leave it alone.
  std::vector<uint8_t> Read = {1};
  EXPECT_EQ(Tree.Read(Made.Inode, &Read), 0);
  EXPECT_TRUE(Read.empty());
  std::vector<DirectoryEntry> Entries;
  ASSERT_EQ(Tree.List(&Entries), 0);
  bool Listed = false;
  for (const DirectoryEntry &Entry : Entries)
    Listed = Listed || (Entry.Name == File("Fresh") && Entry.Stat.Size == 0);
  EXPECT_TRUE(Listed);
  // The name is taken as soon as the file is created, even though no variable stands behind it
  // yet.
  EXPECT_EQ(Tree.Create(File("Fresh"), 0600, &Made), EEXIST);

  const std::vector<uint8_t> Written = Content(NV_BS_RT, "hello");
  ASSERT_EQ(Tree.Write(Made.Inode, Written), 0);
  const VariableSource::Read Stored = Variable(u"Fresh");
  ASSERT_EQ(Stored.Status, EFI_SUCCESS);
  EXPECT_EQ(Stored.Attributes, NV_BS_RT);
  EXPECT_EQ(std::string(Stored.Data.begin(), Stored.Data.end()), "hello");
  FileStat Now;
  ASSERT_EQ(Tree.Stat(Made.Inode, &Now), 0);
  // The size counts the attributes word as well: 4 bytes and the 5 of "hello" make 9.
  EXPECT_EQ(Now.Size, Written.size());
  ASSERT_EQ(Tree.Read(Made.Inode, &Read), 0);
  EXPECT_EQ(Read, Written);
}

TEST_F(EfivarfsTreeTest, AWriteWithTheAppendBitAppends) {
  ASSERT_EQ(CreateAndWrite(File("Log"), Content(NV_BS_RT, "one")), 0);
  FileStat Found;
  ASSERT_EQ(Tree.Lookup(File("Log"), &Found), 0);
  // This write succeeds on a file that still carries the immutable flag. The flag is checked when
  // a file is opened for writing, not in Write, so a caller must go through Open first.
  ASSERT_EQ(Tree.Write(Found.Inode, Content(NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, "two")), 0);
  const VariableSource::Read Stored = Variable(u"Log");
  EXPECT_EQ(std::string(Stored.Data.begin(), Stored.Data.end()), "onetwo");
  // The append bit tells the service how to write and is not stored with the variable.
  EXPECT_EQ(Stored.Attributes, NV_BS_RT);
}

TEST_F(EfivarfsTreeTest, AWriteTheServiceRefusesGivesItsErrnoAndChangesNothing) {
  ASSERT_EQ(CreateAndWrite(File("Kept"), Content(NV_BS_RT, "kept")), 0);
  FileStat Kept;
  ASSERT_EQ(Tree.Lookup(File("Kept"), &Kept), 0);
  // The first case is too short to hold the attributes word. The last one fails with EACCES and
  // not EINVAL, as the service reports a security violation for it.
  const struct {
    const char *Why;
    std::vector<uint8_t> Bytes;
    int Errno;
  } Cases[] = {
      {"shorter than the attributes word", {0x07, 0x00, 0x00}, EINVAL},
      {"other attributes than the stored ones", Content(EFI_VARIABLE_BOOTSERVICE_ACCESS, "x"),
       EINVAL},
      {"non-volatile alone", Content(EFI_VARIABLE_NON_VOLATILE, "x"), EINVAL},
      {"a time-based write without its descriptor",
       Content(NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "x"), EACCES},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Why);
    EXPECT_EQ(Tree.Write(Kept.Inode, Case.Bytes), Case.Errno);
    // Read again after every case, so a refused write that still changed the variable is caught at
    // the case that did it.
    const VariableSource::Read Stored = Variable(u"Kept");
    EXPECT_EQ(std::string(Stored.Data.begin(), Stored.Data.end()), "kept");
  }
}

// The service answers that delete with EFI_NOT_FOUND, which the errno table for writes turns into
// EIO where a read would give ENOENT.
TEST_F(EfivarfsTreeTest, AnEmptyFirstWriteIsEioAsInEfivarfs) {
  // Attributes and no data: a delete of a variable that is not there.
  EXPECT_EQ(CreateAndWrite(File("Empty"), Content(NV_BS_RT, "")), EIO);
  EXPECT_EQ(Variable(u"Empty").Status, EFI_NOT_FOUND);
}

TEST_F(EfivarfsTreeTest, MoreDataThanOneRequestCarriesIsRefusedWithEfbig) {
  // The name's size is passed in bytes with its terminator: three characters and a zero, two bytes
  // each, make 8. The limit covers the data alone; Content puts the four attribute bytes on top.
  const std::optional<size_t> Limit = Source.DataLimit(sizeof(u"Big"));
  ASSERT_TRUE(Limit);
  EXPECT_EQ(CreateAndWrite(File("Big"), Content(NV_BS_RT, std::string(*Limit + 1, 'x'))), EFBIG);
  EXPECT_EQ(Variable(u"Big").Status, EFI_NOT_FOUND);
  // One byte less goes to the service, which judges it by its own limits.
  FileStat Found;
  // The refused write leaves the created file in place, so it can be looked up and written again.
  ASSERT_EQ(Tree.Lookup(File("Big"), &Found), 0);
  EXPECT_NE(Tree.Write(Found.Inode, Content(NV_BS_RT, std::string(*Limit, 'x'))), EFBIG);
}

TEST_F(EfivarfsTreeTest, AFileIsImmutableUntilTheFlagIsClearedThenUnlinkDeletes) {
  ASSERT_EQ(CreateAndWrite(File("Guarded"), Content(NV_BS_RT, "v")), 0);
  FileStat Found;
  ASSERT_EQ(Tree.Lookup(File("Guarded"), &Found), 0);
  // Starts as the opposite of the expected value, so a GetFlags that succeeds without storing
  // anything fails the check. The boot entry test does the same with the flag set.
  uint32_t Flags = 0;
  ASSERT_EQ(Tree.GetFlags(Found.Inode, &Flags), 0);
  EXPECT_EQ(Flags, IMMUTABLE_FLAG);
  EXPECT_EQ(Tree.Open(Found.Inode, true), EPERM);
  EXPECT_EQ(Tree.Open(Found.Inode, false), 0);
  EXPECT_EQ(Tree.Unlink(File("Guarded")), EPERM);
  // A request with a flag other than the immutable one is refused, even though the immutable flag
  // is in it too.
  EXPECT_EQ(Tree.SetFlags(Found.Inode, IMMUTABLE_FLAG | 0x20), EOPNOTSUPP);
  ASSERT_EQ(Tree.SetFlags(Found.Inode, 0), 0);
  EXPECT_EQ(Tree.Open(Found.Inode, true), 0);
  // Unlink works only once the flag is cleared, and it deletes the variable in the service along
  // with the file.
  ASSERT_EQ(Tree.Unlink(File("Guarded")), 0);
  EXPECT_EQ(Variable(u"Guarded").Status, EFI_NOT_FOUND);
  EXPECT_EQ(Tree.Lookup(File("Guarded"), &Found), ENOENT);
}

TEST_F(EfivarfsTreeTest, ABootEntryStartsMutable) {
  const std::string Boot = "Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c";
  FileStat Made;
  // The removable names start without the flag, so this file can be opened for writing with no
  // SetFlags call first.
  ASSERT_EQ(Tree.Create(Boot, 0644, &Made), 0);
  uint32_t Flags = IMMUTABLE_FLAG;
  ASSERT_EQ(Tree.GetFlags(Made.Inode, &Flags), 0);
  EXPECT_EQ(Flags, 0u);
  EXPECT_EQ(Tree.Open(Made.Inode, true), 0);
}

TEST_F(EfivarfsTreeTest, AnUnlinkTheServiceRefusesIsEinvalAndTheFileStays) {
  // The certificate database of the authenticated variables is the service's own.
  const std::string CertDb = "certdb-d9bee56e-75dc-49d9-b4d7-b534210f637a";
  FileStat Found;
  ASSERT_EQ(Tree.Lookup(CertDb, &Found), 0);
  // With the flag still set, Unlink would stop at EPERM and never ask the service, whose refusal
  // is what this test is about.
  ASSERT_EQ(Tree.SetFlags(Found.Inode, 0), 0);
  EXPECT_EQ(Tree.Unlink(CertDb), EINVAL);
  // A failed unlink must not drop the file from the tree while the service keeps the variable.
  EXPECT_EQ(Tree.Lookup(CertDb, &Found), 0);
  EXPECT_EQ(Variable(u"certdb", CERT_DB_GUID).Status, EFI_SUCCESS);
}

TEST_F(EfivarfsTreeTest, TheListingIsTheServicesWithTheirSizes) {
  ASSERT_EQ(CreateAndWrite(File("Listed"), Content(NV_BS_RT, "12345")), 0);
  std::vector<DirectoryEntry> Entries;
  ASSERT_EQ(Tree.List(&Entries), 0);
  const VariableSource::Listing Listing = Source.List();
  // The counts agree because the only file created here has been written; one still waiting for
  // its first write would be listed by the tree but not by the service.
  EXPECT_EQ(Entries.size(), Listing.Keys.size());
  bool Found = false;
  for (const DirectoryEntry &Entry : Entries) {
    EXPECT_EQ(Entry.Stat.Mode, S_IFREG | 0644u) << Entry.Name;
    // 4 bytes of attributes and 5 of data make 9.
    Found = Found || (Entry.Name == File("Listed") && Entry.Stat.Size == 9);
  }
  EXPECT_TRUE(Found);
  FileSystemSpace Space;
  ASSERT_EQ(Tree.Space(&Space), 0);
  // The exact numbers depend on the store, so only their relation is checked: some space in total,
  // and no more free than that.
  EXPECT_GT(Space.Blocks, 0u);
  EXPECT_LE(Space.FreeBlocks, Space.Blocks);
}

} // namespace
} // namespace VarctlMount
