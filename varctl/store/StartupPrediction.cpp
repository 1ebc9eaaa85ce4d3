// The next start-up of a store file, step by step as the images take it.

#include <algorithm>
#include <cstring>
#include <optional>

#include "varctl/store/StartupPrediction.h"

#include "FtwWorkArea.h"
#include "HexText.h"
#include "RpmbStore.h"
#include "VariableRecord.h"
#include "base/Guid.h"
#include "ftw/format/WorkAreaLayout.h"
#include "rpmb_fvb/format/NvStoreRecords.h"
#include "rpmb_fvb/format/NvVolumeFormat.h"
#include "varctl/VariableText.h"
#include "varctl/store/StoreFile.h"
#include "variable/store/format/VariableStoreFormat.h"
#include "variable/store/format/VariableStoreSearch.h"

namespace StoreTools {

namespace {

using HostText::Hex;

// The journal's geometry in the store: the working area, then the spare area
// that stages a rewrite of whole blocks.
constexpr UINT32 WORK_AREA = NV_FTW_WORKING_REGION_OFFSET;
constexpr UINT32 SPARE_AREA = NV_FTW_SPARE_REGION_OFFSET;
constexpr UINT32 AREA_LENGTH = NV_REGION_SIZE;
// A refresh compacts an area with less room than a header and a record.
constexpr UINT64 MIN_FREE_SPACE = FTW_WRITE_HEADER_SIZE + FTW_RECORD_SIZE;

// A view into Store, not a copy: later writes to the working area show through it, and Store must
// outlive it. Store has to reach at least to the area's end, as nothing here checks its size.
ByteView WorkAreaOf(const Bytes &Store) {
  return ByteView(Store.data() + WORK_AREA, AREA_LENGTH);
}

// Finds the last write header and then, from that header, its last record. Both positions start as
// FTW_NO_POSITION, so they are defined even if a walk sets neither; the statuses are dropped
// because callers judge the result by its positions and state.
FtwFormat::FTW_LAST_WRITE LastWriteIn(const ByteView &Area) {
  UINTN Header = FtwFormat::FTW_NO_POSITION;
  UINTN Record = FtwFormat::FTW_NO_POSITION;
  (void)FtwFormat::FindLastHeader(Area, &Header);
  (void)FtwFormat::FindLastRecord(Area, Header, &Record);
  return {Area, Header, Record};
}

// The spare image of the last record copied over its target, as a restart
// does; the steps say what and where.
void CopySpareImage(const FtwFormat::FTW_LAST_WRITE &Last, Bytes &Store,
                    std::vector<std::string> &Steps) {
  FTW_WRITE_RECORD Record;
  if (EFI_ERROR(FtwFormat::ReadWriteRecord(Last.Area, Last.Record, &Record)))
    return;
  // The record gives its target relative to the start of the spare area, so a target in front of
  // that area has a negative offset. The sum is signed to let one that falls before the store's
  // start show as below zero.
  const int64_t Target = int64_t{SPARE_AREA} + Record.SpareRelativeOffset;
  // Counted from the start of the spare area up to the record's end, in whole blocks. The copy
  // starts at the spare area's first byte and not at Record.Offset, so the bytes in front of the
  // record's data are copied with it.
  const UINT64 Length =
      FtwFormat::BlocksSpanned(Record.Offset + Record.Length, RPMB_BLOCK_SIZE) * RPMB_BLOCK_SIZE;
  // The sign is tested first, which makes the cast to UINT64 sound. The target must end at or
  // before SPARE_AREA; that also keeps source and target from overlapping, which copy_n needs. The
  // length test keeps the read inside the spare area.
  if (Target < 0 || Length > AREA_LENGTH || static_cast<UINT64>(Target) + Length > SPARE_AREA) {
    Steps.push_back("the write set at " + Hex(Last.Header) +
                    " names a target outside the NV region and the working area: nothing "
                    "is copied, the set is closed");
    return;
  }
  std::copy_n(Store.begin() + SPARE_AREA, Length, Store.begin() + Target);
  Steps.push_back("the write set at " + Hex(Last.Header) + " had its spare image: " + Hex(Length) +
                  " bytes copied from the spare area over store offset " +
                  Hex(static_cast<UINT64>(Target)) + ", then the set closed");
}

// A working area without room for another set, or whose walk leaves it, is
// compacted before anything else: its header, then the last set if that is an
// open one the walk could place, then erased bytes.
void CompactFullArea(Bytes &Store, std::vector<std::string> &Steps) {
  // Area looks into Store, so every read through it, the open set's header included, has to come
  // before the compacted bytes are copied back at the end.
  const ByteView Area = WorkAreaOf(Store);
  UINTN Header = FtwFormat::FTW_NO_POSITION;
  UINTN Record = FtwFormat::FTW_NO_POSITION;
  const EFI_STATUS HeaderFound = FtwFormat::FindLastHeader(Area, &Header);
  const EFI_STATUS RecordFound = FtwFormat::FindLastRecord(Area, Header, &Record);
  // Nothing to do when both walks succeed and enough room is left, measured from the last header
  // to the area's end. The test for FTW_NO_POSITION comes before the subtraction, which would be
  // meaningless with it.
  if (!EFI_ERROR(HeaderFound) && !EFI_ERROR(RecordFound) && Header != FtwFormat::FTW_NO_POSITION &&
      Area.Length() - Header >= MIN_FREE_SPACE)
    return;
  const bool IsOpen = FtwFormat::FTW_LAST_WRITE{Area, Header, Record}.IsOpen();
  // Built in a separate, erased buffer, because the set moves down within the same area and its
  // old and new places may overlap. What is not copied in is left erased.
  Bytes Compacted(AREA_LENGTH, RPMB_ERASED_BYTE);
  std::copy_n(Store.begin() + WORK_AREA, FTW_WORK_AREA_HEADER_SIZE, Compacted.begin());
  FTW_WRITE_HEADER Open;
  // The set is kept only if the header walk succeeded, the set is open and its header can be read,
  // since its size comes from that header. A set kept from area offset Header then starts right
  // behind the working area's own header.
  const bool Keeps = !EFI_ERROR(HeaderFound) && IsOpen &&
                     !EFI_ERROR(FtwFormat::ReadWriteHeader(Area, Header, &Open));
  if (Keeps)
    std::copy_n(Store.begin() + WORK_AREA + Header, FtwFormat::WriteSetSizeOf(Open),
                Compacted.begin() + FTW_WORK_AREA_HEADER_SIZE);
  std::copy(Compacted.begin(), Compacted.end(), Store.begin() + WORK_AREA);
  // Three outcomes: an open set moved along, an open set that could not be placed and is dropped,
  // and a last set that was not open and needs no keeping.
  Steps.push_back(Keeps    ? "the working area is full: it is compacted, keeping its open set"
                  : IsOpen ? "the working area's last set runs past it: the area is compacted and "
                             "that set dropped, its target as it was"
                           : "the working area is full: it is compacted");
}

// Copies the name bytewise, so Record.Name needs no alignment, and cuts its terminators. A
// NameSize of 10 holding "Boot" and its terminator gives five units, of which four remain.
std::string RecordName(const StoreFormat::VARIABLE_RECORD &Record) {
  std::u16string Name(Record.NameSize / 2, u'\0');
  std::memcpy(Name.data(), Record.Name, Name.size() * 2);
  while (!Name.empty() && Name.back() == u'\0')
    Name.pop_back();
  return Varctl::TextOfName(Name);
}

} // namespace

// Plays the restart on StoreAfter, a full copy, and leaves StoreFile as it was. The order matters:
// first a valid working area header, then room in the area, and only then the last write set,
// whose place the compaction may have changed.
RestartPrediction PredictRestart(const Bytes &StoreFile) {
  RestartPrediction Restart{{}, StoreFile};
  Bytes &Store = Restart.StoreAfter;
  if (!FtwFormat::IsWorkAreaHeaderOf(WorkAreaOf(Store), AREA_LENGTH)) {
    const ByteView SpareCopy(Store.data() + SPARE_AREA, AREA_LENGTH);
    // A spare area that starts with a valid working area header holds the staged copy of a working
    // area, so it is copied back whole. The steps below then run on the restored area.
    if (FtwFormat::IsWorkAreaHeaderOf(SpareCopy, AREA_LENGTH)) {
      std::copy_n(Store.begin() + SPARE_AREA, AREA_LENGTH, Store.begin() + WORK_AREA);
      Restart.Steps.push_back("the working area's rewrite was cut short: it is finished from "
                              "the spare area, and its open write set closed");
    } else {
      // Erased first and the header laid over it, so no old write set remains behind the new
      // header. With no set left to replay, the restart ends here.
      std::fill_n(Store.begin() + WORK_AREA, AREA_LENGTH, RPMB_ERASED_BYTE);
      constexpr FTW_WORK_AREA_HEADER_IMAGE Template = FtwWorkAreaHeaderTemplate(AREA_LENGTH);
      std::copy(std::begin(Template.Bytes), std::end(Template.Bytes), Store.begin() + WORK_AREA);
      Restart.Steps.push_back("the working area has no valid header: a new, empty one is "
                              "written (whatever the old one held is not replayed)");
      return Restart;
    }
  }
  CompactFullArea(Store, Restart.Steps);
  // Read after the compaction, because that may have moved the last set: Last.Header in the
  // messages below is the offset in the compacted area.
  const FtwFormat::FTW_LAST_WRITE Last = LastWriteIn(WorkAreaOf(Store));
  // At most one branch applies, tried in this order; the final one takes the open sets that the
  // three special cases leave over. Only the copy of a spare image changes the store's bytes here.
  if (FtwFormat::NeverStaged(Last)) {
    Restart.Steps.push_back("the write set at " + Hex(Last.Header) +
                            " never got its spare image: it is given up, its target as it was");
  } else if (FtwFormat::FinishedButOpen(Last)) {
    Restart.Steps.push_back("the write set at " + Hex(Last.Header) +
                            " has all its records done: it is closed");
  } else if (FtwFormat::AwaitsCopy(Last)) {
    CopySpareImage(Last, Store, Restart.Steps);
  } else if (Last.IsOpen()) {
    Restart.Steps.push_back("the write set at " + Hex(Last.Header) +
                            " is open: it waits for its owner to go on with it");
  }
  // The last write is looked up afresh, as the steps above may have changed the store since Last
  // was read.
  if (FtwFormat::StrayBytesAfterLastSet(LastWriteIn(WorkAreaOf(Store))))
    Restart.Steps.push_back("the working area holds bytes after its last set: it is compacted");
  return Restart;
}

// Reads NvStore without changing it: Found gets what is wrong, Done what the repair does about it.
// Offsets in the messages count from the start of NvStore, not of the store file.
StoreDamage DamageInNvStore(const ByteView &NvStore) {
  using namespace StoreFormat;
  StoreDamage Damage;
  EFI_GUID Signature = {};
  (void)NvStore.ReadGuid(0, &Signature);
  // The store's signature decides which record layout the whole walk uses. Signature starts
  // zeroed, so it holds a defined value for the comparison even if the read sets nothing.
  const BOOLEAN Auth = CompareGuid(&Signature, &AUTHENTICATED_VARIABLE_STORE_GUID) ? TRUE : FALSE;
  const VARIABLE_STORE_AREA Area = StoreArea(NvStore.Bytes(), NvStore.Length());
  const auto Offset = [&](const UINT8 *At) {
    return Hex(static_cast<UINT64>(At - NvStore.Bytes()));
  };
  // The walk as start-up takes it: past damaged bytes to the next record
  // from which the chain reaches the erased end.
  UINT64 Dropped = 0;
  size_t Salvaged = 0;
  bool AfterDamage = false;
  const UINT8 *Position = Area.Start;
  VARIABLE_RECORD Record;
  bool Damaged = false;
  // Position is where the walk stood and Record.Header where the next record was found. With
  // damage, the gap between them is what gets dropped: from 0x200 to 0x260 it adds 0x60, or 96
  // bytes.
  while (NextRecord(Position, Area.End, Auth, &Record, &Damaged)) {
    if (Damaged) {
      AfterDamage = true;
      Dropped += static_cast<UINT64>(Record.Header - Position);
      Damage.Found.push_back("damaged bytes from store offset " + Offset(Position) + " to " +
                             Offset(Record.Header) + ": the walk goes on at the record there");
    }
    // AfterDamage stays set once damage is met, so every live, well-named record from there on
    // counts as salvaged, not just the first.
    if (AfterDamage && IsLiveRecord(Record) && HasWellFormedName(Record)) {
      Salvaged++;
      Damage.Found.push_back("salvaged: the record at store offset " + Offset(Record.Header) +
                             " (" + Varctl::TextOfGuid(Record.VendorGuid) + ":" +
                             RecordName(Record) + ")");
    }
    Position = Record.Next;
  }
  const UINT8 *End = EndOfRecords(Area.Start, Area.End, Auth);
  const UINT8 *Stray = std::find_if(End, Area.End, [](UINT8 Byte) { return Byte != 0xFF; });
  if (Stray != Area.End) {
    // The whole tail counts from the end of the records, not from the first stray byte. With
    // records ending at 0x1000, an area end of 0x4000 and a stray byte at 0x1200, Dropped grows by
    // 0x3000.
    Dropped += static_cast<UINT64>(Area.End - End);
    Damage.Found.push_back("the records end at store offset " + Offset(End) +
                           ", yet the bytes from " + Offset(Stray) + " on are not erased");
  }
  if (AfterDamage || Stray != Area.End)
    Damage.Done.push_back("the stage-two repair reclaims the store: " + std::to_string(Dropped) +
                          " damaged or stray bytes are dropped, every record the walk reads is "
                          "kept (" +
                          std::to_string(Salvaged) + " salvaged after damage)");
  return Damage;
}

namespace {

// Pellin's decision for a store whose volume fails its checks: the headers
// alone written again when records lie behind them, else a format of Length
// bytes. Applied to Store; Startup says which.
void RepairOrFormat(Bytes &Store, UINT32 Length, StartupPrediction &Startup) {
  EFI_GUID Signature;
  // The signature found with the records goes into the new headers, so that the records behind
  // them are still read in the layout they were written in.
  if (NvFormat::FindNvStoreRecords(ByteView(Store.data(), NV_REGION_SIZE), &Signature)) {
    NvFormat::BuildNvHeaderImage(Store.data(), Signature);
    Startup.Outcome = Verdict::Repaired;
    Startup.Steps.push_back("the volume and store headers alone are written again (the records "
                            "behind them are kept)");
    return;
  }
  // Length is either the NV region or the whole store, and Store must be at least that long. The
  // erase comes first, as it would wipe the headers otherwise.
  std::fill_n(Store.begin(), Length, RPMB_ERASED_BYTE);
  NvFormat::BuildNvHeaderImage(Store.data(), AUTHENTICATED_VARIABLE_STORE_GUID);
  Startup.Outcome = Verdict::Formatted;
  Startup.Steps.push_back(
      std::string(Length == NV_REGION_SIZE ? "the NV region" : "the whole store") +
      " is erased and formatted: no record lies behind the headers, every "
      "variable is lost");
}

} // namespace

// Follows one copy of the store, After, through the start-up: restart or format, then the store
// header's check, then the record walk. Each stage judges the bytes the one before it left, and a
// later stage may replace the outcome set earlier.
StartupPrediction PredictStartup(const Bytes &StoreFile) {
  StartupPrediction Startup;
  const ByteView Loaded(StoreFile.data(), StoreFile.size());
  Bytes After = StoreFile;
  if (!NvFormat::HoldsNvVolume(Loaded) && !NvFormat::JournalInForce(Loaded)) {
    Startup.Damage.push_back(
        "the NV volume's headers fail their checks and no journal is in force");
    // Without a valid volume or a journal in force there is nothing to replay, so a format takes
    // the whole store, journal areas included.
    RepairOrFormat(After, RPMB_STORE_SIZE, Startup);
  } else {
    const RestartPrediction Restart = PredictRestart(StoreFile);
    Startup.Steps = Restart.Steps;
    if (!Restart.Steps.empty())
      Startup.Outcome = Verdict::Repaired;
    After = Restart.StoreAfter;
    // Checked again after the restart, because its copy may have restored broken headers or
    // written over good ones.
    if (!NvFormat::HoldsNvVolume(ByteView(After.data(), After.size()))) {
      Startup.Damage.push_back("the NV volume's headers fail their checks, after the journal's "
                               "restart too");
      // Here the journal was in use, so a format stays within the NV region and leaves the working
      // and spare areas as the restart left them.
      RepairOrFormat(After, NV_REGION_SIZE, Startup);
    }
  }
  // A freshly formatted store has no records to walk, so the verdict is final.
  if (Startup.Outcome == Verdict::Formatted)
    return Startup;
  // NvStore is taken from After, not from StoreFile, so that damage the restart already mended is
  // not reported. It looks into After, which must stay unchanged while it is used.
  const ByteView NvStore = NvStoreOf(After);
  if (StoreFormat::ClassifyStore(NvStore) != StoreFormat::STORE_STATUS_VALID) {
    Startup.Outcome = Verdict::Refused;
    Startup.Damage.push_back("the variable store header's format or state byte is not that of a "
                             "ready store");
    Startup.Steps.push_back("nothing is formatted: every read of a variable answers "
                            "EFI_VOLUME_CORRUPTED, at every boot");
    return Startup;
  }
  const StoreDamage Damage = DamageInNvStore(NvStore);
  // Done is filled only when the walk met damage or stray bytes; a store without either keeps the
  // outcome reached so far.
  if (!Damage.Done.empty())
    Startup.Outcome = Verdict::Repaired;
  Startup.Damage.insert(Startup.Damage.end(), Damage.Found.begin(), Damage.Found.end());
  Startup.Steps.insert(Startup.Steps.end(), Damage.Done.begin(), Damage.Done.end());
  return Startup;
}

} // namespace StoreTools
