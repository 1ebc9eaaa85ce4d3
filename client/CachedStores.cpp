#include "client/CachedStores.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "EfiStatus.h"
#include "MmVariableComm.h"
#include "VariableAttributes.h"
#include "VariableRecord.h"

namespace MmClient {

namespace {

constexpr uint32_t ALL_ONES = 0xFFFFFFFF;

template <typename T>
T ReadAt(std::span<const uint8_t> Bytes, size_t Offset) {
  T Value;
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
  return Value;
}

template <typename T>
void WriteAt(std::span<uint8_t> Bytes, size_t Offset, const T &Value) {
  std::memcpy(Bytes.data() + Offset, &Value, sizeof(T));
}

// One record as a walk meets it; offsets are from the store's start.
struct Record {
  size_t At = 0;
  uint8_t State = 0;
  uint32_t Attributes = 0;
  uint32_t NameSize = 0;
  uint32_t DataSize = 0;
  EFI_GUID Guid = {};
  size_t Name = 0;
  size_t Data = 0;
  size_t Next = 0;
};

enum class Slot { Volatile, Hob, Nv };

// The record area of one store copy: from the first record to its header's
// Size rounded up to 4, never past the copy.
struct Area {
  Slot Kind;
  std::span<const uint8_t> Store;
  size_t Start = 0;
  size_t End = 0;
};

Area AreaOf(Slot Kind, std::span<const uint8_t> Store) {
  if (Store.size() < VARIABLE_FIRST_RECORD_OFFSET)
    return {Kind, Store, Store.size(), Store.size()};
  const uint32_t Size = ReadAt<uint32_t>(Store, offsetof(VAR_STORE_HEADER, Size));
  if (Size < VARIABLE_FIRST_RECORD_OFFSET)
    return {Kind, Store, VARIABLE_FIRST_RECORD_OFFSET, VARIABLE_FIRST_RECORD_OFFSET};
  const uint64_t Aligned = (uint64_t{Size} + 3) & ~uint64_t{3};
  return {Kind, Store, VARIABLE_FIRST_RECORD_OFFSET,
          static_cast<size_t>(std::min<uint64_t>(Aligned, Store.size()))};
}

template <typename HEADER>
void TakeHeader(const Area &In, size_t At, Record &Into) {
  const auto Header = ReadAt<HEADER>(In.Store, At);
  Into.State = Header.State;
  Into.Attributes = Header.Attributes;
  Into.NameSize = Header.NameSize;
  Into.DataSize = Header.DataSize;
  Into.Guid = Header.VendorGuid;
}

// The record at At when a whole one lies there: the marker, then header, name
// and data before the area's end. A header still being written (State 0xFF,
// or a size or the attributes all ones) counts as a header alone.
std::optional<Record> RecordAt(const Area &In, size_t At, bool AuthFormat) {
  const size_t HeaderSize =
      AuthFormat ? sizeof(AUTH_VARIABLE_RECORD_HEADER) : sizeof(VARIABLE_RECORD_HEADER);
  if (At >= In.End || In.End - At < HeaderSize ||
      ReadAt<uint16_t>(In.Store, At) != VAR_RECORD_MARKER)
    return std::nullopt;
  Record Found;
  Found.At = At;
  if (AuthFormat)
    TakeHeader<AUTH_VARIABLE_RECORD_HEADER>(In, At, Found);
  else
    TakeHeader<VARIABLE_RECORD_HEADER>(In, At, Found);
  if (Found.State == VAR_STATE_ERASED || Found.NameSize == ALL_ONES || Found.DataSize == ALL_ONES ||
      Found.Attributes == ALL_ONES) {
    Found.NameSize = 0;
    Found.DataSize = 0;
  }
  const size_t Available = In.End - At;
  const uint64_t Total = uint64_t{HeaderSize} + Found.NameSize + Found.DataSize;
  if (Total > Available)
    return std::nullopt;
  Found.Name = At + HeaderSize;
  Found.Data = Found.Name + Found.NameSize;
  Found.Next = At + static_cast<size_t>(std::min<uint64_t>((Total + 3) & ~uint64_t{3}, Available));
  return Found;
}

// What a search looks for: one name (its bytes, terminator included) and
// GUID, or every record.
struct Key {
  bool Any = false;
  std::span<const uint8_t> Name;
  EFI_GUID Guid = {};
};

Key KeyOf(const Area &In, const Record &Found) {
  return {false, In.Store.subspan(Found.Name, Found.NameSize), Found.Guid};
}

// A record found, and the store copy it lies in.
struct Located {
  const Area *In = nullptr;
  Record Found;
};

class Search {
public:
  explicit Search(const StoreCopies &Stores)
      : AuthFormat(Stores.AuthFormat), AtRuntime(Stores.AtRuntime) {
    Areas.push_back(AreaOf(Slot::Volatile, Stores.Volatile));
    if (!Stores.Hob.empty())
      Areas.push_back(AreaOf(Slot::Hob, Stores.Hob));
    Areas.push_back(AreaOf(Slot::Nv, Stores.Nv));
  }

  // GetVariable's search: the record of Wanted, store by store.
  std::optional<Located> Find(const Key &Wanted) const {
    for (const Area &In : Areas) {
      if (std::optional<Record> Found = FindIn(In, Wanted))
        return Located{&In, *Found};
    }
    return std::nullopt;
  }

  // The enumeration step: the variable after Previous (the first one for an
  // empty name). EFI_INVALID_PARAMETER when Previous names no variable.
  EFI_STATUS Next(const Key &Previous, Located *Result) const {
    size_t Index = 0;
    size_t Cursor = Areas[0].Start;
    if (!Previous.Any) {
      std::optional<Record> Was;
      for (Index = 0; Index < Areas.size(); Index++) {
        if ((Was = FindIn(Areas[Index], Previous)))
          break;
      }
      if (!Was)
        return EFI_INVALID_PARAMETER;
      Cursor = Was->Next;
    }
    for (;;) {
      std::optional<Record> Candidate = RecordAt(Areas[Index], Cursor, AuthFormat);
      while (!Candidate) {
        if (++Index == Areas.size())
          return EFI_NOT_FOUND;
        Candidate = RecordAt(Areas[Index], Areas[Index].Start, AuthFormat);
      }
      if (Enumerated(*Candidate, Areas[Index])) {
        *Result = {&Areas[Index], *Candidate};
        return EFI_SUCCESS;
      }
      Cursor = Candidate->Next;
    }
  }

private:
  bool Live(const Record &R) const {
    return R.State == VAR_STATE_ADDED || R.State == VAR_STATE_IN_TRANSITION;
  }
  bool Visible(const Record &R) const {
    return !AtRuntime || (R.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
  }
  static bool Matches(const Key &Wanted, const Area &In, const Record &R) {
    return Wanted.Any ||
           (R.NameSize == Wanted.Name.size() &&
            std::memcmp(&R.Guid, &Wanted.Guid, sizeof(EFI_GUID)) == 0 &&
            std::memcmp(In.Store.data() + R.Name, Wanted.Name.data(), R.NameSize) == 0);
  }

  // The first live match in state 0x3F, else the last one in 0x3E.
  std::optional<Record> FindIn(const Area &In, const Key &Wanted) const {
    std::optional<Record> Remembered;
    for (std::optional<Record> R = RecordAt(In, In.Start, AuthFormat); R;
         R = RecordAt(In, R->Next, AuthFormat)) {
      if (!Live(*R) || !Visible(*R) || !Matches(Wanted, In, *R))
        continue;
      if (R->State == VAR_STATE_ADDED)
        return R;
      Remembered = R;
    }
    return Remembered;
  }

  static bool WellFormedName(const Area &In, const Record &R) {
    if (R.NameSize < sizeof(char16_t) || R.NameSize % sizeof(char16_t) != 0)
      return false;
    const size_t Last = R.NameSize / sizeof(char16_t) - 1;
    for (size_t Index = 0; Index <= Last; Index++) {
      const auto Unit = ReadAt<uint16_t>(In.Store, R.Name + Index * sizeof(char16_t));
      if ((Unit == 0) != (Index == Last))
        return false;
    }
    return true;
  }

  bool Enumerated(const Record &R, const Area &In) const {
    if (!Live(R) || !Visible(R) || !WellFormedName(In, R))
      return false;
    // An interrupted replacement whose new record exists is not the variable.
    if (R.State == VAR_STATE_IN_TRANSITION) {
      const std::optional<Record> Current = FindIn(In, KeyOf(In, R));
      if (Current && Current->State == VAR_STATE_ADDED)
        return false;
    }
    // The HOB copy of a variable is the one enumerated.
    if (In.Kind == Slot::Nv && Areas.size() == 3 && FindIn(Areas[1], KeyOf(In, R)))
      return false;
    return true;
  }

  bool AuthFormat;
  bool AtRuntime;
  std::vector<Area> Areas;
};

// The name in a payload up to its first NUL, the NUL included (the caller
// checked that one is there).
std::vector<uint8_t> NameBytes(std::span<const uint8_t> Payload, size_t Offset) {
  std::vector<uint8_t> Name;
  for (size_t At = Offset;; At += sizeof(char16_t)) {
    Name.insert(Name.end(), Payload.begin() + At, Payload.begin() + At + 2);
    if (Payload[At] == 0 && Payload[At + 1] == 0)
      return Name;
  }
}

// The service's size and terminator checks of a name of NameSize bytes, and
// DataSize bytes of data, after a fixed part.
bool NameFits(std::span<const uint8_t> Payload, size_t Fixed, uint64_t NameSize,
              uint64_t DataSize) {
  return Fixed + NameSize + DataSize <= Payload.size() && NameSize >= sizeof(char16_t) &&
         ReadAt<uint16_t>(Payload, Fixed + (NameSize / 2 - 1) * 2) == 0;
}

// Function 1 on the payload in place; nothing when the service would refuse
// or drop it.
std::optional<EFI_STATUS> GetVariable(const Search &Stores, std::span<uint8_t> Payload) {
  if (Payload.size() < sizeof(MM_VARIABLE_ACCESS_PAYLOAD))
    return std::nullopt;
  auto Access = ReadAt<MM_VARIABLE_ACCESS_PAYLOAD>(Payload, 0);
  if (!NameFits(Payload, sizeof(Access), Access.NameSize, Access.DataSize))
    return std::nullopt;
  const std::vector<uint8_t> Name = NameBytes(Payload, sizeof(Access));
  if (Name.size() == sizeof(char16_t))
    return EFI_NOT_FOUND;
  const std::optional<Located> Found = Stores.Find({false, Name, Access.Guid});
  if (!Found)
    return EFI_NOT_FOUND;
  const Record &R = Found->Found;
  EFI_STATUS Status = EFI_BUFFER_TOO_SMALL;
  if (Access.DataSize >= R.DataSize) {
    std::memcpy(Payload.data() + sizeof(Access) + Access.NameSize, Found->In->Store.data() + R.Data,
                R.DataSize);
    Status = EFI_SUCCESS;
  }
  Access.DataSize = R.DataSize;
  Access.Attributes = R.Attributes;
  WriteAt(Payload, 0, Access);
  return Status;
}

// Function 2 on the payload in place.
std::optional<EFI_STATUS> GetNextVariableName(const Search &Stores, std::span<uint8_t> Payload) {
  if (Payload.size() < sizeof(MM_VARIABLE_NEXT_NAME_PAYLOAD))
    return std::nullopt;
  auto Next = ReadAt<MM_VARIABLE_NEXT_NAME_PAYLOAD>(Payload, 0);
  const size_t Fixed = sizeof(Next);
  if (Fixed + uint64_t{Next.NameSize} > Payload.size() || Payload.size() - Fixed < 2 ||
      ReadAt<uint16_t>(Payload, Payload.size() - 2) != 0)
    return std::nullopt;
  // The service's own check of the name: a NUL within NameSize bytes.
  bool Terminated = false;
  for (size_t Index = 0; Index < Next.NameSize / 2 && !Terminated; Index++)
    Terminated = ReadAt<uint16_t>(Payload, Fixed + 2 * Index) == 0;
  if (!Terminated)
    return EFI_INVALID_PARAMETER;
  const std::vector<uint8_t> Name = NameBytes(Payload, Fixed);
  Located Found;
  const EFI_STATUS Searched =
      Stores.Next({Name.size() == sizeof(char16_t), Name, Next.Guid}, &Found);
  if (EFI_ERROR(Searched))
    return Searched;
  const Record &R = Found.Found;
  EFI_STATUS Status = EFI_BUFFER_TOO_SMALL;
  if (R.NameSize <= Next.NameSize) {
    std::memcpy(Payload.data() + Fixed, Found.In->Store.data() + R.Name, R.NameSize);
    Next.Guid = R.Guid;
    Status = EFI_SUCCESS;
  }
  Next.NameSize = R.NameSize;
  WriteAt(Payload, 0, Next);
  return Status;
}

} // namespace

bool AnswerFromStores(const StoreCopies &Stores, std::span<uint8_t> Message,
                      uint32_t PayloadLimit) {
  if (Message.size() < sizeof(MM_VARIABLE_COMM_HEADER) ||
      Message.size() - sizeof(MM_VARIABLE_COMM_HEADER) > PayloadLimit)
    return false;
  auto Header = ReadAt<MM_VARIABLE_COMM_HEADER>(Message, 0);
  const std::span<uint8_t> Payload = Message.subspan(sizeof(Header));
  const Search Within(Stores);
  std::optional<EFI_STATUS> Status;
  if (Header.Function == MM_VARIABLE_FN_GET_VARIABLE)
    Status = GetVariable(Within, Payload);
  else if (Header.Function == MM_VARIABLE_FN_GET_NEXT_VARIABLE_NAME)
    Status = GetNextVariableName(Within, Payload);
  if (!Status)
    return false;
  Header.ReturnStatus = *Status;
  WriteAt(Message, 0, Header);
  return true;
}

} // namespace MmClient
