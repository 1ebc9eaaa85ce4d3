// Byte writes into the stores: the bounds of each store, and the walk of the
// NV volume's block map that turns a range into one FVB Write per block.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/variable/VariableServiceFixture.h"
#include "variable/store/WriteVariableStore.h"

using namespace Ostrel;

namespace {

struct BlockWrite {
  uint64_t Lba;
  UINTN Offset;
  UINTN Size;
  bool operator==(const BlockWrite &) const = default;
};

void PrintTo(const BlockWrite &Write, std::ostream *Out) {
  *Out << "{lba " << Write.Lba << ", 0x" << std::hex << Write.Offset << ", 0x" << Write.Size << "}";
}

// An FVB at a made-up address that only records what it is asked to write.
struct BLOCK_RECORDER {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL Protocol;
  std::vector<BlockWrite> Writes;
  std::optional<size_t> FailWrite;
};

constexpr EFI_PHYSICAL_ADDRESS VolumeAddress = 0x10000000;

BLOCK_RECORDER *RecorderOf(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This) {
  return reinterpret_cast<BLOCK_RECORDER *>(
      const_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *>(This));
}

class WriteVariableStoreTest : public VariableServiceTest {
protected:
  BLOCK_RECORDER Recorder{};

  void SetUp() override {
    Start({});
    Recorder.Protocol.GetPhysicalAddress = [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *,
                                              EFI_PHYSICAL_ADDRESS *Address) -> EFI_STATUS {
      *Address = VolumeAddress;
      return EFI_SUCCESS;
    };
    Recorder.Protocol.Write = [](const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba,
                                 UINTN Offset, UINTN *NumBytes, UINT8 *) -> EFI_STATUS {
      BLOCK_RECORDER *Self = RecorderOf(This);
      Self->Writes.push_back({Lba, Offset, *NumBytes});
      return Self->FailWrite == Self->Writes.size() - 1 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    };
  }

  // Rewrites the cached volume header: its length, HeaderLength and block map.
  void VolumeHeader(uint64_t FvLength, uint16_t HeaderLength,
                    const std::vector<std::pair<uint32_t, uint32_t>> &Map) {
    Put32(NvCopy, 32, static_cast<uint32_t>(FvLength));
    Put32(NvCopy, 36, static_cast<uint32_t>(FvLength >> 32));
    Put16(NvCopy, 48, HeaderLength);
    size_t Offset = 56;
    for (const auto &[NumBlocks, Length] : Map) {
      Put32(NvCopy, Offset, NumBlocks);
      Put32(NvCopy, Offset + 4, Length);
      Offset += 8;
    }
  }

  EFI_STATUS WriteAt(uint64_t VolumeOffset, UINT32 Size) {
    Bytes Buffer(Size, 0x77);
    return WriteVariableStore(VARIABLE_STORE_KIND::NON_VOLATILE, STORE_LOCATION::ADDRESS,
                              &Recorder.Protocol, static_cast<UINTN>(VolumeAddress + VolumeOffset),
                              Size, Buffer.data());
  }
};

TEST_F(WriteVariableStoreTest, RangesAreSplitAtTheBlocksOfEveryRun) {
  struct Case {
    const char *What;
    std::vector<std::pair<uint32_t, uint32_t>> Map;
    uint64_t Offset;
    UINT32 Size;
    std::vector<BlockWrite> Writes;
  };
  const std::vector<std::pair<uint32_t, uint32_t>> TwoRuns = {{2, 0x1000}, {4, 0x2000}, {0, 0}};
  const Case Cases[] = {
      {"inside one block", TwoRuns, 0x10, 0x20, {{0, 0x10, 0x20}}},
      {"across two blocks of a run", TwoRuns, 0xFF0, 0x20, {{0, 0xFF0, 0x10}, {1, 0, 0x10}}},
      {"across two runs", TwoRuns, 0x1FF8, 0x10, {{1, 0xFF8, 0x8}, {2, 0, 0x8}}},
      {"inside a larger block", TwoRuns, 0x2000 + 0x2000 + 0x1FF0, 0x10, {{3, 0x1FF0, 0x10}}},
      {"over three blocks",
       TwoRuns,
       0x800,
       0x2000,
       {{0, 0x800, 0x800}, {1, 0, 0x1000}, {2, 0, 0x800}}},
      {"a run of empty blocks counts its LBAs",
       {{3, 0}, {2, 0x1000}, {0, 0}},
       0x1000,
       0x10,
       {{4, 0, 0x10}}},
  };
  for (const Case &Each : Cases) {
    VolumeHeader(0xC000, 72, Each.Map);
    Recorder.Writes.clear();
    EXPECT_EQ(WriteAt(Each.Offset, Each.Size), EFI_SUCCESS) << Each.What;
    EXPECT_EQ(Recorder.Writes, Each.Writes) << Each.What;
  }
}

TEST_F(WriteVariableStoreTest, RangesOutsideTheVolumeOrItsBlocksAreRefused) {
  struct Case {
    const char *What;
    uint64_t FvLength;
    uint16_t HeaderLength;
    std::vector<std::pair<uint32_t, uint32_t>> Map;
    int64_t Offset; // from the volume's start; negative lies before it
    UINT32 Size;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {"past the volume's length",
       0xC000,
       72,
       {{12, 0x1000}, {0, 0}},
       0xBFF8,
       0x10,
       EFI_OUT_OF_RESOURCES},
      {"before the volume", 0xC000, 72, {{12, 0x1000}, {0, 0}}, -0x10, 0x8, EFI_INVALID_PARAMETER},
      {"past the blocks of the map",
       0xC000,
       72,
       {{2, 0x1000}, {0, 0}},
       0x3000,
       0x10,
       EFI_OUT_OF_RESOURCES},
      {"running off the map's end",
       0xC000,
       72,
       {{2, 0x1000}, {0, 0}},
       0x1FF8,
       0x10,
       EFI_OUT_OF_RESOURCES},
      {"a map beyond HeaderLength is not read",
       0xC000,
       64,
       {{2, 0x1000}, {10, 0x1000}},
       0x3000,
       0x10,
       EFI_OUT_OF_RESOURCES},
      {"a length that wraps the address space",
       0xFFFFFFFFFFFFFFFFull,
       72,
       {{12, 0x1000}, {0, 0}},
       0x10,
       0x10,
       EFI_OUT_OF_RESOURCES},
  };
  for (const Case &Each : Cases) {
    VolumeHeader(Each.FvLength, Each.HeaderLength, Each.Map);
    Recorder.Writes.clear();
    Bytes Buffer(Each.Size);
    EXPECT_EQ(WriteVariableStore(
                  VARIABLE_STORE_KIND::NON_VOLATILE, STORE_LOCATION::ADDRESS, &Recorder.Protocol,
                  static_cast<UINTN>(static_cast<int64_t>(VolumeAddress) + Each.Offset), Each.Size,
                  Buffer.data()),
              Each.Status)
        << Each.What;
    EXPECT_TRUE(Recorder.Writes.empty()) << Each.What;
  }
  Bytes Buffer(4);
  EXPECT_EQ(WriteVariableStore(VARIABLE_STORE_KIND::NON_VOLATILE, STORE_LOCATION::OFFSET, nullptr,
                               0, 4, Buffer.data()),
            EFI_UNSUPPORTED);
}

TEST_F(WriteVariableStoreTest, AFailingBlockWriteEndsTheRange) {
  VolumeHeader(0xC000, 72, {{12, 0x1000}, {0, 0}});
  Recorder.FailWrite = 1;
  EXPECT_EQ(WriteAt(0x800, 0x2000), EFI_DEVICE_ERROR);
  EXPECT_EQ(Recorder.Writes, (std::vector<BlockWrite>{{0, 0x800, 0x800}, {1, 0, 0x1000}}));
}

TEST_F(WriteVariableStoreTest, VolatileWritesStayInsideTheVolatileStore) {
  Bytes Buffer(0x10, 0x66);
  const UINTN Base = static_cast<UINTN>(State.VolatileStoreBase);
  EXPECT_EQ(WriteVariableStore(VARIABLE_STORE_KIND::VOLATILE, STORE_LOCATION::OFFSET, nullptr,
                               VOLATILE_STORE_SIZE - 0x10, 0x10, Buffer.data()),
            EFI_SUCCESS);
  EXPECT_EQ(VolatileBlock[VOLATILE_STORE_SIZE - 1], 0x66);
  EXPECT_EQ(WriteVariableStore(VARIABLE_STORE_KIND::VOLATILE, STORE_LOCATION::OFFSET, nullptr,
                               VOLATILE_STORE_SIZE - 0xF, 0x10, Buffer.data()),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(VolatileBlock[VOLATILE_STORE_SIZE], 0xFF) << "the scratch area is not the store";
  EXPECT_EQ(WriteVariableStore(VARIABLE_STORE_KIND::VOLATILE, STORE_LOCATION::ADDRESS, nullptr,
                               Base - 4, 0x10, Buffer.data()),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(WriteVariableStore(VARIABLE_STORE_KIND::VOLATILE, STORE_LOCATION::OFFSET, nullptr,
                               0xFFFFFFF0, 0x20, Buffer.data()),
            EFI_OUT_OF_RESOURCES);
}

} // namespace
