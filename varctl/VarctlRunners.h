// The work of each varctl command that runs on a booted partition: what it
// asks of the variable service, its text output, and its fields in the
// command's JSON document. The table of commands (VarctlCommand.cpp) names
// one runner a command.
#pragma once

#include <iosfwd>
#include <optional>
#include <string_view>

#include "EfiStatus.h"
#include "HostError.h"
#include "client/MmCommunicateClient.h"
#include "client/VariableClient.h"
#include "varctl/VarctlCommand.h"
#include "varctl/VarctlOutput.h"

namespace Varctl {

// What a runner runs with: the booted partition's client, its variable
// calls, and where text output goes (nothing is printed with C.Json).
struct RunnerContext {
  MmClient::MmCommunicateClient &Communicate;
  MmClient::VariableClient &Variables;
  std::ostream &Out;
};

// A command that failed in a way that is no status of the partition (a file
// that cannot be written): the command's own failure, not the run's.
class CommandFailure : public Host::Error {
public:
  using Host::Error::Error;
};

// Returns the variable service's status. Throws CommandFailure.
using Runner = EFI_STATUS (*)(const RunnerContext &Run, const Command &C, Json &Doc);

EFI_STATUS RunSet(const RunnerContext &Run, const Command &C, Json &Doc);
EFI_STATUS RunGet(const RunnerContext &Run, const Command &C, Json &Doc);
EFI_STATUS RunDelete(const RunnerContext &Run, const Command &C, Json &Doc);
EFI_STATUS RunQuery(const RunnerContext &Run, const Command &C, Json &Doc);
EFI_STATUS RunList(const RunnerContext &Run, const Command &C, Json &Doc);
EFI_STATUS RunEvent(const RunnerContext &Run, const Command &C, Json &Doc);
EFI_STATUS RunSecureBoot(const RunnerContext &Run, const Command &C, Json &Doc);
EFI_STATUS RunStoreHealth(const RunnerContext &Run, const Command &C, Json &Doc);

// The word of an event as the command line gives it ("end-of-dxe"), and
// the event a word names (nothing for a word that names none).
std::string_view EventWord(BootEvent Event);
std::optional<BootEvent> EventNamed(std::string_view Word);

} // namespace Varctl
