#include "platform/SpmSubstitute.h"
#include "HexText.h"

#include <cstdio>

#include "Ffa.h"
#include "HostError.h"

namespace Platform {

namespace {

std::string AccessText(uint32_t Word) {
  std::string Text = (Word & 0x3) == PERMISSION_READ_ONLY ? "RO"
                     : (Word & 0x3) == PERMISSION_READ_WRITE
                         ? "RW"
                         : "access?" + HostText::Hex(Word & 0x3);
  Text += (Word & PERMISSION_EXECUTE_NEVER) ? " XN" : " X";
  // Bits above the low three have no name here and are appended as a number, so an odd request
  // stays visible in the trace.
  if (Word & ~0x7u)
    Text += " +" + HostText::Hex(Word & ~0x7u);
  return Text;
}

} // namespace

// What a service may reach while it serves one request. It lives on the stack of Answer, so a
// service must not keep a reference to it after Serve returns.
class SpmSubstitute::Context : public ServiceContext {
public:
  Context(const Region &Partition, std::span<uint8_t> View) : Memory(Partition), Bytes(View) {}
  std::optional<std::span<uint8_t>> PartitionBytes(uint32_t Address, uint32_t Length) override {
    if (!Memory.Contains(Address, Length))
      return std::nullopt;
    // The check above must come first: an address below Base would wrap in the unsigned
    // subtraction. An address 0x40 above Base becomes offset 0x40 in the view. The result is a
    // window on the partition's memory, not a copy, so writes through it land there.
    return Bytes.subspan(Address - Memory.Base, Length);
  }
  void CutPower() override { PowerCut = true; }
  bool PowerCut = false;

private:
  Region Memory;
  std::span<uint8_t> Bytes;
};

SpmSubstitute::SpmSubstitute(const PartitionLayout &Map, std::span<uint8_t> PartitionMemory)
    : Layout(Map), Memory(PartitionMemory), Table(Map) {
  if (PartitionMemory.size() != Layout.Memory.Size)
    throw Host::Error("the SPM substitute needs a view of all of partition memory");
}

void SpmSubstitute::Register(uint16_t Endpoint, std::shared_ptr<EndpointService> Service) {
  if (Endpoint == PERMISSION_ENDPOINT)
    throw Host::Error("endpoint 3 is the memory-permission service of the partition manager");
  Services[Endpoint] = std::move(Service);
}

EndpointService *SpmSubstitute::ServiceAt(uint16_t Endpoint) const {
  auto Found = Services.find(Endpoint);
  // A null service registered for an endpoint gives the same result as no registration, and Answer
  // refuses the request.
  return Found == Services.end() ? nullptr : Found->second.get();
}

CallAnswer SpmSubstitute::Answer(const RequestWords &Call) {
  CallAnswer Out;
  switch (Call[0]) {
  case FFA_VERSION:
    // The answer is the same whatever version the caller asked for in word 1.
    Out.Words = {SPM_VERSION, 0, 0, 0};
    return Out;
  case FFA_MSG_SEND_DIRECT_RESP:
    // The request loop completes every request, start-up included, with
    // EVENT_COMPLETE_ID; anything else is not a completion we can report.
    if (Call[3] != EVENT_COMPLETE_ID) {
      Out.Words = FfaError(FFA_RET_INVALID_PARAMETERS);
      return Out;
    }
    Out.What = CallAnswer::Kind::Completed;
    // The report code is signed and travels as an unsigned word: 0xFFFFFFFF becomes -1. Words
    // stays zero because a completion gets no reply now.
    Out.ReportCode = static_cast<int32_t>(Call[4]);
    return Out;
  case FFA_MSG_SEND_DIRECT_REQ: {
    const uint16_t Receiver = ReceiverOf(Call);
    if (Receiver == PERMISSION_ENDPOINT)
      return ServePermissions(Call);
    EndpointService *Service = ServiceAt(Receiver);
    if (Service == nullptr) {
      Out.Words = FfaError(FFA_RET_NOT_SUPPORTED);
      return Out;
    }
    Context Reach(Layout.Memory, Memory);
    Out.Words = Service->Serve(Call, Reach);
    // The flag is read only after Serve returns, so a service that cuts the power still runs to
    // its end. Its words remain in Out, but the kind tells the caller not to send them.
    if (Reach.PowerCut)
      Out.What = CallAnswer::Kind::PowerCut;
    return Out;
  }
  default:
    Out.Words = FfaError(FFA_RET_NOT_SUPPORTED);
    return Out;
  }
}

// Serves the get and set requests of endpoint 3. Out.Apply starts as Unchanged, so a get or a
// refused request asks the partition for no remapping.
CallAnswer SpmSubstitute::ServePermissions(const RequestWords &Call) {
  CallAnswer Out;
  if (Call[3] == MEMORY_ATTRIBUTES_GET_ID) {
    std::optional<uint32_t> Word = Table.Get(Call[4]);
    Out.Words = Word ? DirectResponse(Call, *Word) : FfaError(FFA_RET_INVALID_PARAMETERS);
    return Out;
  }
  if (Call[3] == MEMORY_ATTRIBUTES_SET_ID) {
    // Words 4, 5 and 6 are the start address, the page count and the new permissions. The table
    // must accept the change before success is reported; a refusal becomes an invalid-parameters
    // error.
    std::optional<Protocol::Protection> Change = Table.Set(Call[4], Call[5], Call[6]);
    if (!Change) {
      Out.Words = FfaError(FFA_RET_INVALID_PARAMETERS);
      return Out;
    }
    Out.Words = DirectResponse(Call, 0);
    // The reply carries the change along because the partition has to alter its own mapping;
    // without it the table and the real protection would differ.
    Out.Apply = *Change;
    return Out;
  }
  Out.Words = FfaError(FFA_RET_NOT_SUPPORTED);
  return Out;
}

std::string FfaFunctionName(uint32_t Id) {
  switch (Id) {
  case FFA_ERROR:
    return "FFA_ERROR";
  case FFA_SUCCESS:
    return "FFA_SUCCESS/EVENT_COMPLETE_ID";
  case FFA_VERSION:
    return "FFA_VERSION";
  case FFA_MSG_SEND_DIRECT_REQ:
    return "FFA_MSG_SEND_DIRECT_REQ";
  case FFA_MSG_SEND_DIRECT_RESP:
    return "FFA_MSG_SEND_DIRECT_RESP";
  case MM_COMMUNICATE_ID:
    return "MM_COMMUNICATE_ID";
  case MEMORY_ATTRIBUTES_GET_ID:
    return "MEMORY_ATTRIBUTES_GET_ID";
  case MEMORY_ATTRIBUTES_SET_ID:
    return "MEMORY_ATTRIBUTES_SET_ID";
  default:
    return HostText::Hex(Id);
  }
}

std::string SpmSubstitute::DescribeCall(const RequestWords &Call) const {
  std::string Text = FfaFunctionName(Call[0]);
  switch (Call[0]) {
  case FFA_VERSION:
    // The major version is the upper half and the minor the lower: 0x00010001 reads as 1.1.
    return Text + " asks for " + std::to_string(Call[1] >> 16) + "." +
           std::to_string(Call[1] & 0xFFFF);
  case FFA_MSG_SEND_DIRECT_RESP:
    if (Call[3] == EVENT_COMPLETE_ID)
      return Text + " EVENT_COMPLETE_ID: report code " +
             std::to_string(static_cast<int32_t>(Call[4]));
    return Text + " (not a completion: w3 = " + HostText::Hex(Call[3]) + ")";
  case FFA_MSG_SEND_DIRECT_REQ: {
    const uint16_t Receiver = ReceiverOf(Call);
    Text += " to endpoint " + std::to_string(Receiver);
    if (Receiver == PERMISSION_ENDPOINT) {
      Text += " (memory permissions) ";
      if (Call[3] == MEMORY_ATTRIBUTES_GET_ID)
        return Text + "MEMORY_ATTRIBUTES_GET_ID of " + HostText::Hex(Call[4]);
      if (Call[3] == MEMORY_ATTRIBUTES_SET_ID)
        return Text + "MEMORY_ATTRIBUTES_SET_ID " + std::to_string(Call[5]) + " page(s) from " +
               HostText::Hex(Call[4]) + " to " + HostText::Hex(Call[6]) + " (" +
               AccessText(Call[6]) + ")";
      return Text + "unknown service " + HostText::Hex(Call[3]);
    }
    EndpointService *Service = ServiceAt(Receiver);
    if (Service == nullptr)
      return Text + " (nobody serves it)";
    Text += " (" + Service->Name() + ")";
    std::string Meaning = Service->Describe(Call);
    // A service with nothing to add returns an empty text, and the line then ends without a stray
    // space.
    return Meaning.empty() ? Text : Text + " " + Meaning;
  }
  default:
    return Text + " (not a call this partition manager serves)";
  }
}

} // namespace Platform
