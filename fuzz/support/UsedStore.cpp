#include "fuzz/support/UsedStore.h"

#include <stdexcept>

#include "MmVariableProtocol.h"
#include "fuzz/support/PartitionSession.h"

namespace {

UsedStoreImage Make() {
  const std::vector<std::pair<std::u16string, Bytes>> Written = {
      {u"First", {1, 2, 3, 4}},
      {u"Rewritten", {5, 6}},
      {u"Long", Bytes(300, 0x77)},
      {u"Rewritten", {7, 8, 9}},
  };
  UsedStoreImage Used;
  {
    PartitionSession Session(FirstBootStore());
    const EFI_MM_VARIABLE_PROTOCOL *Service = Session.VariableService();
    if (Service == nullptr) {
      throw std::runtime_error("the variable service did not start on a first boot's store");
    }
    for (auto [Name, Data] : Written) {
      EFI_GUID Vendor = StoreVendorGuid;
      if (Service->MmSetVariable(Name.c_str(), &Vendor, StoreAttributes, Data.size(),
                                 Data.data()) != EFI_SUCCESS) {
        throw std::runtime_error("a write to a first boot's store failed");
      }
    }
    Used.Image = Session.Store();
  }
  for (const StoredRecord &Record :
       ReadStore(Used.Image.data() + NvHeaderLength, NvStoreSize, true)) {
    if (Record.State != VAR_STATE_ADDED) {
      continue;
    }
    const size_t Start = NvHeaderLength + Record.Offset;
    const size_t Size =
        AlignedRecordSize({.Name = Record.Name, .Data = Record.Data}, /*Auth=*/true);
    Used.Variables.push_back({Record.Name, Record.Data, Start, Start + Size});
  }
  return Used;
}

} // namespace

const UsedStoreImage &UsedStore() {
  static const UsedStoreImage Used = Make();
  return Used;
}
