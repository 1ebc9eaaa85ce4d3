// The variable service started as the partition starts it: the RPMB FVB
// driver, the fault-tolerant write driver and the variable service, each by
// its real entry, on a fresh core over the in-process secure OS, with the
// HOBs a test gives. Each Boot is a start after a reset, on whatever the
// store holds, so every device write is an RPMB write that can be counted or
// cut. Also: a view of the variable service's pool allocations that can make
// them fail, and HOB lists made of GUID HOBs.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FirmwareVolumeBlock.h"
#include "FtwProtocol.h"
#include "Hob.h"
#include "MmSystemTable.h"
#include "MmVariableProtocol.h"
#include "ftw/FtwEntryPoint.h"
#include "rpmb_fvb/RpmbFvb.h"
#include "tests/support/MmCoreEnvironment.h" // before SecureOs.h: its Bytes is a global name
#include "tests/support/SecureOs.h"
#include "tests/support/TestConduit.h"
#include "tests/variable/OstrelGlobals.h"
#include "tests/variable/RecordingFvb.h"
#include "tests/variable/VariableStoreImage.h"
#include "variable/check/UefiDefinedVariables.h"
#include "variable/crypto/CryptoServices.h"
#include "variable/service/VariableEntryPoint.h"
#include "variable/service/WriteService.h"

// The core's table as the variable service is given it: the same services,
// with its pool allocations numbered from 0, kept while they live, and the
// one with a chosen number refused.
class PoolWatch {
public:
  explicit PoolWatch(EFI_MM_SYSTEM_TABLE *Real) : Core(Real), Copy(*Real) {
    Copy.MmAllocatePool = Allocate;
    Copy.MmFreePool = Free;
    Active = this;
  }
  ~PoolWatch() { Active = nullptr; }
  PoolWatch(const PoolWatch &) = delete;
  PoolWatch &operator=(const PoolWatch &) = delete;

  EFI_MM_SYSTEM_TABLE *Table() { return &Copy; }
  std::optional<size_t> Refuse;
  size_t Allocations = 0;
  std::set<VOID *> Live;

private:
  static EFI_STATUS Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
    PoolWatch *Self = Active;
    const size_t Number = Self->Allocations++;
    if (Self->Refuse == Number) {
      return EFI_OUT_OF_RESOURCES;
    }
    const EFI_STATUS Status = Self->Core->MmAllocatePool(Type, Size, Buffer);
    if (Status == EFI_SUCCESS) {
      Self->Live.insert(*Buffer);
    }
    return Status;
  }
  static EFI_STATUS Free(VOID *Buffer) {
    Active->Live.erase(Buffer);
    return Active->Core->MmFreePool(Buffer);
  }

  static inline PoolWatch *Active = nullptr;
  EFI_MM_SYSTEM_TABLE *Core;
  EFI_MM_SYSTEM_TABLE Copy;
};

// A HOB list of GUID HOBs and its end.
class GuidHobList {
public:
  void Add(const EFI_GUID &Name, const Bytes &Data) {
    const size_t Length = (sizeof(EFI_HOB_GUID_TYPE) + Data.size() + 7) & ~size_t{7};
    EFI_HOB_GUID_TYPE Header = {{EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(Length), 0},
                                Name};
    const size_t At = Hobs.size();
    Hobs.resize(At + Length, 0);
    std::memcpy(Hobs.data() + At, &Header, sizeof(Header));
    std::memcpy(Hobs.data() + At + sizeof(Header), Data.data(), Data.size());
  }
  bool Empty() const { return Hobs.empty(); }
  // The list with its end-of-list HOB, kept alive for the core's table.
  VOID *Finished() {
    List = Hobs;
    const EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(End), 0};
    List.resize(List.size() + sizeof(End));
    std::memcpy(List.data() + Hobs.size(), &End, sizeof(End));
    return List.data();
  }

private:
  Bytes Hobs;
  Bytes List;
};

enum class Driver { Pellin, Ferrow, Ostrel };

class VariableStartupTest : public ::testing::Test {
protected:
  SecureOs Os;
  RecordingConduit Conduit{[this](const SupervisorCallWords &W) { return Os.Answer(W); }};
  std::optional<MmCoreEnvironment> Core;
  GuidHobList Hobs;
  // The table the variable service gets; the core's own unless a test watches it.
  EFI_MM_SYSTEM_TABLE *OstrelTable = nullptr;

  void SetUp() override { Os.Store = StoreWithJournal(); }
  ~VariableStartupTest() override { ResetOstrelGlobals(); }

  // A fresh core with the HOBs given so far; the device's power back on.
  void NewCore() {
    ResetOstrelGlobals();
    Os.PowerOn();
    Core.reset();
    Core.emplace();
    OstrelTable = Mmst();
    if (!Hobs.Empty()) {
      ASSERT_NO_FATAL_FAILURE(PublishHobs());
    }
    // OpenSSL binds its memory once per program; done here, so that the
    // service's own start-up allocates nothing for it and its allocations
    // are only the service's.
    Ostrel::gMmst = Mmst();
    ASSERT_EQ(Ostrel::CryptoInitialize(), EFI_SUCCESS);
    Ostrel::gMmst = nullptr;
  }

  // How many allocations start-up makes for the checks before the stores'
  // own, measured on this core; what they took is given back.
  size_t AllocationsOfTheChecks() {
    PoolWatch Pool(Mmst());
    Ostrel::gMmst = Pool.Table();
    EXPECT_EQ(Ostrel::RegisterUefiDefinedChecks(), EFI_SUCCESS);
    for (VOID *Block : std::set<VOID *>(Pool.Live)) {
      EXPECT_EQ(Pool.Table()->MmFreePool(Block), EFI_SUCCESS);
    }
    ResetCheckGlobals();
    Ostrel::gMmst = nullptr;
    return Pool.Allocations;
  }

  // The pool the checks' table and handler list hold.
  static std::set<VOID *> ChecksPool() {
    const Ostrel::VAR_CHECK_STATE &Checks = Ostrel::gVarCheck;
    std::set<VOID *> Blocks(Checks.Properties.Items,
                            Checks.Properties.Items + Checks.Properties.Count);
    Blocks.insert(Checks.Properties.Items);
    Blocks.insert(reinterpret_cast<VOID *>(Checks.Handlers.Items));
    return Blocks;
  }

  // The HOB list as the drivers started from now on find it.
  void PublishHobs() {
    ASSERT_EQ(Mmst()->MmInstallConfigurationTable(Mmst(), &EFI_HOB_LIST_GUID, Hobs.Finished(), 0),
              EFI_SUCCESS);
  }

  void Start(Driver Which) {
    switch (Which) {
    case Driver::Pellin:
      ASSERT_EQ(Pellin::RpmbFvbEntryPoint(nullptr, Mmst()), EFI_SUCCESS);
      break;
    case Driver::Ferrow:
      ASSERT_EQ(Ferrow::FtwEntryPoint(nullptr, Mmst()), EFI_SUCCESS);
      break;
    case Driver::Ostrel:
      ASSERT_EQ(Ostrel::VariableEntryPoint(nullptr, OstrelTable), EFI_SUCCESS);
      break;
    }
  }

  // Use as ASSERT_NO_FATAL_FAILURE(Boot()).
  void Boot(std::initializer_list<Driver> Order = {Driver::Pellin, Driver::Ferrow,
                                                   Driver::Ostrel}) {
    ASSERT_NO_FATAL_FAILURE(NewCore());
    for (Driver Which : Order) {
      ASSERT_NO_FATAL_FAILURE(Start(Which));
    }
  }

  EFI_MM_SYSTEM_TABLE *Mmst() const { return Core->Mmst(); }
  static Ostrel::VARIABLE_SERVICE_STATE &State() { return *Ostrel::gVariableState; }
  static uint8_t *Mirror() {
    return reinterpret_cast<uint8_t *>(
        static_cast<uintptr_t>(Pellin::gRpmbFvbInstance.MemBaseAddress));
  }

  // The NV region's contents on the device.
  void PutNvRegion(const Bytes &Region) {
    std::copy(Region.begin(), Region.end(), Os.Store.begin());
  }

  // The MM variable protocol the service installed.
  const EFI_MM_VARIABLE_PROTOCOL *Variables() const {
    EFI_GUID Guid = MM_VARIABLE_PROTOCOL_GUID;
    VOID *Interface = nullptr;
    EXPECT_EQ(Mmst()->MmLocateProtocol(&Guid, nullptr, &Interface), EFI_SUCCESS);
    return static_cast<const EFI_MM_VARIABLE_PROTOCOL *>(Interface);
  }

  EFI_STATUS Set(const std::u16string &Name, UINT32 Attributes, Bytes Data,
                 const EFI_GUID &Guid = TestVendorGuid) const {
    return Variables()->MmSetVariable(Name.c_str(), &Guid, Attributes, Data.size(),
                                      Data.empty() ? nullptr : Data.data());
  }

  struct ReadBack {
    EFI_STATUS Status;
    Bytes Data;
    UINT32 Attributes;
  };
  ReadBack Get(const std::u16string &Name, const EFI_GUID &Guid = TestVendorGuid) const {
    ReadBack Result{EFI_SUCCESS, Bytes(NV_REGION_SIZE), 0};
    UINTN Size = Result.Data.size();
    Result.Status = Variables()->MmGetVariable(Name.c_str(), &Guid, &Result.Attributes, &Size,
                                               Result.Data.data());
    Result.Data.resize(EFI_ERROR(Result.Status) ? 0 : Size);
    return Result;
  }

  // The records of the NV store on the device, and of the service's NV cache.
  std::vector<StoredRecord> DeviceRecords() const {
    return ReadStore(Os.Store.data() + NvHeaderLength, NvStoreSize, true);
  }
  static std::vector<StoredRecord> CacheRecords() {
    return ReadStore(reinterpret_cast<const uint8_t *>(Ostrel::gNvVariableCache), NvStoreSize,
                     Ostrel::gVariableState->AuthFormat);
  }
};
