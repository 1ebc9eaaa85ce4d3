// Files read into memory of a fixed size: never more of them than fits, and
// a regular file that is too large not read at all.
#include "platform/BoundedFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "HostError.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using Platform::ReadFileAtMost;

TEST(BoundedFile, ReadsWhatFitsAndRefusesWhatDoesNot) {
  const ScratchDirectory Directory("bounded");
  const std::string Exact = (Directory / "exact").string();
  std::ofstream(Exact) << "0123456789";
  Platform::BoundedFile File = ReadFileAtMost(Exact, 10, "the test file");
  ASSERT_TRUE(File.Bytes.has_value());
  EXPECT_EQ(std::string(File.Bytes->begin(), File.Bytes->end()), "0123456789");

  File = ReadFileAtMost(Exact, 9, "the test file");
  EXPECT_FALSE(File.Bytes.has_value());
  EXPECT_EQ(File.Size, std::optional<uint64_t>(10));

  // A sparse file of a gigabyte is refused by its size, without reading it.
  const std::filesystem::path Huge = Directory / "huge";
  std::ofstream(Huge).close();
  std::filesystem::resize_file(Huge, 1ull << 30);
  File = ReadFileAtMost(Huge.string(), 0x300000, "the test file");
  EXPECT_FALSE(File.Bytes.has_value());
  EXPECT_EQ(File.Size, std::optional<uint64_t>(1ull << 30));

  // A device without a size is read only one byte past the limit.
  File = ReadFileAtMost("/dev/zero", 0x300000, "the test file");
  EXPECT_FALSE(File.Bytes.has_value());
  EXPECT_FALSE(File.Size.has_value());
  File = ReadFileAtMost("/dev/null", 16, "the test file");
  ASSERT_TRUE(File.Bytes.has_value());
  EXPECT_TRUE(File.Bytes->empty());
}

TEST(BoundedFile, AFileThatCannotBeOpenedIsNamed) {
  try {
    ReadFileAtMost("/nonexistent/volume.fv", 16, "the firmware volume");
    ADD_FAILURE() << "no error";
  } catch (const Host::Error &Error) {
    EXPECT_NE(
        std::string(Error.what()).find("cannot open the firmware volume /nonexistent/volume.fv"),
        std::string::npos)
        << Error.what();
  }
}

} // namespace
