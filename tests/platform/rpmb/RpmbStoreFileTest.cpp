// The store file: created blank, locked against a second platform, refused
// when its size is wrong.
#include "tests/platform/rpmb/RpmbServiceFixture.h"

#include <optional>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/rpmb/RpmbStoreFile.h"

using Host::Error;
using Platform::RpmbService;
using Platform::RpmbStoreFile;

namespace {

// The message of the Host::Error that opening Path throws, or "" when
// it opens.
std::string OpenError(const std::filesystem::path &Path) {
  try {
    RpmbStoreFile Store(Path);
  } catch (const Host::Error &Error) {
    return Error.what();
  }
  return "";
}

TEST_F(RpmbServiceTest, MissingStoreIsCreatedBlankAndNothingElseIsLeft) {
  { RpmbStoreFile Store(StorePath); }
  EXPECT_EQ(ReadFileBytes(StorePath), Bytes(RPMB_STORE_SIZE, 0xFF));
  // A temporary file left over from the creation would make this 2.
  size_t Entries = 0;
  for ([[maybe_unused]] const auto &Entry : std::filesystem::directory_iterator(Directory.Path())) {
    Entries++;
  }
  EXPECT_EQ(Entries, 1u);
}

TEST_F(RpmbServiceTest, SecondPlatformOnTheSameStoreIsTurnedAway) {
  // Held in an optional so that the test can end this service and start another in its place.
  std::optional<RpmbService> First(Settings());

  // The lock must also hold against a second open within one process, which a process-owned fcntl
  // record lock would not do.
  const std::string Message = OpenError(StorePath);
  EXPECT_NE(Message.find(StorePath.string()), std::string::npos) << Message;
  EXPECT_NE(Message.find("in use by another platform"), std::string::npos) << Message;

  // The same from another process; the child reports through its exit code.
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // _exit leaves at once, so the child runs none of the destructors or exit handlers it copied
    // from the parent and no further tests.
    _exit(OpenError(StorePath).find("in use by another platform") != std::string::npos ? 0 : 1);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;

  // The lock goes with the first platform, and the store still serves.
  const Bytes Data = Pattern(8, 3);
  // The refused openings must not have disturbed the holder.
  ASSERT_EQ(Write(*First, 0x40, Data), 0);
  First.reset();
  // This would throw if the reset had not released the lock.
  First.emplace(Settings());
  EXPECT_NE(OpenError(StorePath).find("in use"), std::string::npos);
}

TEST_F(RpmbServiceTest, StoreOfTheWrongSizeIsRefusedAndLeftAlone) {
  // An empty file counts as the wrong size, not as a missing store to be created.
  for (size_t Size : {size_t{0}, size_t{RPMB_STORE_SIZE - 1}, size_t{RPMB_STORE_SIZE + 1},
                      size_t{2 * RPMB_STORE_SIZE}}) {
    SCOPED_TRACE(Size);
    const Bytes Content = Pattern(Size, 0x21);
    WriteFileBytes(StorePath, Content);
    const std::string Message = OpenError(StorePath);
    EXPECT_NE(Message.find(StorePath.string()), std::string::npos) << Message;
    EXPECT_NE(Message.find(std::to_string(Size) + " bytes"), std::string::npos) << Message;
    EXPECT_NE(Message.find("49152"), std::string::npos) << Message;
    // The file is neither padded, cut nor blanked, so its contents can still be recovered.
    EXPECT_EQ(ReadFileBytes(StorePath), Content);
  }
}

TEST_F(RpmbServiceTest, StoreThatCannotBeMadeOrIsNoFileIsNamed) {
  const std::filesystem::path Nowhere = Directory / "missing" / "store.bin";
  std::string Message = OpenError(Nowhere);
  EXPECT_NE(Message.find(Nowhere.string()), std::string::npos) << Message;
  // Only the store file itself is ever created, not the directories leading to it.
  EXPECT_FALSE(std::filesystem::exists(Nowhere.parent_path()));

  // A directory exists but cannot serve as a store, and the message must name it too.
  Message = OpenError(Directory.Path());
  EXPECT_NE(Message.find(Directory.Path().string()), std::string::npos) << Message;
}

} // namespace
