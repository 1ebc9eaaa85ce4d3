// The normal world's variable calls: each function of the variable service
// as one typed call, sent as a communicate request under
// MM_VARIABLE_PROTOCOL_GUID through an MmCommunicateClient. Every call
// returns the service's status (the ReturnStatus of its answer) with the
// data of the reply.
//
// A request the service drops without an answer (one its checks refuse
// before they look at the function) comes back with the status the client
// put in: Unanswered. A report code other than 0 throws CommunicateError, as
// MmCommunicateClient::Call does.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "EfiGuid.h"
#include "EfiStatus.h"
#include "MmVariableComm.h"
#include "VariableProperty.h"
#include "client/MmCommunicateClient.h"

namespace MmClient {

class VariableClient {
public:
  // The status a request carries out, which only an unanswered request brings back.
  static constexpr EFI_STATUS Unanswered = EFI_NO_RESPONSE;

  explicit VariableClient(MmCommunicateClient &Client) : Communicate(Client) {}

  struct Reply {
    EFI_STATUS Status = Unanswered;
    std::vector<uint8_t> Payload; // the payload as the service left it
  };
  // One request of Function with Payload after the function header.
  Reply Call(UINTN Function, std::span<const uint8_t> Payload = {});

  struct Variable {
    EFI_STATUS Status = Unanswered;
    uint32_t Attributes = 0;
    UINTN DataSize = 0;        // with EFI_BUFFER_TOO_SMALL, the size needed
    std::vector<uint8_t> Data; // DataSize bytes with EFI_SUCCESS, else empty
  };
  // GetVariable with a data buffer of BufferSize bytes.
  Variable GetVariable(std::u16string_view Name, const EFI_GUID &Guid, UINTN BufferSize);
  // GetVariable with a buffer large enough for any variable, asked again
  // with the size the service asks for when it is not.
  Variable ReadVariable(std::u16string_view Name, const EFI_GUID &Guid);

  struct NextName {
    EFI_STATUS Status = Unanswered;
    std::u16string Name; // with EFI_SUCCESS, the next variable's name
    EFI_GUID Guid = {};
    UINTN NameSize = 0; // bytes of the next name, terminator included
  };
  // GetNextVariableName after Name (empty: the first variable) with a name
  // buffer of BufferSize bytes, or of Name's size when that is larger.
  NextName GetNextVariableName(std::u16string_view Name, const EFI_GUID &Guid, UINTN BufferSize);

  struct VariableName {
    std::u16string Name;
    EFI_GUID Guid;
  };
  struct Listing {
    EFI_STATUS Status = Unanswered; // what ended the walk: EFI_NOT_FOUND after the last
    std::vector<VariableName> Names;
  };
  // Every variable, by repeated GetNextVariableName with the buffer sized as
  // the service asks.
  Listing ListVariables();

  EFI_STATUS SetVariable(std::u16string_view Name, const EFI_GUID &Guid, uint32_t Attributes,
                         std::span<const uint8_t> Data);

  struct Space {
    EFI_STATUS Status = Unanswered;
    UINT64 MaximumVariableStorageSize = 0;
    UINT64 RemainingVariableStorageSize = 0;
    UINT64 MaximumVariableSize = 0;
  };
  Space QueryVariableInfo(uint32_t Attributes);

  EFI_STATUS ReadyToBoot();
  EFI_STATUS ExitBootServices();
  EFI_STATUS GetStatistics();
  EFI_STATUS LockVariable(std::u16string_view Name, const EFI_GUID &Guid);

  EFI_STATUS SetVariableProperty(std::u16string_view Name, const EFI_GUID &Guid,
                                 const VARIABLE_PROPERTY &Property);
  struct PropertyReply {
    EFI_STATUS Status = Unanswered;
    VARIABLE_PROPERTY Value = {};
  };
  PropertyReply GetVariableProperty(std::u16string_view Name, const EFI_GUID &Guid);

  struct PayloadSize {
    EFI_STATUS Status = Unanswered;
    UINTN Size = 0;
  };
  // The largest payload the service takes.
  PayloadSize GetPayloadSize();

  // Registers the caller's runtime caches and flags, given as addresses the
  // partition sees.
  EFI_STATUS InitRuntimeCache(const MM_VARIABLE_CACHE_CONTEXT_PAYLOAD &Addresses);
  EFI_STATUS SyncRuntimeCache();

  struct CacheInfo {
    EFI_STATUS Status = Unanswered;
    MM_VARIABLE_CACHE_INFO_PAYLOAD Info = {};
  };
  CacheInfo GetRuntimeCacheInfo();

private:
  MmCommunicateClient &Communicate;
};

// The UTF-16 bytes of Name with its terminator, as the service counts them.
std::vector<uint8_t> EncodeVariableName(std::u16string_view Name);

} // namespace MmClient
