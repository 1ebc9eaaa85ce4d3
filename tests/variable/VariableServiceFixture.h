// The variable service set up as its start-up leaves it, for the tests of
// lookup and update: the service state, the NV copy (cached volume header and
// NV cache), the volatile store with its scratch area behind it, an optional
// HOB store, and the live NV region behind an FVB (a RecordingFvb, or the
// real RPMB driver). Each store is a buffer of exactly its own size, so that
// AddressSanitizer catches a read or write past any of them; the HOB store is
// MM pool, as start-up copies it, since the HOB flush frees it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "EfiStatus.h"
#include "MmSystemTable.h"
#include "tests/support/MmCoreEnvironment.h"
#include "tests/variable/OstrelGlobals.h"
#include "tests/variable/RecordingFvb.h"
#include "tests/variable/VariableStoreImage.h"
#include "variable/OstrelImage.h"
#include "variable/check/ErrorFlag.h"
#include "variable/check/MorLock.h"
#include "variable/check/UefiDefinedVariables.h"
#include "variable/check/VariableProperty.h"
#include "variable/service/AuthCallbacks.h"
#include "variable/service/BootPhases.h"
#include "variable/service/NormalWorldBuffer.h"
#include "variable/service/VariableMmiHandler.h"
#include "variable/store/SetVariable.h"
#include "variable/store/VariableLookup.h"
#include "variable/store/VariableState.h"

struct TestStores {
  std::vector<TestRecord> Nv;
  std::vector<TestRecord> Volatile;
  std::optional<std::vector<TestRecord>> Hob; // no HOB store unless given
  bool Auth = true;
  bool WriteServiceReady = true;
};

// The MM core the service allocates from: a fresh one for each test, or one
// handed in that outlives the test, for code whose allocations outlive any
// one test (OpenSSL's tables, once OpenSSL draws on MM pool).
class FixtureCore {
public:
  FixtureCore() : Own(std::in_place), Table(Own->Mmst()) {}
  explicit FixtureCore(EFI_MM_SYSTEM_TABLE *Shared) : Table(Shared) {}
  EFI_MM_SYSTEM_TABLE *Mmst() const { return Table; }

private:
  std::optional<MmCoreEnvironment> Own;
  EFI_MM_SYSTEM_TABLE *Table;
};

class VariableServiceFixture : public ::testing::Test {
protected:
  VariableServiceFixture() = default;
  explicit VariableServiceFixture(EFI_MM_SYSTEM_TABLE *SharedCore) : Core(SharedCore) {}

  FixtureCore Core;
  Ostrel::VARIABLE_SERVICE_STATE State{};
  Bytes NvCopy;
  Bytes VolatileBlock;
  uint8_t *LiveRegion = nullptr;

  ~VariableServiceFixture() override { ResetOstrelGlobals(); }

  // Sets up the stores and the state; the NV region must already be in
  // Region, the live NV region that Fvb writes.
  void StartService(const TestStores &Stores, uint8_t *Region,
                    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb) {
    using namespace Ostrel;
    ReleaseChecks();
    State = {};
    ForgetEnumerationCursor();
    gAtRuntime = FALSE;
    gEndOfDxe = FALSE;
    gReclaimForOsDone = FALSE;
    gMmst = Core.Mmst();
    LiveRegion = Region;
    NvCopy.assign(Region, Region + NV_REGION_SIZE);
    gNvFvHeaderCache = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER *>(NvCopy.data());
    gNvVariableCache = reinterpret_cast<VAR_STORE_HEADER *>(NvCopy.data() + NvHeaderLength);

    VolatileBlock = StoreImage(Stores.Volatile, Stores.Auth, VOLATILE_STORE_SIZE);
    VolatileBlock.resize(VOLATILE_STORE_SIZE + SCRATCH_SIZE, 0xFF);
    State.VolatileStoreBase = reinterpret_cast<uintptr_t>(VolatileBlock.data());
    if (Stores.Hob) {
      UseHobStore(StoreImage(*Stores.Hob, Stores.Auth, 0x1000));
    }

    State.AuthFormat = Stores.Auth;
    State.AuthSupport = FALSE;
    State.MaxVariableSize = MAX_VARIABLE_SIZE;
    State.MaxAuthVariableSize = MAX_AUTH_VARIABLE_SIZE;
    State.VolatileVariableLimit = MAX_VARIABLE_SIZE;
    State.ScratchSize = SCRATCH_SIZE;
    State.CommonSpace = State.CommonUserSpace = State.CommonRuntimeSpace =
        NV_REGION_SIZE - NvHeaderLength - 28;
    for (const StoredRecord &Record : NvRecords()) {
      State.CommonTotalSize += static_cast<UINT32>(
          AlignedRecordSize({.Name = Record.Name, .Data = Record.Data}, Stores.Auth));
    }
    State.NvLastOffset = LastRecordOffset(gNvVariableCache, NvStoreSize, Stores.Auth);
    State.VolatileLastOffset =
        LastRecordOffset(VolatileBlock.data(), VOLATILE_STORE_SIZE, Stores.Auth);
    if (Stores.WriteServiceReady) {
      State.NvStoreBase = reinterpret_cast<uintptr_t>(Region + NvHeaderLength);
      State.FvbInstance = Fvb;
    } else {
      State.NvStoreBase = reinterpret_cast<uintptr_t>(gNvVariableCache);
    }
    gVariableState = &State;

    // The checks as the two stages of start-up register them.
    ResetCheckGlobals();
    ASSERT_EQ(RegisterUefiDefinedChecks(), EFI_SUCCESS);
    if (Stores.WriteServiceReady) {
      ASSERT_EQ(RegisterErrorFlagProperty(), EFI_SUCCESS);
      MarkMorInitRequired();
    }
  }

  // A restart on the same core gives back the pool the last start's checks
  // and language lists took, so that tables of cases can restart at will.
  void ReleaseChecks() {
    if (Ostrel::gMmst != Core.Mmst()) {
      return;
    }
    auto Free = [this](VOID *Pool) {
      if (Pool != nullptr) {
        EXPECT_EQ(Core.Mmst()->MmFreePool(Pool), EFI_SUCCESS);
      }
    };
    for (UINTN Index = 0; Index < Ostrel::gVarCheck.Properties.Count; Index++) {
      Free(Ostrel::gVarCheck.Properties.Items[Index]);
    }
    Free(Ostrel::gVarCheck.Properties.Items);
    Free(reinterpret_cast<VOID *>(Ostrel::gVarCheck.Handlers.Items));
    Free(State.PlatformLangCodes);
    Free(State.LangCodes);
    Free(State.PlatformLang);
    ResetCheckGlobals();
  }

  // A pool copy of Image becomes the HOB store.
  void UseHobStore(const Bytes &Image) {
    VOID *Copy = nullptr;
    ASSERT_EQ(Core.Mmst()->MmAllocatePool(EfiRuntimeServicesData, Image.size(), &Copy),
              EFI_SUCCESS);
    std::memcpy(Copy, Image.data(), Image.size());
    State.HobStoreBase = reinterpret_cast<uintptr_t>(Copy);
    State.HobStoreSize = static_cast<UINT32>(Image.size());
  }

  // The HOB store's bytes; empty once the flush dropped it.
  Bytes HobStore() const {
    const auto *Store =
        reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(State.HobStoreBase));
    return Store == nullptr ? Bytes{} : Bytes(Store, Store + State.HobStoreSize);
  }

  bool Auth() const { return State.AuthFormat; }

  std::vector<StoredRecord> NvRecords() const {
    return ReadStore(NvCopy.data() + NvHeaderLength, NvStoreSize, Auth());
  }
  std::vector<StoredRecord> LiveRecords() const {
    return ReadStore(LiveRegion + NvHeaderLength, NvStoreSize, Auth());
  }
  std::vector<StoredRecord> VolatileRecords() const {
    return ReadStore(VolatileBlock.data(), Ostrel::VOLATILE_STORE_SIZE, Auth());
  }
  std::vector<StoredRecord> HobRecords() const {
    const Bytes Store = HobStore();
    return ReadStore(Store.data(), Store.size(), Auth());
  }

  // The NV cache must hold what the live region holds after every update.
  void ExpectCacheMirrorsLiveRegion() const {
    EXPECT_TRUE(std::equal(NvCopy.begin(), NvCopy.end(), LiveRegion))
        << "the NV cache differs from the live NV region";
  }

  EFI_STATUS Set(const std::u16string &Name, UINT32 Attributes, Bytes Data,
                 const EFI_GUID &Guid = TestVendorGuid) {
    return Ostrel::SetVariable(Name.c_str(), &Guid, Attributes, Data.size(),
                               Data.empty() ? nullptr : Data.data());
  }

  struct ReadBack {
    EFI_STATUS Status;
    Bytes Data;
    UINT32 Attributes;
  };
  // Every name GetNextVariableName returns from an empty name on, with the
  // status that ended the enumeration.
  std::vector<std::u16string> Enumerate(EFI_STATUS *Ended = nullptr) const {
    std::vector<std::u16string> Names;
    CHAR16 Name[128] = {};
    EFI_GUID Guid = {};
    for (size_t Step = 0; Step < 1000; Step++) {
      UINTN Size = sizeof(Name);
      const EFI_STATUS Status = Ostrel::GetNextVariableName(&Size, Name, &Guid);
      if (Status != EFI_SUCCESS) {
        if (Ended != nullptr) {
          *Ended = Status;
        }
        return Names;
      }
      Names.push_back(Name);
    }
    ADD_FAILURE() << "the enumeration does not end";
    return Names;
  }

  ReadBack Get(const std::u16string &Name, const EFI_GUID &Guid = TestVendorGuid) const {
    ReadBack Result{EFI_SUCCESS, Bytes(NV_REGION_SIZE), 0};
    UINTN Size = Result.Data.size();
    Result.Status =
        Ostrel::GetVariable(Name.c_str(), &Guid, &Result.Attributes, &Size, Result.Data.data());
    Result.Data.resize(EFI_ERROR(Result.Status) ? 0 : Size);
    return Result;
  }
};

// The service over a RecordingFvb whose device starts with the NV region.
class VariableServiceTest : public VariableServiceFixture {
protected:
  VariableServiceTest() = default;
  explicit VariableServiceTest(EFI_MM_SYSTEM_TABLE *SharedCore)
      : VariableServiceFixture(SharedCore) {}

  RecordingFvb Fvb;

  void Start(const TestStores &Stores) {
    const Bytes Region = NvRegionImage(Stores.Nv, Stores.Auth);
    std::copy(Region.begin(), Region.end(), Fvb.Device.begin());
    StartService(Stores, Fvb.Device.data(), Fvb.Protocol());
  }

  // Where a store offset of the NV store lies on the device: block and offset.
  static FvbWrite At(size_t StoreOffset, Bytes Data) {
    const size_t DeviceOffset = NvHeaderLength + StoreOffset;
    return {DeviceOffset / RPMB_BLOCK_SIZE, DeviceOffset % RPMB_BLOCK_SIZE, std::move(Data)};
  }
};
