#include "client/VariableClient.h"

#include <algorithm>
#include <cstring>

#include "MmVariableProtocol.h"

namespace MmClient {

namespace {

// A payload built field by field: a fixed part, then name and data.
template <typename FIXED>
std::vector<uint8_t> PayloadOf(const FIXED &Fixed, std::span<const uint8_t> Name = {},
                               std::span<const uint8_t> Data = {}) {
  // The struct's bytes in memory are the message layout, so FIXED must be trivially copyable and
  // match the service's own definition.
  std::vector<uint8_t> Payload(sizeof(FIXED));
  std::memcpy(Payload.data(), &Fixed, sizeof(FIXED));
  Payload.insert(Payload.end(), Name.begin(), Name.end());
  Payload.insert(Payload.end(), Data.begin(), Data.end());
  return Payload;
}

// The fixed part of a reply; zero where the reply is shorter.
template <typename FIXED>
FIXED FixedPartOf(const std::vector<uint8_t> &Payload) {
  FIXED Fixed = {};
  // Copies no more than arrived: 4 bytes of reply for a FIXED of 8 fill the first half and leave
  // the rest zero.
  std::memcpy(&Fixed, Payload.data(), std::min(sizeof(FIXED), Payload.size()));
  return Fixed;
}

// The bytes of a reply after its fixed part, up to Count of them.
std::span<const uint8_t> After(const std::vector<uint8_t> &Payload, size_t Offset, size_t Count) {
  // Checked first because the subtraction below would wrap for an Offset past the end. With 40
  // bytes of payload, Offset 30 and Count 100, the result is the last 10 bytes.
  if (Offset >= Payload.size()) {
    return {};
  }
  return std::span<const uint8_t>(Payload).subspan(Offset,
                                                   std::min(Count, Payload.size() - Offset));
}

UINTN SizeOf(const std::vector<uint8_t> &Bytes) {
  return static_cast<UINTN>(Bytes.size());
}

} // namespace

std::vector<uint8_t> EncodeVariableName(std::u16string_view Name) {
  // The extra character stays zero and is the terminator: u"db" becomes 6 bytes, 4 of text and 2
  // of zero.
  std::vector<uint8_t> Bytes((Name.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(Bytes.data(), Name.data(), Name.size() * sizeof(char16_t));
  return Bytes;
}

VariableClient::Reply VariableClient::Call(UINTN Function, std::span<const uint8_t> Payload) {
  const MM_VARIABLE_COMM_HEADER Header = {Function, Unanswered};
  std::vector<uint8_t> Message = PayloadOf(Header, Payload);
  const std::vector<uint8_t> Answer = Communicate.Call(MM_VARIABLE_PROTOCOL_GUID, Message);
  Reply Result;
  const auto Returned = FixedPartOf<MM_VARIABLE_COMM_HEADER>(Answer);
  // A reply shorter than the header carries no status, and the zero that FixedPartOf leaves there
  // would read as EFI_SUCCESS, so it counts as Unanswered.
  Result.Status = Answer.size() >= sizeof(Header) ? Returned.ReturnStatus : Unanswered;
  if (Answer.size() > sizeof(Header)) {
    Result.Payload.assign(Answer.begin() + sizeof(Header), Answer.end());
  }
  return Result;
}

VariableClient::Variable VariableClient::GetVariable(std::u16string_view Name, const EFI_GUID &Guid,
                                                     UINTN BufferSize) {
  const std::vector<uint8_t> EncodedName = EncodeVariableName(Name);
  MM_VARIABLE_ACCESS_PAYLOAD Access = {Guid, BufferSize, SizeOf(EncodedName), 0};
  // BufferSize zero bytes follow the name as room for the value. The reply keeps this layout, so
  // the value is read back at the same offset, past the struct and the encoded name.
  const Reply Answer = Call(MM_VARIABLE_FN_GET_VARIABLE,
                            PayloadOf(Access, EncodedName, std::vector<uint8_t>(BufferSize)));
  const auto Returned = FixedPartOf<MM_VARIABLE_ACCESS_PAYLOAD>(Answer.Payload);
  Variable Result;
  Result.Status = Answer.Status;
  Result.Attributes = Returned.Attributes;
  Result.DataSize = Returned.DataSize;
  // With another status DataSize may be the size needed rather than the bytes present, so no data
  // is taken.
  if (Answer.Status == EFI_SUCCESS) {
    const std::span<const uint8_t> Data =
        After(Answer.Payload, sizeof(Access) + EncodedName.size(), Returned.DataSize);
    Result.Data.assign(Data.begin(), Data.end());
  }
  return Result;
}

VariableClient::Variable VariableClient::ReadVariable(std::u16string_view Name,
                                                      const EFI_GUID &Guid) {
  // One request for any variable the payload can carry; the service says
  // when a larger one is needed.
  const size_t Fixed = sizeof(MM_VARIABLE_COMM_HEADER) + sizeof(MM_VARIABLE_ACCESS_PAYLOAD) +
                       EncodeVariableName(Name).size();
  const size_t Payload =
      std::min<size_t>(MM_VARIABLE_PAYLOAD_ALWAYS_ACCEPTED + sizeof(MM_VARIABLE_COMM_HEADER),
                       Communicate.MaxPayload());
  Variable Result =
      GetVariable(Name, Guid, Payload > Fixed ? static_cast<UINTN>(Payload - Fixed) : 0);
  if (Result.Status == EFI_BUFFER_TOO_SMALL) {
    Result = GetVariable(Name, Guid, Result.DataSize);
  }
  return Result;
}

VariableClient::NextName VariableClient::GetNextVariableName(std::u16string_view Name,
                                                             const EFI_GUID &Guid,
                                                             UINTN BufferSize) {
  // The name buffer holds the previous name and is the rest of the payload,
  // whose last character is 0.
  std::vector<uint8_t> Buffer = EncodeVariableName(Name);
  // Grows the buffer but does not cut the previous name: u"Boot" takes 10 bytes even when
  // BufferSize is 4. NameSize in the request then counts the whole buffer, padding included.
  Buffer.resize(std::max<size_t>(Buffer.size(), BufferSize), 0);
  const MM_VARIABLE_NEXT_NAME_PAYLOAD Next = {Guid, SizeOf(Buffer)};
  const Reply Answer = Call(MM_VARIABLE_FN_GET_NEXT_VARIABLE_NAME, PayloadOf(Next, Buffer));
  const auto Returned = FixedPartOf<MM_VARIABLE_NEXT_NAME_PAYLOAD>(Answer.Payload);
  NextName Result;
  Result.Status = Answer.Status;
  Result.NameSize = Returned.NameSize;
  if (Answer.Status == EFI_SUCCESS) {
    Result.Guid = Returned.Guid;
    const std::span<const uint8_t> Bytes = After(Answer.Payload, sizeof(Next), Returned.NameSize);
    // Division drops an odd last byte, so 7 bytes give 3 characters. The text is then cut at its
    // first zero, or kept whole if it has none.
    std::u16string Text(Bytes.size() / sizeof(char16_t), u'\0');
    std::memcpy(Text.data(), Bytes.data(), Text.size() * sizeof(char16_t));
    Result.Name = Text.substr(0, Text.find(u'\0'));
  }
  return Result;
}

VariableClient::Listing VariableClient::ListVariables() {
  Listing Result;
  std::u16string Name;
  EFI_GUID Guid = {};
  // Two bytes hold just the terminator of the empty name that starts the walk. The size grows as
  // longer names turn up and is kept for later steps, which saves retries.
  UINTN BufferSize = 2;
  for (;;) {
    NextName Next = GetNextVariableName(Name, Guid, BufferSize);
    // Repeats the step from the same name with more room: if the next name is "db", 2 bytes are
    // too few, the service asks for 6 and the second try fits. The second condition makes each
    // retry larger than the last; without it, a service that asked for no more than it was given
    // would keep this loop running for ever.
    if (Next.Status == EFI_BUFFER_TOO_SMALL && Next.NameSize > BufferSize) {
      BufferSize = Next.NameSize;
      continue;
    }
    // The regular end of the walk leaves here too, as do errors, with the names found so far kept
    // in the result.
    if (Next.Status != EFI_SUCCESS) {
      Result.Status = Next.Status;
      return Result;
    }
    // Name and GUID together mark the place in the walk, so both must move on before the next
    // request.
    Name = Next.Name;
    Guid = Next.Guid;
    Result.Names.push_back({Next.Name, Next.Guid});
  }
}

EFI_STATUS VariableClient::SetVariable(std::u16string_view Name, const EFI_GUID &Guid,
                                       uint32_t Attributes, std::span<const uint8_t> Data) {
  const std::vector<uint8_t> EncodedName = EncodeVariableName(Name);
  // The two sizes let the service find where the name ends and the data begins. Empty Data sends a
  // size of 0, which in UEFI deletes the variable unless the attributes ask for an append or an
  // authenticated write.
  const MM_VARIABLE_ACCESS_PAYLOAD Access = {Guid, static_cast<UINTN>(Data.size()),
                                             SizeOf(EncodedName), Attributes};
  return Call(MM_VARIABLE_FN_SET_VARIABLE, PayloadOf(Access, EncodedName, Data)).Status;
}

VariableClient::Space VariableClient::QueryVariableInfo(uint32_t Attributes) {
  // Attributes is the one input; the size fields go out as zero and are read from the same struct
  // in the reply.
  MM_VARIABLE_QUERY_PAYLOAD Query = {};
  Query.Attributes = Attributes;
  const Reply Answer = Call(MM_VARIABLE_FN_QUERY_VARIABLE_INFO, PayloadOf(Query));
  const auto Returned = FixedPartOf<MM_VARIABLE_QUERY_PAYLOAD>(Answer.Payload);
  return {Answer.Status, Returned.MaximumVariableStorageSize, Returned.RemainingVariableStorageSize,
          Returned.MaximumVariableSize};
}

EFI_STATUS VariableClient::ReadyToBoot() {
  // Without a payload the message is the function header alone.
  return Call(MM_VARIABLE_FN_READY_TO_BOOT).Status;
}

EFI_STATUS VariableClient::ExitBootServices() {
  return Call(MM_VARIABLE_FN_EXIT_BOOT_SERVICES).Status;
}

EFI_STATUS VariableClient::GetStatistics() {
  return Call(MM_VARIABLE_FN_GET_STATISTICS).Status;
}

EFI_STATUS VariableClient::LockVariable(std::u16string_view Name, const EFI_GUID &Guid) {
  const std::vector<uint8_t> EncodedName = EncodeVariableName(Name);
  const MM_VARIABLE_LOCK_PAYLOAD Lock = {Guid, SizeOf(EncodedName)};
  return Call(MM_VARIABLE_FN_LOCK_VARIABLE, PayloadOf(Lock, EncodedName)).Status;
}

EFI_STATUS VariableClient::SetVariableProperty(std::u16string_view Name, const EFI_GUID &Guid,
                                               const VARIABLE_PROPERTY &Property) {
  const std::vector<uint8_t> EncodedName = EncodeVariableName(Name);
  const MM_VARIABLE_PROPERTY_PAYLOAD Payload = {Guid, SizeOf(EncodedName), Property};
  return Call(MM_VARIABLE_FN_PROPERTY_SET, PayloadOf(Payload, EncodedName)).Status;
}

VariableClient::PropertyReply VariableClient::GetVariableProperty(std::u16string_view Name,
                                                                  const EFI_GUID &Guid) {
  const std::vector<uint8_t> EncodedName = EncodeVariableName(Name);
  const MM_VARIABLE_PROPERTY_PAYLOAD Payload = {Guid, SizeOf(EncodedName), {}};
  const Reply Answer = Call(MM_VARIABLE_FN_PROPERTY_GET, PayloadOf(Payload, EncodedName));
  // The property lies in the fixed part, ahead of the name, so the reply can be read without
  // knowing the name's length.
  return {Answer.Status, FixedPartOf<MM_VARIABLE_PROPERTY_PAYLOAD>(Answer.Payload).Property};
}

VariableClient::PayloadSize VariableClient::GetPayloadSize() {
  // This zero reserves the place where the reply carries the size.
  const UINTN Size = 0;
  const Reply Answer = Call(MM_VARIABLE_FN_GET_PAYLOAD_SIZE, PayloadOf(Size));
  return {Answer.Status, FixedPartOf<UINTN>(Answer.Payload)};
}

EFI_STATUS VariableClient::InitRuntimeCache(const MM_VARIABLE_CACHE_CONTEXT_PAYLOAD &Addresses) {
  // Just the struct of addresses is copied into the message; the memory they point to is not
  // touched here.
  return Call(MM_VARIABLE_FN_INIT_RUNTIME_CACHE, PayloadOf(Addresses)).Status;
}

EFI_STATUS VariableClient::SyncRuntimeCache() {
  return Call(MM_VARIABLE_FN_SYNC_RUNTIME_CACHE).Status;
}

VariableClient::CacheInfo VariableClient::GetRuntimeCacheInfo() {
  const MM_VARIABLE_CACHE_INFO_PAYLOAD Info = {};
  const Reply Answer = Call(MM_VARIABLE_FN_GET_RUNTIME_CACHE_INFO, PayloadOf(Info));
  return {Answer.Status, FixedPartOf<MM_VARIABLE_CACHE_INFO_PAYLOAD>(Answer.Payload)};
}

} // namespace MmClient
