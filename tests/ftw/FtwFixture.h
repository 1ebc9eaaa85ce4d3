// What the fault-tolerant write tests share: the storage drivers started on a
// fresh core over the in-process secure OS (the real RPMB FVB under the real
// journal, so every device request is an RPMB request), store images with the
// journal in force, a builder for write sets laid out by hand, and data for
// the NV region that keeps its volume header valid.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "FirmwareVolumeBlock.h"
#include "FtwProtocol.h"
#include "FtwWorkArea.h"
#include "RpmbStore.h"
#include "ftw/FtwEntryPoint.h"
#include "rpmb_fvb/RpmbFvb.h"
#include "tests/support/MmCoreEnvironment.h"
#include "tests/support/SecureOs.h"
#include "tests/support/TestConduit.h"

inline constexpr size_t WORK_AREA = NV_FTW_WORKING_REGION_OFFSET;
inline constexpr size_t SPARE_AREA = NV_FTW_SPARE_REGION_OFFSET;
inline constexpr size_t AREA_SIZE = NV_REGION_SIZE;
inline constexpr size_t BLOCK = RPMB_BLOCK_SIZE;

// State bytes as the device holds them (a flag is set when its bit is 0).
inline constexpr uint8_t HEADER_RESERVED = 0xFC; // allocated, records ready
inline constexpr uint8_t HEADER_COMPLETE = 0xF8;
inline constexpr uint8_t RECORD_FREE = 0xFF;
inline constexpr uint8_t RECORD_STAGED = 0xFD; // spare image complete
inline constexpr uint8_t RECORD_DONE = 0xF9;   // target rewritten too

// The NV region's contents numbered Seed: the volume and store headers in the
// first 100 bytes (so that a boot never takes the region for a blank store),
// then bytes that differ from one Seed to another.
inline Bytes NvRegion(uint8_t Seed) {
  Bytes Region(AREA_SIZE);
  for (size_t Index = 0; Index < Region.size(); Index++) {
    Region[Index] = static_cast<uint8_t>(Index * 29 + Seed * 71 + (Index >> 8));
  }
  std::copy(FormattedHeaders().begin(), FormattedHeaders().end(), Region.begin());
  return Region;
}

inline Bytes Slice(const Bytes &From, size_t Offset, size_t Length) {
  return Bytes(From.begin() + static_cast<std::ptrdiff_t>(Offset),
               From.begin() + static_cast<std::ptrdiff_t>(Offset + Length));
}

// A write set laid out by hand in the working area of Store, at AreaOffset.
// Record fields other than the state stay 0; private bytes are PrivateFill.
struct HandMadeSet {
  uint8_t HeaderState = HEADER_COMPLETE;
  uint64_t RecordCount = 1;
  uint64_t PrivateSize = 0;
  std::vector<uint8_t> RecordStates = {RECORD_DONE};
  uint8_t PrivateFill = 0x5C;
};

// Returns the offset right after the set. Sizes are the low words, as the
// journal reads them.
inline size_t PutSet(Bytes &Store, size_t AreaOffset, const HandMadeSet &Set) {
  const size_t PrivateSize = static_cast<uint32_t>(Set.PrivateSize);
  uint8_t *At = Store.data() + WORK_AREA + AreaOffset;
  FTW_WRITE_HEADER Header;
  std::memset(&Header, 0xFF, sizeof(Header));
  Header.HeaderState = Set.HeaderState;
  Header.OwnerId = FTW_DEFAULT_OWNER_GUID;
  Header.RecordCount = Set.RecordCount;
  Header.PrivateSize = Set.PrivateSize;
  std::memcpy(At, &Header, sizeof(Header));
  size_t Offset = AreaOffset + sizeof(Header);
  for (uint8_t State : Set.RecordStates) {
    FTW_WRITE_RECORD Record = {};
    std::memset(Record.Reserved, 0xFF, sizeof(Record.Reserved));
    Record.RecordState = State;
    std::memcpy(Store.data() + WORK_AREA + Offset, &Record, sizeof(Record));
    std::memset(Store.data() + WORK_AREA + Offset + sizeof(Record), Set.PrivateFill, PrivateSize);
    Offset += sizeof(Record) + PrivateSize;
  }
  return Offset;
}

// The storage drivers of the partition, Pellin then Ferrow, over the
// in-process secure OS. Each Start is a boot after a reset: a fresh core and
// both entries, on whatever the store holds.
class FtwTest : public ::testing::Test {
protected:
  SecureOs Os;
  RecordingConduit Conduit{[this](const SupervisorCallWords &W) { return Os.Answer(W); }};
  std::optional<MmCoreEnvironment> Core;
  const MM_FTW_PROTOCOL *Ftw = nullptr;
  EFI_HANDLE FvbHandle = nullptr;

  void SetUp() override { Os.Store = StoreWithJournal(); }

  // Use as ASSERT_NO_FATAL_FAILURE(Start()). The device's power comes back
  // first, unless a cut is to fall inside this start (PowerOn false).
  void Start(bool PowerOn = true) {
    if (PowerOn) {
      Os.PowerOn();
    }
    Ftw = nullptr;
    Core.reset();
    Core.emplace();
    ASSERT_EQ(Pellin::RpmbFvbEntryPoint(nullptr, Mmst()), EFI_SUCCESS);
    FvbHandle = Pellin::gRpmbFvbInstance.Handle;
    ASSERT_EQ(Ferrow::FtwEntryPoint(nullptr, Mmst()), EFI_SUCCESS);
    EFI_GUID Guid = MM_FTW_PROTOCOL_GUID;
    VOID *Interface = nullptr;
    ASSERT_EQ(Mmst()->MmLocateProtocol(&Guid, nullptr, &Interface), EFI_SUCCESS);
    Ftw = static_cast<const MM_FTW_PROTOCOL *>(Interface);
  }

  EFI_MM_SYSTEM_TABLE *Mmst() const { return Core->Mmst(); }
  static Ferrow::FTW_DRIVER_DATA *Device() { return Ferrow::gFtwDevice; }

  // Write requests (writes and erases) the device received so far.
  uint64_t Writes() const { return Os.Writes; }

  EFI_STATUS Write(EFI_LBA Lba, UINTN Offset, const Bytes &Data,
                   const VOID *PrivateData = nullptr) {
    return Ftw->SafeWrite(Ftw, Lba, Offset, static_cast<UINTN>(Data.size()), PrivateData, FvbHandle,
                          Data.data());
  }

  // Data for (Lba, Offset, Length) of the NV region numbered Seed.
  static Bytes NvData(uint8_t Seed, EFI_LBA Lba, size_t Offset, size_t Length) {
    return Slice(NvRegion(Seed), static_cast<size_t>(Lba) * BLOCK + Offset, Length);
  }

  Bytes Stored(size_t Offset, size_t Length) const { return Slice(Os.Store, Offset, Length); }
  Bytes WorkArea() const { return Stored(WORK_AREA, AREA_SIZE); }
  Bytes SpareArea() const { return Stored(SPARE_AREA, AREA_SIZE); }
  Bytes WorkHeader() const { return Stored(WORK_AREA, 32); }

  // Offset of the last header and record the last refresh found, from the
  // start of the working area (-1 for none).
  static long LastHeaderOffset() { return OffsetOf(Device()->LastHeader); }
  static long LastRecordOffset() { return OffsetOf(Device()->LastRecord); }

private:
  static long OffsetOf(const UINT8 *P) {
    return P == nullptr ? -1 : static_cast<long>(P - Device()->WorkAreaCopy);
  }
};
