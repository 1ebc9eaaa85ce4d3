/*
 * Boots a partition session on a first boot's store, writes variables through its variable
 * service, then parses the image it leaves to find the live records. Make does both halves in that
 * order and throws if the service is absent or a write fails. UsedStore keeps the result for the
 * life of the process, so later calls pay for no further boot.
 */
#include "fuzz/support/UsedStore.h"

#include <cstring>
#include <stdexcept>

#include "MmVariableProtocol.h"
#include "fuzz/support/PartitionSession.h"
#include "variable/store/format/VariableStoreFormat.h"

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
    // Taken while the session still exists; the parsing below works on this image alone.
    Used.Image = Session.Store();
  }
  const UINT8 *Region = Used.Image.data();
  const StoreFormat::VARIABLE_STORE_AREA Area =
      StoreFormat::StoreArea(Region + NvHeaderLength, NvStoreSize);
  for (const StoreFormat::VARIABLE_RECORD &Record : StoreFormat::StoreRecords(Area, TRUE)) {
    // Skips the records no longer live, such as the first one written for "Rewritten".
    if (Record.State != VAR_STATE_ADDED) {
      continue;
    }
    // NameSize is in bytes and counts the terminator: "First" has 12, and 12 / 2 - 1 gives 5
    // characters.
    std::u16string Name(Record.NameSize / sizeof(char16_t) - 1, u'\0');
    std::memcpy(Name.data(), Record.Name, Name.size() * sizeof(char16_t));
    // Both offsets count from the start of the image, so they include the volume header that
    // precedes the store area.
    Used.Variables.push_back(
        {std::move(Name), Record.VendorGuid, Bytes(Record.Data, Record.Data + Record.DataSize),
         static_cast<size_t>(Record.Header - Region), static_cast<size_t>(Record.Next - Region)});
  }
  return Used;
}

} // namespace

const UsedStoreImage &UsedStore() {
  // If Make throws, the static stays uninitialised and the next call runs it again.
  static const UsedStoreImage Used = Make();
  return Used;
}
