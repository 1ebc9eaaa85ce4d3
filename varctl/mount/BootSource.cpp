/*
 * Answers the mount's variable operations by calling the variable client in this process and
 * copying its results into the mount's own types. A status from the service is returned to the
 * caller, while a Host::Error thrown on the way becomes SourceGone. Only the payload limit is kept
 * between calls.
 */
#include "varctl/mount/BootSource.h"

#include <algorithm>

#include "HostError.h"
#include "MmVariableComm.h"
#include "VariableAttributes.h"

namespace VarctlMount {

namespace {

// Runs one call of the service; a partition that cannot answer ends the
// mount.
template <typename Call>
auto Guarded(Call &&Ask) {
  try {
    return Ask();
  } catch (const Host::Error &Error) {
    throw SourceGone(Error.what());
  }
}

constexpr uint32_t LISTED_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

} // namespace

// Each member is built on the one before it, so their order in the class must stay: transport,
// communicate client, variable client.
BootSource::BootSource(Platform::HostPlatform &Platform)
    : Host(Platform), Transport(Platform), Communicate(Transport), Variables(Communicate) {}

VariableSource::Read BootSource::Get(const VariableKey &Key) {
  return Guarded([&] {
    MmClient::VariableClient::Variable Found = Variables.ReadVariable(Key.Name, Key.Guid);
    return Read{Found.Status, Found.Attributes, std::move(Found.Data)};
  });
}

EFI_STATUS BootSource::Set(const VariableKey &Key, uint32_t Attributes,
                           std::span<const uint8_t> Data) {
  return Guarded([&] { return Variables.SetVariable(Key.Name, Key.Guid, Attributes, Data); });
}

VariableSource::Listing BootSource::List() {
  return Guarded([&] {
    const MmClient::VariableClient::Listing Found = Variables.ListVariables();
    Listing Keys;
    // EFI_NOT_FOUND counts as a listing that succeeded, so a store without variables is an empty
    // directory and no error.
    Keys.Status = Found.Status == EFI_NOT_FOUND ? EFI_SUCCESS : Found.Status;
    for (const MmClient::VariableClient::VariableName &Each : Found.Names)
      Keys.Keys.push_back({Each.Name, Each.Guid});
    return Keys;
  });
}

VariableSource::Space BootSource::Query() {
  return Guarded([&] {
    const MmClient::VariableClient::Space Found = Variables.QueryVariableInfo(LISTED_ATTRIBUTES);
    return Space{Found.Status, Found.MaximumVariableStorageSize,
                 Found.RemainingVariableStorageSize};
  });
}

std::optional<size_t> BootSource::DataLimit(size_t NameSize) {
  // Only a successful answer is kept; after a failed one the next call asks again.
  if (!Payload) {
    const MmClient::VariableClient::PayloadSize Asked =
        Guarded([&] { return Variables.GetPayloadSize(); });
    if (Asked.Status != EFI_SUCCESS)
      return std::nullopt;
    // The service's own bound, or the shared buffer's when that is smaller.
    const size_t Buffer = Communicate.MaxPayload() > MM_VARIABLE_COMM_HEADER_SIZE
                              ? Communicate.MaxPayload() - MM_VARIABLE_COMM_HEADER_SIZE
                              : 0;
    Payload = std::min<size_t>(Asked.Size, Buffer);
  }
  // The access header and the name share the payload with the data. When they fill it the limit is
  // 0, as the unsigned subtraction would wrap.
  const size_t Fixed = sizeof(MM_VARIABLE_ACCESS_PAYLOAD) + NameSize;
  return *Payload > Fixed ? *Payload - Fixed : 0;
}

bool BootSource::Alive() {
  return Host.Running();
}

} // namespace VarctlMount
