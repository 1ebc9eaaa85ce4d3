// A store in use, made once by the partition itself: a first boot on a
// blank device, then a few variables written through the variable service
// (one rewritten, so that the store holds a deleted record too). The
// records' names, GUIDs and places in the store are kept for the start-up target's oracle.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/SecureOs.h"
#include "tests/variable/VariableStoreImage.h"

struct StoreVariable {
  std::u16string Name;
  EFI_GUID Guid;
  Bytes Data;
  // The bytes of its live record, as offsets into the store.
  size_t RecordStart;
  size_t RecordEnd;
};

struct UsedStoreImage {
  Bytes Image;
  std::vector<StoreVariable> Variables;
};

inline constexpr EFI_GUID StoreVendorGuid = TestVendorGuid;
inline constexpr UINT32 StoreAttributes = NvBsRt;

const UsedStoreImage &UsedStore();
