// The workloads of the crash harness. Together they reach every write path
// of the service: records created, replaced, appended and deleted (some
// crossing a 4 KiB block), the reclaim inside SetVariable and at ready to
// boot, run-time writes that find the store full, the journal's own reclaim,
// the secure-boot keys, a private authenticated variable, the memory
// overwrite lock and the repair of a dirty store at start-up.
#include <random>

#include "SecureBootVariables.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "tests/crash/Workload.h"
#include "tests/ftw/FtwFixture.h"
#include "tests/support/SecureBootKeys.h"
#include "tests/variable/VariableStoreImage.h"

namespace Crash {

namespace {

constexpr EFI_GUID Vendor = {
    0x6C1B7C4E, 0x1D52, 0x4B53, {0x9A, 0x41, 0x22, 0x0E, 0x7D, 0x33, 0x81, 0x5C}};
constexpr uint32_t NV_BS_RT =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t AUTHENTICATED = NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// Size bytes that tell one write from another.
Bytes Pattern(size_t Size, uint8_t Seed) {
  Bytes Data(Size);
  for (size_t Index = 0; Index < Size; Index++)
    Data[Index] = static_cast<uint8_t>(Seed + Index * 13 + (Index >> 8));
  return Data;
}

Bytes Text(const std::string &Word) {
  return Bytes(Word.begin(), Word.end());
}

std::string Narrow(const std::u16string &Name) {
  return std::string(Name.begin(), Name.end());
}

Operation Set(const std::u16string &Name, const Bytes &Data, const EFI_GUID &Guid = Vendor) {
  Operation Op;
  Op.Label = "set " + Narrow(Name) + " (" + std::to_string(Data.size()) + " bytes)";
  Op.Variable = {Name, Guid};
  Op.Attributes = NV_BS_RT;
  Op.Data = Data;
  Op.Changes = {{Op.Variable, Change::Kind::Replace, Data}};
  return Op;
}

Operation Append(const std::u16string &Name, const Bytes &Data) {
  Operation Op = Set(Name, Data);
  Op.Label = "append " + std::to_string(Data.size()) + " bytes to " + Narrow(Name);
  Op.Attributes |= EFI_VARIABLE_APPEND_WRITE;
  Op.Changes.front().Does = Change::Kind::Append;
  return Op;
}

Operation Delete(const std::u16string &Name, const EFI_GUID &Guid = Vendor) {
  Operation Op = Set(Name, {}, Guid);
  Op.Label = "delete " + Narrow(Name);
  Op.Changes.front().Does = Change::Kind::Delete;
  return Op;
}

// A write that may find no room (at run time, after a cut's leftovers).
Operation MayFail(Operation Op) {
  Op.MayFindNoRoom = true;
  return Op;
}

Operation Refused(Operation Op, EFI_STATUS Status) {
  Op.Expected = Status;
  Op.Label += ", refused";
  return Op;
}

Operation Event(Operation::Kind What, const std::string &Label) {
  Operation Op;
  Op.What = What;
  Op.Label = Label;
  return Op;
}

const Operation ReadyToBoot = Event(Operation::Kind::ReadyToBoot, "ready to boot");
const Operation ExitBootServices = Event(Operation::Kind::ExitBootServices, "exit boot services");

const VariableId MorControl{u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID};
const VariableId MorLock{u"MemoryOverwriteRequestControlLock", MOR_LOCK_VARIABLE_GUID};

// The end of DXE removes the memory-overwrite variables an earlier boot left.
Operation EndOfDxe() {
  Operation Op = Event(Operation::Kind::EndOfDxe, "end of DXE");
  Op.Changes = {{MorControl, Change::Kind::Delete, {}}, {MorLock, Change::Kind::Delete, {}}};
  return Op;
}

// A time-based authenticated write of Payload signed by Signer; an empty
// payload deletes.
Operation Signed(const std::u16string &Name, const EFI_GUID &Guid, const Bytes &Payload,
                 const SigningKey &Signer, uint8_t Second) {
  Operation Op;
  Op.Label = (Payload.empty() ? "delete " : "enrol ") + Narrow(Name) + " signed by " + Signer.Name;
  Op.Variable = {Name, Guid};
  Op.Attributes = AUTHENTICATED;
  Op.Data =
      SignedWrite(Name, Guid, AUTHENTICATED, MakeTime(2025, 3, 1, 9, 0, Second), Payload, Signer);
  Op.Changes = {
      {Op.Variable, Payload.empty() ? Change::Kind::Delete : Change::Kind::Replace, Payload}};
  Op.TimeBased = true;
  // Replayed, its time stamp is no later than the one it left; a deletion
  // leaves nothing to compare with, but PK's leaves setup mode, where a PK
  // write must be signed by the key it carries.
  if (!Payload.empty())
    Op.OnceLanded = EFI_SECURITY_VIOLATION;
  else if (Name == u"PK")
    Op.OnceLanded = EFI_SECURITY_VIOLATION;
  return Op;
}

// The offset in the store of the end of its last record.
size_t EndOfRecords(const Bytes &Store) {
  constexpr size_t STORE = NvHeaderLength;
  const std::vector<StoredRecord> Records = ReadStore(Store.data() + STORE, NvStoreSize, true);
  if (Records.empty())
    throw std::logic_error("a formatted store without its first records");
  const StoredRecord &Last = Records.back();
  const size_t Size = HeaderSizeOf(true) + (Last.Name.size() + 1) * 2 + Last.Data.size();
  return STORE + Last.Offset + ((Size + 3) & ~size_t{3});
}

// A journal that holds 203 one-record write sets, all done: room for one
// more, then it compacts itself through the spare area.
void FullJournal(Bytes &Store) {
  size_t Offset = FTW_WORK_AREA_HEADER_SIZE;
  for (int Set = 0; Set < 203; Set++)
    Offset = PutSet(Store, Offset, {HEADER_COMPLETE, 1, 0, {RECORD_DONE}});
}

// Bytes after the last record that no write left there: start-up finds the
// store dirty and compacts it.
void StrayBytes(Bytes &Store) {
  const size_t End = EndOfRecords(Store);
  for (size_t Index = 0; Index < 24; Index++)
    Store[End + 16 + Index] = static_cast<uint8_t>(0x10 + Index);
}

std::vector<Workload> MakeWorkloads() {
  const SecureBootKeys &Keys = SharedSecureBootKeys();
  std::vector<Workload> All;

  All.push_back(
      {.Name = "writes",
       .Purpose = "create, replace, append and delete of several sizes, records "
                  "crossing a block",
       .Boots = {{Set(u"A", Pattern(5, 1)), Set(u"B", Pattern(600, 2)), Set(u"C", Pattern(3000, 3)),
                  Set(u"A", Pattern(40, 4)), Append(u"B", Pattern(300, 5)), Delete(u"C")},
                 {Set(u"B", Pattern(100, 6)), Set(u"D", Pattern(1800, 7)), Delete(u"A")}}});

  // Replacements that leave deleted records until a write finds no room and
  // compacts the store inside SetVariable.
  std::vector<Operation> Fill;
  for (uint8_t Round = 0; Round < 6; Round++)
    Fill.push_back(Set(Round % 2 ? u"Y" : u"X", Pattern(3200, Round)));
  Fill.push_back(Set(u"Z", Pattern(700, 9)));
  All.push_back({.Name = "fill-reclaim",
                 .Purpose = "a store filled until a write compacts it inside SetVariable",
                 .Short = false,
                 .Boots = {Fill, {Set(u"X", Pattern(20, 10))}}});

  All.push_back(
      {.Name = "ready-to-boot-reclaim",
       .Purpose = "deleted records that leave less than a largest variable, compacted "
                  "at ready to boot",
       .Boots = {{Set(u"Big", Pattern(7000, 1)), Set(u"Big", Pattern(7100, 2)), ReadyToBoot},
                 {Set(u"Small", Pattern(10, 3))}}});

  std::vector<Operation> Rewrites;
  for (uint8_t Round = 1; Round <= 6; Round++)
    Rewrites.push_back(Set(u"X", Pattern(6000, Round)));
  All.push_back({.Name = "journal-reclaim",
                 .Purpose = "a journal of 203 write sets that fills up and compacts itself",
                 .Short = false,
                 .Craft = FullJournal,
                 .Boots = {Rewrites, {Set(u"W", Pattern(30, 7))}}});

  All.push_back(
      {.Name = "secure-boot",
       .Purpose = "PK, KEK and db enrolled, then PK deleted",
       .Short = false,
       .Boots = {{Signed(u"PK", EFI_GLOBAL_VARIABLE, EfitoolsSignatureList(Keys.Pk), Keys.Pk, 1),
                  Signed(u"KEK", EFI_GLOBAL_VARIABLE, EfitoolsSignatureList(Keys.Kek), Keys.Pk, 2),
                  Signed(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID,
                         EfitoolsSignatureList(Keys.Private), Keys.Kek, 3)},
                 {Signed(u"PK", EFI_GLOBAL_VARIABLE, {}, Keys.Pk, 4)},
                 {}}});

  All.push_back(
      {.Name = "private-authenticated",
       .Purpose = "a private time-based authenticated variable created, then deleted",
       .Boots = {{Signed(u"Sealed", Vendor, Text("sealed by its signer"), Keys.Private, 1)},
                 {Signed(u"Sealed", Vendor, {}, Keys.Private, 2)}}});

  All.push_back(
      {.Name = "mor-lock",
       .Purpose = "the memory overwrite request locked, and removed at the next end of DXE",
       .Boots = {{EndOfDxe(), Set(MorControl.Name, {1}, MorControl.Guid),
                  Set(MorLock.Name, {1}, MorLock.Guid),
                  Refused(Set(MorControl.Name, {0}, MorControl.Guid), EFI_ACCESS_DENIED)},
                 {EndOfDxe(), Set(MorControl.Name, {0}, MorControl.Guid)}}});

  All.push_back({.Name = "dirty-store",
                 .Purpose = "stray bytes after the last record, compacted away at start-up",
                 .Craft = StrayBytes,
                 .Boots = {{Set(u"A", Pattern(50, 1)), Set(u"A", Pattern(60, 2))}}});

  // The ways to a variable going back to a superseded value.
  All.push_back({.Name = "run-time-full",
                 .Purpose = "a cut replacement, then a run-time write that finds the store full",
                 .Short = false,
                 .Boots = {{Set(u"R", Text("one")), Set(u"R", Text("two"))},
                           {ReadyToBoot, ExitBootServices, MayFail(Set(u"F1", Pattern(8000, 1))),
                            MayFail(Set(u"F2", Pattern(7000, 2))),
                            Refused(Set(u"R", Pattern(1000, 3)), EFI_OUT_OF_RESOURCES)},
                           {ReadyToBoot}}});

  All.push_back({.Name = "boot-time-reclaim-fails",
                 .Purpose = "a cut replacement, then a boot-time write whose reclaim finds no room",
                 .Short = false,
                 .Boots = {{Set(u"R", Text("one")), Set(u"F1", Pattern(8000, 1)),
                            Set(u"F2", Pattern(6000, 2)), Set(u"R", Text("two"))},
                           {Refused(Set(u"R", Pattern(2000, 3)), EFI_OUT_OF_RESOURCES),
                            Delete(u"F2"), ReadyToBoot}}});

  All.push_back(
      {.Name = "repeated-replacement",
       .Purpose = "one variable replaced twice, then the store filled and compacted at "
                  "ready to boot; a cut write is not tried again",
       .RetryCut = false,
       .Boots = {{Set(u"V", Text("one")), Set(u"V", Text("two")), Set(u"V", Text("three"))},
                 {Set(u"F1", Pattern(8000, 1)), Set(u"F2", Pattern(7000, 2)), ReadyToBoot}}});
  return All;
}

} // namespace

const std::vector<Workload> &Workloads() {
  static const std::vector<Workload> All = MakeWorkloads();
  return All;
}

Workload RandomWorkload(uint64_t Seed) {
  std::mt19937_64 Random(Seed);
  const std::u16string Names[] = {u"P", u"Q", u"S", u"T"};
  const size_t Sizes[] = {1, 40, 300, 1500, 2900};
  Workload Work{.Name = "random-" + std::to_string(Seed),
                .Purpose = "writes, appends and deletions of four variables from a seed",
                .Short = false};
  for (int Boot = 0; Boot < 3; Boot++) {
    std::vector<Operation> Ops;
    const int Count = 4 + static_cast<int>(Random() % 5);
    for (int Index = 0; Index < Count; Index++) {
      const std::u16string &Name = Names[Random() % 4];
      const Bytes Data = Pattern(Sizes[Random() % 5], static_cast<uint8_t>(Random() % 256));
      switch (Random() % 4) {
      case 0:
        Ops.push_back(
            Append(Name, Bytes(Data.begin(), Data.begin() + std::min<size_t>(Data.size(), 200))));
        break;
      case 1:
        Ops.push_back(Delete(Name));
        break;
      default:
        Ops.push_back(Set(Name, Data));
      }
    }
    if (Random() % 2)
      Ops.push_back(ReadyToBoot);
    Work.Boots.push_back(std::move(Ops));
  }
  return Work;
}

std::optional<Workload> FindWorkload(const std::string &Name) {
  constexpr std::string_view RANDOM = "random-";
  if (Name.starts_with(RANDOM))
    return RandomWorkload(std::stoull(Name.substr(RANDOM.size())));
  for (const Workload &Work : Workloads())
    if (Work.Name == Name)
      return Work;
  return std::nullopt;
}

} // namespace Crash
