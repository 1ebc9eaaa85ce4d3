// The data checks of the UEFI-defined variables: device paths and load
// options made by efibootmgr pass, truncated and corrupted copies of them
// fail, and no walk reads past the caller's bytes (every datum sits in a
// buffer of exactly its size).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VariableVendorGuids.h"
#include "tests/variable/VariableServiceFixture.h"

#include "tests/variable/check/LoadOptionFixtures.h"
#include "variable/check/VariableCheck.h"
#include "variable/check/VariableDataChecks.h"

using namespace Ostrel;

namespace {

// Where the parts of a load option start: the description at 6, then the
// path list of the length at offset 4.
size_t PathListOffset(const Bytes &Option) {
  size_t Offset = 6;
  while (Offset + 1 < Option.size() && (Option[Offset] != 0 || Option[Offset + 1] != 0)) {
    Offset += 2;
  }
  return Offset + 2;
}
size_t PathListLength(const Bytes &Option) {
  return Option[4] | Option[5] << 8;
}

class VariableDataChecksTest : public VariableServiceTest {
protected:
  // Sets the global variable after the lock point, with an exact-size copy of Data.
  EFI_STATUS SetLocked(const std::u16string &Name, UINT32 Attributes, const Bytes &Data) {
    Start({});
    VarCheckLockPoint();
    return Set(Name, Attributes, Data, EFI_GLOBAL_VARIABLE);
  }
};

TEST_F(VariableDataChecksTest, LoadOptionsMadeByEfibootmgrPass) {
  for (const char *Name :
       {"Boot0000", "Boot0001", "Driver0000", "SysPrep0000", "BootOrder", "DriverOrder"}) {
    SCOPED_TRACE(Name);
    const LoadOptionFixture Fixture = ReadLoadOptionFixture(Name);
    const std::string Text(Name);
    const std::u16string Variable(Text.begin(), Text.end());
    EXPECT_EQ(SetLocked(Variable, Fixture.Attributes, Fixture.Data), EFI_SUCCESS);
    const ReadBack Stored = Get(Variable, EFI_GLOBAL_VARIABLE);
    EXPECT_EQ(Stored.Data, Fixture.Data);
    EXPECT_EQ(Stored.Attributes, Fixture.Attributes);
  }
}

TEST_F(VariableDataChecksTest, EveryTruncationThatCutsThePathListFails) {
  // Boot0001 carries optional data after its path list: cutting only that
  // leaves a valid load option.
  for (const char *Name : {"Boot0000", "Boot0001", "Driver0000"}) {
    const LoadOptionFixture Fixture = ReadLoadOptionFixture(Name);
    const size_t PathEnd = PathListOffset(Fixture.Data) + PathListLength(Fixture.Data);
    for (size_t Size = 1; Size < Fixture.Data.size(); Size++) {
      SCOPED_TRACE(std::string(Name) + " cut to " + std::to_string(Size));
      const Bytes Cut(Fixture.Data.begin(), Fixture.Data.begin() + static_cast<ptrdiff_t>(Size));
      EXPECT_EQ(SetLocked(u"Boot0002", Fixture.Attributes, Cut),
                Size >= PathEnd ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    }
  }
}

TEST_F(VariableDataChecksTest, CorruptedLoadOptionsFail) {
  const Bytes Genuine = ReadLoadOptionFixture("Boot0000").Data;
  const size_t Path = PathListOffset(Genuine);
  const size_t FileNode = Path + 0x2A; // after the hard-drive node
  const size_t EndNode = Path + PathListLength(Genuine) - 4;
  ASSERT_EQ(Genuine[FileNode], 4);
  ASSERT_EQ(Genuine[FileNode + 1], 4);
  ASSERT_EQ(Genuine[EndNode], 0x7F);
  struct Case {
    const char *What;
    std::vector<std::pair<size_t, uint8_t>> Changes;
  };
  const Case Cases[] = {
      {"path list longer than the data", {{4, 0x57}}},
      {"path list of 3 bytes", {{4, 3}, {5, 0}}},
      {"path list of 65535 bytes", {{4, 0xFF}, {5, 0xFF}}},
      {"a node of 2 bytes", {{Path + 2, 2}, {Path + 3, 0}}},
      {"a node of 0 bytes", {{Path + 2, 0}, {Path + 3, 0}}},
      {"a node running past the list", {{Path + 2, 0xF0}, {Path + 3, 0x07}}},
      {"a node of 65535 bytes", {{Path + 2, 0xFF}, {Path + 3, 0xFF}}},
      {"a node into the end node", {{Path + 2, 0x2C}}},
      {"a file path without its terminator", {{EndNode - 2, 'x'}}},
      {"an end node of 5 bytes", {{EndNode + 2, 5}}},
      {"an end-instance node last", {{EndNode + 1, 0x01}}},
      {"no end node", {{EndNode, 0x04}, {EndNode + 1, 0x04}}},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Bytes Corrupted = Genuine;
    for (const auto &[Offset, Value] : Each.Changes) {
      Corrupted[Offset] = Value;
    }
    EXPECT_EQ(SetLocked(u"Boot0003", NvBsRt, Corrupted), EFI_INVALID_PARAMETER);
  }

  // A description that never ends, all the way to the end of the data.
  Bytes Endless = {1, 0, 0, 0, 4, 0};
  Endless.resize(64, 'A');
  EXPECT_EQ(SetLocked(u"Boot0004", NvBsRt, Endless), EFI_INVALID_PARAMETER);
  // The shortest load option: an empty description and the end node alone.
  EXPECT_EQ(SetLocked(u"Boot0004", NvBsRt, {1, 0, 0, 0, 4, 0, 0, 0, 0x7F, 0xFF, 4, 0}),
            EFI_SUCCESS);
}

TEST_F(VariableDataChecksTest, DevicePathsAreWalkedOnlyInsideTheirBytes) {
  const Bytes Genuine = ReadLoadOptionFixture("Boot0000").Data;
  const size_t Path = PathListOffset(Genuine);
  const Bytes FilePath(Genuine.begin() + static_cast<ptrdiff_t>(Path),
                       Genuine.begin() + static_cast<ptrdiff_t>(Path + PathListLength(Genuine)));
  Bytes TwoInstances = FilePath;
  TwoInstances[TwoInstances.size() - 3] = 0x01; // end of this instance
  TwoInstances.insert(TwoInstances.end(), FilePath.begin(), FilePath.end());
  Bytes Trailing = FilePath;
  Trailing.insert(Trailing.end(), {1, 2, 3});
  struct Case {
    const char *What;
    Bytes Data;
    bool Valid;
  };
  const Case Cases[] = {
      {"efibootmgr's path", FilePath, true},
      {"two instances", TwoInstances, true},
      {"bytes after the end node", Trailing, true},
      {"the end node alone", {0x7F, 0xFF, 4, 0}, true},
      {"1 byte", {0x7F}, false},
      {"3 bytes", {0x7F, 0xFF, 4}, false},
      {"an end node of 8 bytes", {0x7F, 0xFF, 8, 0, 0, 0, 0, 0}, false},
      {"a node without room for an end node", {1, 1, 4, 0, 0x7F, 0xFF, 4}, false},
      {"a file path of 4 bytes", {4, 4, 4, 0, 0x7F, 0xFF, 4, 0}, false},
      {"a file path ending in 0", {4, 4, 6, 0, 0, 0, 0x7F, 0xFF, 4, 0}, true},
      {"a node of 0 bytes", {1, 1, 0, 0, 0x7F, 0xFF, 4, 0}, false},
      {"a node that would wrap", {1, 1, 0xFC, 0xFF, 0x7F, 0xFF, 4, 0}, false},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    const Bytes Exact = Each.Data;
    EXPECT_EQ(IsValidDevicePath(ByteView(Exact.data(), Exact.size())), Each.Valid);
    EXPECT_EQ(SetLocked(u"ConOut", NvBsRt, Exact),
              Each.Valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
  }
}

} // namespace
