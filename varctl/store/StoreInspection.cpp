// The inspection of a store file: each region read by the partition's own
// libraries, then printed.

#include <algorithm>
#include <cstring>
#include <optional>

#include "varctl/store/StoreInspection.h"

#include <cstring>
#include <sstream>

#include "FtwWorkArea.h"
#include "GuidText.h"
#include "HexText.h"
#include "RpmbStore.h"
#include "VariableRecord.h"
#include "base/Guid.h"
#include "client/SecureBootSigning.h"
#include "ftw/format/WorkAreaLayout.h"
#include "rpmb_fvb/format/NvVolumeFormat.h"
#include "varctl/VariableText.h"
#include "varctl/store/StartupPrediction.h"
#include "varctl/store/StoreFile.h"
#include "variable/store/format/VariableStoreFormat.h"
#include "variable/store/format/VariableStoreSearch.h"

namespace StoreTools {

namespace {

using HostText::Hex;
using Varctl::Json;

std::vector<HeaderCheck> VolumeChecks(const ByteView &Region) {
  EFI_FIRMWARE_VOLUME_HEADER Header = {};
  (void)Region.CopyOut(0, &Header, sizeof(Header));
  UINT16 Sum = 1;
  const bool LengthFits =
      Header.HeaderLength >= sizeof(Header) && Header.HeaderLength < Region.Length();
  if (LengthFits)
    (void)Region.Sum16(0, Header.HeaderLength, &Sum);
  return {
      {"signature _FVH", Header.Signature == EFI_FVH_SIGNATURE},
      {"revision 2", Header.Revision == EFI_FVH_REVISION},
      {"file system GUID of NV data",
       CompareGuid(&Header.FileSystemGuid, &NV_DATA_FV_GUID) == TRUE},
      {"length " + Hex(RPMB_STORE_SIZE), Header.FvLength == RPMB_STORE_SIZE},
      {"header length " + std::to_string(Header.HeaderLength) + " inside the region", LengthFits},
      {"checksum", Sum == 0},
  };
}

std::vector<HeaderCheck> StoreChecks(const ByteView &Store, uint32_t RegionRoom) {
  VAR_STORE_HEADER Header = {};
  const bool Read = !EFI_ERROR(Store.CopyOut(0, &Header, sizeof(Header)));
  return {
      {"signature of an authenticated store",
       Read && CompareGuid(&Header.Signature, &AUTHENTICATED_VARIABLE_STORE_GUID) == TRUE},
      {"size " + Hex(Header.Size) + " fills the NV region", Read && Header.Size == RegionRoom},
      {"format 0x5A (ready)", Read && Header.Format == VAR_STORE_FORMAT_READY},
      {"state 0xFE (good)", Read && Header.State == VAR_STORE_STATE_GOOD},
  };
}

std::string StateName(uint8_t State) {
  switch (State) {
  case VAR_STATE_ADDED:
    return "added";
  case VAR_STATE_IN_TRANSITION:
    return "in transition";
  case VAR_STATE_HEADER_VALID:
    return "header valid (unfinished)";
  case VAR_STATE_ADDED &VAR_STATE_DELETED_MASK:
  case VAR_STATE_IN_TRANSITION &VAR_STATE_DELETED_MASK:
    return "deleted";
  case VAR_STATE_ERASED:
    return "header being written";
  default:
    return "unknown";
  }
}

std::string FlagsOf(uint8_t State, std::initializer_list<std::pair<uint8_t, const char *>> Flags) {
  std::string Text;
  for (const auto &[Flag, Name] : Flags)
    if (FtwFlagSet(State, Flag))
      Text += (Text.empty() ? "" : ",") + std::string(Name);
  return Text.empty() ? "none" : Text;
}

std::string HeaderFlags(uint8_t State) {
  return FlagsOf(State, {{HDR_STATE_ALLOCATED, "allocated"},
                         {HDR_STATE_RECORDS_READY, "records-ready"},
                         {HDR_STATE_COMPLETE, "complete"}});
}

std::string RecordFlags(uint8_t State) {
  return FlagsOf(State, {{REC_STATE_BOOT_BLOCK, "boot-block"},
                         {REC_STATE_SPARE_DONE, "spare-done"},
                         {REC_STATE_TARGET_DONE, "target-done"}});
}

void ReadRecords(const ByteView &Region, uint32_t StoreOffset, StoreInspection &Seen) {
  using namespace StoreFormat;
  ByteView Store;
  if (EFI_ERROR(Region.From(StoreOffset, &Store)))
    return;
  const BOOLEAN Auth = Seen.AuthFormat ? TRUE : FALSE;
  const VARIABLE_STORE_AREA Area = StoreArea(Store.Bytes(), Store.Length());
  const VARIABLE_READ_CONTEXT Context = {Auth, FALSE,
                                         RECORD_CHOICE::FIRST_ADDED_ELSE_LAST_IN_TRANSITION};
  const auto OffsetOf = [&](const UINT8 *At) { return static_cast<uint32_t>(At - Region.Bytes()); };
  uint32_t Live = 0;
  for (const VARIABLE_RECORD &Record : StoreRecords(Area, Auth)) {
    RecordSeen Entry;
    Entry.Offset = OffsetOf(Record.Header);
    Entry.State = Record.State;
    Entry.Attributes = Record.Attributes;
    Entry.NameWellFormed = HasWellFormedName(Record);
    Entry.Name.resize(Record.NameSize / 2);
    std::memcpy(Entry.Name.data(), Record.Name, Entry.Name.size() * 2);
    if (!Entry.Name.empty() && Entry.Name.back() == u'\0')
      Entry.Name.pop_back();
    Entry.Guid = Record.VendorGuid;
    Entry.NameSize = Record.NameSize;
    Entry.DataSize = Record.DataSize;
    Entry.StoredSize = StoredRecordSize(Record);
    if (Auth)
      Entry.TimeStamp = Record.TimeStamp;
    Entry.IsTheVariable =
        IsLiveRecord(Record) && Entry.NameWellFormed && IsCountingRecord(Context, Record, Area);
    if (Entry.IsTheVariable)
      Live += Entry.StoredSize;
    Seen.Records.push_back(std::move(Entry));
  }
  const UINT8 *End = EndOfRecords(Area.Start, Area.End, Auth);
  Seen.EndOfRecords = OffsetOf(End);
  Seen.StoreEnd = OffsetOf(Area.End);
  Seen.FreeBytes = static_cast<uint32_t>(Area.End - End);
  Seen.ReclaimableBytes = static_cast<uint32_t>(End - Area.Start) - Live;
  for (const UINT8 *At = End; At < Area.End; At++) {
    if (*At != 0xFF) {
      Seen.FirstStrayByte = OffsetOf(At);
      break;
    }
  }
}

void ReadJournal(const ByteView &Area, StoreInspection &Seen) {
  Seen.JournalHeaderValid = FtwFormat::IsWorkAreaHeaderOf(Area, Area.Length()) == TRUE;
  Seen.JournalErased = std::all_of(Area.Bytes(), Area.Bytes() + Area.Length(),
                                   [](UINT8 Byte) { return Byte == 0xFF; });
  if (!Seen.JournalHeaderValid)
    return;
  UINT64 Position = FTW_WORK_AREA_HEADER_SIZE;
  for (;;) {
    FTW_WRITE_HEADER Header;
    if (EFI_ERROR(FtwFormat::ReadWriteHeader(Area, Position, &Header)) ||
        Header.HeaderState == 0xFF)
      return;
    WriteSetSeen Set{static_cast<uint32_t>(Position),
                     Header.HeaderState,
                     Header.OwnerId,
                     Header.RecordCount,
                     Header.PrivateSize,
                     {}};
    UINT64 RecordAt = Position + FTW_WRITE_HEADER_SIZE;
    for (UINT64 Index = 0; Index < Header.RecordCount; Index++) {
      FTW_WRITE_RECORD Record;
      if (EFI_ERROR(FtwFormat::ReadWriteRecord(Area, RecordAt, &Record)))
        break;
      Set.Records.push_back({static_cast<uint32_t>(RecordAt), Record.RecordState, Record.Lba,
                             Record.Offset, Record.Length, Record.SpareRelativeOffset});
      RecordAt += FTW_RECORD_SIZE + Header.PrivateSize;
    }
    Seen.WriteSets.push_back(std::move(Set));
    const UINT64 Size = FtwFormat::WriteSetSizeOf(Header);
    if (!FtwFlagSet(Header.HeaderState, HDR_STATE_COMPLETE) || Size >= Area.Length() - Position)
      return;
    Position += Size;
  }
}

std::string Mark(bool Passed) {
  return Passed ? "ok  " : "FAIL";
}

} // namespace

std::string VerdictText(Verdict Outcome) {
  switch (Outcome) {
  case Verdict::BootsAsIs:
    return "boots as is";
  case Verdict::Repaired:
    return "repaired at the next boot";
  case Verdict::Formatted:
    return "formatted at the next boot";
  case Verdict::Refused:
    return "refused at every boot";
  }
  return "";
}

StoreInspection InspectStore(const Bytes &StoreFile) {
  StoreInspection Seen;
  const ByteView Region(StoreFile.data(), NV_REGION_SIZE);
  Seen.VolumeChecks = VolumeChecks(Region);
  UINT16 HeaderLength = 0;
  (void)Region.Read16(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), &HeaderLength);
  ByteView Store;
  if (HeaderLength % 4 == 0 && !EFI_ERROR(Region.From(HeaderLength, &Store))) {
    Seen.StoreChecks = StoreChecks(Store, NV_REGION_SIZE - HeaderLength);
    EFI_GUID Signature = {};
    (void)Store.ReadGuid(0, &Signature);
    Seen.AuthFormat = CompareGuid(&Signature, &AUTHENTICATED_VARIABLE_STORE_GUID);
    ReadRecords(Region, HeaderLength, Seen);
  }
  ReadJournal(ByteView(StoreFile.data() + NV_FTW_WORKING_REGION_OFFSET, NV_REGION_SIZE), Seen);
  Seen.RestartSteps = PredictRestart(StoreFile).Steps;
  Seen.Startup = PredictStartup(StoreFile);
  return Seen;
}

std::string InspectionText(const StoreInspection &Seen) {
  std::ostringstream Out;
  Out << "NV region (0x0000, 16 KiB)\n  firmware volume header:\n";
  for (const HeaderCheck &Check : Seen.VolumeChecks)
    Out << "    " << Mark(Check.Passed) << " " << Check.What << "\n";
  Out << "  variable store header:\n";
  for (const HeaderCheck &Check : Seen.StoreChecks)
    Out << "    " << Mark(Check.Passed) << " " << Check.What << "\n";
  Out << "  records (" << Seen.Records.size() << "):\n";
  for (const RecordSeen &Record : Seen.Records) {
    Out << "    " << Hex(Record.Offset, 4) << " " << Hex(Record.State, 2) << " "
        << StateName(Record.State) << (Record.IsTheVariable ? "" : " (not the variable)") << " "
        << Varctl::TextOfAttributes(Record.Attributes) << " " << Varctl::TextOfGuid(Record.Guid)
        << ":" << Varctl::TextOfName(Record.Name) << " name " << Record.NameSize << " data "
        << Record.DataSize << " stored " << Record.StoredSize;
    if (Record.TimeStamp && (Record.Attributes & 0x20) != 0)
      Out << " time " << MmClient::TimeText(*Record.TimeStamp);
    Out << "\n";
  }
  Out << "  records end at " << Hex(Seen.EndOfRecords, 4) << "; free " << Seen.FreeBytes
      << " bytes to " << Hex(Seen.StoreEnd, 4) << "; reclaimable " << Seen.ReclaimableBytes
      << " bytes\n";
  if (Seen.FirstStrayByte)
    Out << "  not erased after the records: first at " << Hex(*Seen.FirstStrayByte, 4) << "\n";
  Out << "fault-tolerant write journal (0x4000, 16 KiB)\n  header: "
      << (Seen.JournalHeaderValid ? "valid"
          : Seen.JournalErased    ? "erased (a new journal is written at the next boot)"
                                  : "NOT valid")
      << "\n";
  for (const WriteSetSeen &Set : Seen.WriteSets) {
    Out << "  write set " << Hex(Set.Offset, 4) << " " << HeaderFlags(Set.State) << " owner "
        << HostText::FormatGuid(Set.Owner) << " records " << Set.RecordCount << " private "
        << Set.PrivateSize << "\n";
    for (const JournalRecordSeen &Record : Set.Records)
      Out << "    record " << Hex(Record.Offset, 4) << " " << RecordFlags(Record.State) << " lba "
          << Record.Lba << " offset " << Hex(Record.TargetOffset) << " length "
          << Hex(Record.Length) << " spare-relative " << Record.SpareRelativeOffset << "\n";
  }
  Out << "  a restart would: ";
  if (Seen.RestartSteps.empty())
    Out << "nothing\n";
  for (size_t Index = 0; Index < Seen.RestartSteps.size(); Index++)
    Out << (Index == 0 ? "" : "                   ") << Seen.RestartSteps[Index] << "\n";
  Out << "damage found at start-up:" << (Seen.Startup.Damage.empty() ? " none" : "") << "\n";
  for (const std::string &Line : Seen.Startup.Damage)
    Out << "  " << Line << "\n";
  Out << "verdict: " << VerdictText(Seen.Startup.Outcome) << "\n";
  for (const std::string &Line : Seen.Startup.Steps)
    Out << "  " << Line << "\n";
  return Out.str();
}

void PutInspection(Json &Document, const StoreInspection &Seen) {
  const auto Checks = [](const std::vector<HeaderCheck> &List) {
    Json Result = Json::array();
    for (const HeaderCheck &Check : List)
      Result.push_back({{"check", Check.What}, {"passed", Check.Passed}});
    return Result;
  };
  Json Records = Json::array();
  for (const RecordSeen &Record : Seen.Records) {
    Json Entry = {{"offset", Record.Offset},
                  {"state", Record.State},
                  {"state_name", StateName(Record.State)},
                  {"is_the_variable", Record.IsTheVariable}};
    Varctl::PutAttributes(Entry, Record.Attributes);
    Varctl::PutVariable(Entry, Record.Name, Record.Guid);
    Entry["name_size"] = Record.NameSize;
    Entry["data_size"] = Record.DataSize;
    Entry["stored_size"] = Record.StoredSize;
    if (Record.TimeStamp)
      Entry["time"] = MmClient::TimeText(*Record.TimeStamp);
    Records.push_back(std::move(Entry));
  }
  Json Sets = Json::array();
  for (const WriteSetSeen &Set : Seen.WriteSets) {
    Json Entry = {{"offset", Set.Offset},
                  {"state", Set.State},
                  {"flags", HeaderFlags(Set.State)},
                  {"owner", HostText::FormatGuid(Set.Owner)},
                  {"record_count", Set.RecordCount},
                  {"private_size", Set.PrivateSize},
                  {"records", Json::array()}};
    for (const JournalRecordSeen &Record : Set.Records)
      Entry["records"].push_back({{"offset", Record.Offset},
                                  {"state", Record.State},
                                  {"flags", RecordFlags(Record.State)},
                                  {"lba", Record.Lba},
                                  {"target_offset", Record.TargetOffset},
                                  {"length", Record.Length},
                                  {"spare_relative_offset", Record.SpareRelativeOffset}});
    Sets.push_back(std::move(Entry));
  }
  Document["nv_region"] = {
      {"volume_header", Checks(Seen.VolumeChecks)},
      {"store_header", Checks(Seen.StoreChecks)},
      {"authenticated", Seen.AuthFormat},
      {"records", std::move(Records)},
      {"end_of_records", Seen.EndOfRecords},
      {"store_end", Seen.StoreEnd},
      {"free_bytes", Seen.FreeBytes},
      {"reclaimable_bytes", Seen.ReclaimableBytes},
      {"first_stray_byte", Seen.FirstStrayByte ? Json(*Seen.FirstStrayByte) : Json(nullptr)}};
  Document["journal"] = {{"header_valid", Seen.JournalHeaderValid},
                         {"erased", Seen.JournalErased},
                         {"write_sets", std::move(Sets)},
                         {"restart", Seen.RestartSteps}};
  Document["damage"] = Seen.Startup.Damage;
  Document["verdict"] = VerdictText(Seen.Startup.Outcome);
  Document["startup"] = Seen.Startup.Steps;
}

} // namespace StoreTools
