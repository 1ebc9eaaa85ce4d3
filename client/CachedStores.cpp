#include "client/CachedStores.h"

#include <cstring>
#include <optional>
#include <vector>

#include "EfiStatus.h"
#include "MmVariableComm.h"
#include "variable/store/format/VariableStoreSearch.h"

namespace MmClient {

namespace {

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

// A copy's record area; an absent copy's is empty.
StoreFormat::VARIABLE_STORE_AREA AreaOf(std::span<const uint8_t> Store) {
  return StoreFormat::StoreArea(Store.data(), Store.size());
}

// The service reads its stores by the same context.
struct Search {
  explicit Search(const StoreCopies &Stores)
      : Context{Stores.AuthFormat, Stores.AtRuntime,
                StoreFormat::RECORD_CHOICE::FIRST_ADDED_ELSE_LAST_IN_TRANSITION},
        List{{AreaOf(Stores.Volatile), AreaOf(Stores.Hob), AreaOf(Stores.Nv)}} {}
  StoreFormat::VARIABLE_READ_CONTEXT Context;
  StoreFormat::VARIABLE_STORE_LIST List;
};

// A search key of a name's bytes (terminator included) and a GUID.
StoreFormat::VARIABLE_KEY KeyOf(const std::vector<uint8_t> &Name, const EFI_GUID &Guid) {
  return {Name.data(), Name.size(), &Guid, Name.size() == sizeof(char16_t)};
}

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
  UINT32 Slot = 0;
  StoreFormat::VARIABLE_FOUND Found;
  if (EFI_ERROR(StoreFormat::FindInStores(Stores.Context, Stores.List, KeyOf(Name, Access.Guid),
                                          &Slot, &Found)))
    return EFI_NOT_FOUND;
  const StoreFormat::VARIABLE_RECORD &R = Found.Record;
  EFI_STATUS Status = EFI_BUFFER_TOO_SMALL;
  if (Access.DataSize >= R.DataSize) {
    std::memcpy(Payload.data() + sizeof(Access) + Access.NameSize, R.Data, R.DataSize);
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
  UINT32 Slot = 0;
  StoreFormat::VARIABLE_RECORD R;
  const EFI_STATUS Searched =
      StoreFormat::NextVariable(Stores.Context, Stores.List, KeyOf(Name, Next.Guid), &Slot, &R);
  if (EFI_ERROR(Searched))
    return Searched;
  EFI_STATUS Status = EFI_BUFFER_TOO_SMALL;
  if (R.NameSize <= Next.NameSize) {
    std::memcpy(Payload.data() + Fixed, R.Name, R.NameSize);
    Next.Guid = R.VendorGuid;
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
