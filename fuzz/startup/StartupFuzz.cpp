// Start-up over a damaged RPMB store: the NV region, the working area and
// the spare area as the secure OS hands them back. One input is a list of
// patches over a store in use (the store a first boot leaves, with a few
// variables written); the partition boots on the patched store, serves
// reads, a write and an enumeration, and boots once more on what that left.
// It boots or refuses, and never crashes, hangs or reads outside what it
// owns.
//
// Start-up's salvage of well-formed records is held to its promise as well
// (FUZZ_STARTUP_SALVAGE_ORACLE, on unless built with 0): a variable whose
// record bytes no patch touched is still there, with its data, after the
// first boot. Except when a damaged record in front of it still passes every
// check with a NameSize or DataSize that grew over it: the walk never looks
// inside a record it read as whole (a variable's data could be made to look
// like records), so what lay there is that record's data now.
//
// A patch is a step (FuzzInput's framing): a 16-bit store offset, then the
// bytes written there; a kind with its low bit set fills the patch's length
// (the offset's next 2 bytes) with its first byte instead.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "MmVariableProtocol.h"
#include "RpmbStore.h"
#include "base/Guid.h"
#include "fuzz/support/FuzzInput.h"
#include "fuzz/support/HarnessCheck.h"
#include "fuzz/support/PartitionSession.h"
#include "fuzz/support/UsedStore.h"
#include "variable/store/format/VariableStoreFormat.h"

#ifndef FUZZ_STARTUP_SALVAGE_ORACLE
#define FUZZ_STARTUP_SALVAGE_ORACLE 1
#endif

namespace {

constexpr size_t MaxPatches = 32;
constexpr size_t MaxNames = 256;

// Applies the patches; Touched marks every byte a patch wrote.
Bytes Patched(FuzzInput &Input, std::vector<bool> &Touched) {
  Bytes Store = UsedStore().Image;
  Touched.assign(Store.size(), false);
  for (size_t Patch = 0; Patch < MaxPatches && !Input.Done(); Patch++) {
    FuzzInput::Step Step = Input.TakeStep();
    FuzzInput Body(Step.Body.data(), Step.Body.size());
    const size_t Offset = Body.Take<uint16_t>() % Store.size();
    if (Step.Kind & 1) {
      const size_t Length = std::min<size_t>(Body.Take<uint16_t>(), Store.size() - Offset);
      std::fill_n(Store.begin() + Offset, Length, Body.Take<uint8_t>());
      std::fill_n(Touched.begin() + Offset, Length, true);
    } else {
      const std::span<const uint8_t> Bytes = Body.Rest();
      const size_t Length = std::min(Bytes.size(), Store.size() - Offset);
      std::copy_n(Bytes.begin(), Length, Store.begin() + Offset);
      std::fill_n(Touched.begin() + Offset, Length, true);
    }
  }
  return Store;
}

// Every name the service enumerates, each one read, then one write: what a
// boot does with the store it found.
void UseTheStore(const EFI_MM_VARIABLE_PROTOCOL &Service) {
  CHAR16 Name[256] = {};
  EFI_GUID Guid = {};
  std::vector<uint8_t> Data(0x2000);
  for (size_t Step = 0; Step < MaxNames; Step++) {
    UINTN NameSize = sizeof(Name);
    if (Service.MmGetNextVariableName(&NameSize, Name, &Guid) != EFI_SUCCESS) {
      break;
    }
    UINT32 Attributes = 0;
    UINTN DataSize = Data.size();
    (void)Service.MmGetVariable(Name, &Guid, &Attributes, &DataSize, Data.data());
  }
  static const uint8_t Written[] = {0xC0, 0xFF, 0xEE};
  EFI_GUID Vendor = StoreVendorGuid;
  (void)Service.MmSetVariable(u"AfterDamage", &Vendor, StoreAttributes, sizeof(Written),
                              const_cast<uint8_t *>(Written));
}

// TRUE when the record at RecordStart of Store lies inside a record that
// start-up's walk reads as whole, in the record form the store header names
// (the authenticated one a header rewrite keeps unless it names the plain one).
bool InsideAWholeRecord(const Bytes &Store, size_t RecordStart) {
  EFI_GUID Signature = {};
  std::copy_n(Store.begin() + NvHeaderLength, sizeof(Signature),
              reinterpret_cast<uint8_t *>(&Signature));
  const BOOLEAN AuthFormat = CompareGuid(&Signature, &VARIABLE_STORE_GUID) ? FALSE : TRUE;
  const UINT8 *Region = Store.data();
  const StoreFormat::VARIABLE_STORE_AREA Area = {
      Region + NvHeaderLength + VARIABLE_FIRST_RECORD_OFFSET, Region + NV_REGION_SIZE};
  const UINT8 *Start = Region + RecordStart;
  for (const StoreFormat::VARIABLE_RECORD &Record : StoreFormat::StoreRecords(Area, AuthFormat)) {
    if (Record.Header < Start && Start < Record.Next) {
      return true;
    }
  }
  return false;
}

// The variables of the store in use whose record no patch touched and no
// grown record covers, each still readable with its data.
void CheckSalvage(const EFI_MM_VARIABLE_PROTOCOL &Service, const Bytes &Store,
                  const std::vector<bool> &Touched) {
  for (const StoreVariable &Variable : UsedStore().Variables) {
    if (std::any_of(Touched.begin() + Variable.RecordStart, Touched.begin() + Variable.RecordEnd,
                    [](bool Hit) { return Hit; }) ||
        InsideAWholeRecord(Store, Variable.RecordStart)) {
      continue;
    }
    std::vector<uint8_t> Data(0x2000);
    UINTN Size = Data.size();
    UINT32 Attributes = 0;
    EFI_GUID Vendor = Variable.Guid;
    const EFI_STATUS Status =
        Service.MmGetVariable(Variable.Name.c_str(), &Vendor, &Attributes, &Size, Data.data());
    Data.resize(Status == EFI_SUCCESS ? Size : 0);
    if (Data != Variable.Data) {
      const std::string Name(Variable.Name.begin(), Variable.Name.end());
      std::fprintf(stderr, "finding: the untouched record of %s at 0x%zx was lost (status 0x%x)\n",
                   Name.c_str(), Variable.RecordStart, static_cast<unsigned>(Status));
      std::abort();
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzInput Input(Data, Size);
  std::vector<bool> Touched;
  const Bytes Store = Patched(Input, Touched);
  Bytes Left;
  {
    PartitionSession Session(Store);
    if (const EFI_MM_VARIABLE_PROTOCOL *Service = Session.VariableService()) {
      if (FUZZ_STARTUP_SALVAGE_ORACLE) {
        CheckSalvage(*Service, Store, Touched);
      }
      UseTheStore(*Service);
    }
    Left = Session.Store();
  }
  {
    PartitionSession Again(Left);
    if (const EFI_MM_VARIABLE_PROTOCOL *Service = Again.VariableService()) {
      UseTheStore(*Service);
    }
  }
  AbortOnRecordedFailures();
  return 0;
}
