// What `varctl store show` finds in a store file without booting it: the NV
// region's headers and records, the journal's write sets, and what the next
// start-up does with them. The reading is the partition's own: the store
// format library, the journal's library and the NV volume's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "varctl/VarctlOutput.h"
#include "varctl/store/StoreVariables.h"

namespace StoreTools {

// One check of a header and its outcome.
struct HeaderCheck {
  std::string What;
  bool Passed = false;
};

// One record of the NV store as the walk reads it.
struct RecordSeen {
  uint32_t Offset = 0; // from the NV region's start
  uint8_t State = 0;
  uint32_t Attributes = 0;
  std::u16string Name;
  bool NameWellFormed = false;
  EFI_GUID Guid = {};
  uint32_t NameSize = 0;
  uint32_t DataSize = 0;
  uint32_t StoredSize = 0;
  std::optional<EFI_TIME> TimeStamp; // authenticated records
  bool IsTheVariable = false;        // what a search finds
};

// One record of a write set.
struct JournalRecordSeen {
  uint32_t Offset = 0; // from the working area's start
  uint8_t State = 0;
  uint64_t Lba = 0;
  uint64_t TargetOffset = 0;
  uint64_t Length = 0;
  int64_t SpareRelativeOffset = 0;
};

struct WriteSetSeen {
  uint32_t Offset = 0;
  uint8_t State = 0;
  EFI_GUID Owner = {};
  uint64_t RecordCount = 0;
  uint64_t PrivateSize = 0;
  std::vector<JournalRecordSeen> Records;
};

// What the next start-up does: the verdict, each step in order, and the
// damage found.
enum class Verdict { BootsAsIs, Repaired, Formatted, Refused };
struct StartupPrediction {
  Verdict Outcome = Verdict::BootsAsIs;
  std::vector<std::string> Steps;
  std::vector<std::string> Damage;
};

struct StoreInspection {
  // NV region.
  std::vector<HeaderCheck> VolumeChecks;
  std::vector<HeaderCheck> StoreChecks;
  bool AuthFormat = false;
  std::vector<RecordSeen> Records;
  uint32_t EndOfRecords = 0;              // region offset where the walk stops
  uint32_t StoreEnd = 0;                  // region offset where the record area ends
  uint32_t FreeBytes = 0;                 // from the walk's end to the area's end
  uint32_t ReclaimableBytes = 0;          // records a reclaim drops
  std::optional<uint32_t> FirstStrayByte; // a byte after the walk's end that is not 0xFF
  // Journal.
  bool JournalHeaderValid = false;
  bool JournalErased = false;
  std::vector<WriteSetSeen> WriteSets;
  std::vector<std::string> RestartSteps;
  // The start-up.
  StartupPrediction Startup;
};

// Inspects a store file's bytes (the store's size).
StoreInspection InspectStore(const Bytes &StoreFile);

// The inspection as `store show` prints it, and as its JSON fields.
std::string InspectionText(const StoreInspection &Inspection);
void PutInspection(Varctl::Json &Document, const StoreInspection &Inspection);

// The verdict's words: "boots as is", "repaired at the next boot", ...
std::string VerdictText(Verdict Outcome);

} // namespace StoreTools
