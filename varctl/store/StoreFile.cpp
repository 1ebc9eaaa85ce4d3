// The store file offline: read, its NV store, and a store built from variables.

#include "varctl/store/StoreFile.h"

#include <fstream>
#include <iterator>

#include "FtwWorkArea.h"
#include "HexText.h"
#include "HostError.h"
#include "RpmbStore.h"
#include "SecureBootVariables.h"
#include "VariableAttributes.h"
#include "VariableRecord.h"
#include "rpmb_fvb/format/NvVolumeFormat.h"
#include "varctl/VariableText.h"

namespace StoreTools {

namespace {

// The records of the NV store start right after both headers.
constexpr size_t FIRST_RECORD = NvFormat::RPMB_NV_HEADER_IMAGE_SIZE;

StoredVariable CertDbVariable(const std::vector<StoredVariable> &Variables) {
  StoredVariable CertDb;
  CertDb.Name = CERT_DB_NAME;
  CertDb.Guid = CERT_DB_GUID;
  CertDb.Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                      EFI_VARIABLE_RUNTIME_ACCESS |
                      EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  CertDb.Data = CertDbOf(Variables);
  return CertDb;
}

std::string Named(const StoredVariable &Variable) {
  return Varctl::TextOfGuid(Variable.Guid) + ":" + Varctl::TextOfName(Variable.Name);
}

// Each variable's verdict: empty when it is placed.
std::vector<std::string> Placement(const std::vector<StoredVariable> &Variables,
                                   size_t RecordRoom) {
  std::vector<std::string> Why(Variables.size());
  size_t Used = RecordImage(CertDbVariable(Variables)).size();
  for (size_t Index = 0; Index < Variables.size(); Index++) {
    const StoredVariable &Variable = Variables[Index];
    const size_t Size = RecordSize(Variable);
    const size_t Stored = HEADER_ALIGN(static_cast<uint32_t>(Size));
    // A reclaim that finds a hardware error record refuses every new record
    // beside it (the store keeps no room for their kind), so none comes in.
    if ((Variable.Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0)
      Why[Index] =
          Named(Variable) + ": a hardware error record (HR), and this store keeps no room for them";
    else if (Size > RecordLimit(Variable))
      Why[Index] = Named(Variable) + ": its record takes " + std::to_string(Size) +
                   " bytes, more than the " + std::to_string(RecordLimit(Variable)) +
                   " a record of its kind may";
    else if (Used > RecordRoom || Stored > RecordRoom - Used)
      Why[Index] = Named(Variable) + ": its record (" + std::to_string(Size) +
                   " bytes) no longer fits in the store, " +
                   std::to_string(Used > RecordRoom ? 0 : RecordRoom - Used) + " bytes left";
    else
      Used += Stored;
  }
  return Why;
}

} // namespace

Bytes ReadStoreFile(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  if (!File)
    throw Host::Error{"cannot open the store file " + Path};
  Bytes Store((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  if (Store.size() != RPMB_STORE_SIZE)
    throw Host::Error{Path + " is no store file: it holds " + std::to_string(Store.size()) +
                      " bytes, a store " + std::to_string(RPMB_STORE_SIZE)};
  return Store;
}

ByteView NvStoreOf(const Bytes &StoreFile) {
  ByteView Region(StoreFile.data(), NV_REGION_SIZE);
  UINT16 HeaderLength = 0;
  ByteView Store;
  if (EFI_ERROR(Region.Read16(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), &HeaderLength)) ||
      EFI_ERROR(Region.Slice(HeaderLength, NV_REGION_SIZE - HeaderLength, &Store)))
    return {};
  return Store;
}

std::vector<std::string> WhatDoesNotFit(const std::vector<StoredVariable> &Variables,
                                        size_t RecordRoom) {
  std::vector<std::string> Lines;
  for (std::string &Why : Placement(Variables, RecordRoom))
    if (!Why.empty())
      Lines.push_back(std::move(Why));
  return Lines;
}

std::vector<StoredVariable> ThoseThatFit(const std::vector<StoredVariable> &Variables,
                                         size_t RecordRoom) {
  const std::vector<std::string> Why = Placement(Variables, RecordRoom);
  std::vector<StoredVariable> Placed;
  for (size_t Index = 0; Index < Variables.size(); Index++)
    if (Why[Index].empty())
      Placed.push_back(Variables[Index]);
  return Placed;
}

Bytes RecordsOf(const std::vector<StoredVariable> &Variables, size_t RecordRoom) {
  if (const std::vector<std::string> Refused = WhatDoesNotFit(Variables, RecordRoom);
      !Refused.empty()) {
    std::string Message = "these variables do not fit the store:";
    for (const std::string &Line : Refused)
      Message += "\n  " + Line;
    throw Host::Error{Message};
  }
  Bytes Records = RecordImage(CertDbVariable(Variables));
  for (const StoredVariable &Variable : Variables) {
    const Bytes Record = RecordImage(Variable);
    Records.insert(Records.end(), Record.begin(), Record.end());
  }
  return Records;
}

Bytes BuildStoreFile(const std::vector<StoredVariable> &Variables) {
  static_assert(NV_RECORD_ROOM == NV_REGION_SIZE - FIRST_RECORD);
  const Bytes Records = RecordsOf(Variables, NV_RECORD_ROOM);
  Bytes Store(RPMB_STORE_SIZE, RPMB_ERASED_BYTE);
  NvFormat::BuildNvHeaderImage(Store.data(), AUTHENTICATED_VARIABLE_STORE_GUID);
  std::copy(Records.begin(), Records.end(), Store.begin() + FIRST_RECORD);
  constexpr FTW_WORK_AREA_HEADER_IMAGE Journal = FtwWorkAreaHeaderTemplate(NV_REGION_SIZE);
  std::copy(std::begin(Journal.Bytes), std::end(Journal.Bytes),
            Store.begin() + NV_FTW_WORKING_REGION_OFFSET);
  return Store;
}

} // namespace StoreTools
