/*
 * Serves the partition's reads and writes of the store and plays the faults planned for the run. A
 * request first meets the power state, is then counted, and goes on to the planned cut, the
 * planned refusal or the real work, in that order. The cut and the real work share one check, so
 * neither touches the store for a malformed request. An answered request yields a status in the
 * reply; a cut yields none and silences the service until PowerOn.
 */
#include "platform/rpmb/RpmbService.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "HexText.h"
#include "HostError.h"
#include "RpmbStore.h"

namespace Platform {

namespace {

// The word holds the sender in its upper half and the receiver in its lower: 0x00010004 goes from
// 1 to 4.
constexpr uint32_t ReceiverOf(uint32_t Endpoints) {
  return Endpoints & 0xFFFFu;
}
constexpr uint32_t SenderOf(uint32_t Endpoints) {
  return Endpoints >> 16;
}

const char *ServiceName(uint32_t Service) {
  switch (Service) {
  case RPMB_SERVICE_READ:
    return "read";
  case RPMB_SERVICE_WRITE:
    return "write";
  default:
    return nullptr;
  }
}

// The store range and partition bytes of a well-formed request.
struct CheckedRequest {
  uint32_t Offset = 0;
  // A view of partition memory, not a copy; it stays empty for a request of length 0.
  std::span<uint8_t> Buffer;
};

// RPMB_STATUS_SUCCESS with Checked filled in, or the status that refuses the
// request and a note saying why.
int32_t Check(const SUPERVISOR_CALL_ARGS &Request, const PartitionMemoryResolver &Memory,
              CheckedRequest &Checked, std::string &Note) {
  if (Request.W0 != FFA_MSG_SEND_DIRECT_REQ || ReceiverOf(Request.W1) != RPMB_SERVICE_ENDPOINT_ID) {
    Note = "not a direct request to the RPMB endpoint";
    return RPMB_STATUS_INVALID_PARAMETER;
  }
  // Judged before the remaining words, so an unknown service is answered as unsupported even when
  // its range is also bad.
  if (ServiceName(Request.W3) == nullptr) {
    Note = "unknown service";
    return RPMB_STATUS_UNSUPPORTED;
  }
  if (Request.W2 != 0 || Request.W7 != 0) {
    Note = "w2 and w7 must be zero";
    return RPMB_STATUS_INVALID_PARAMETER;
  }
  // With a store of 0xC000 bytes, offset 0xBF00 and length 0x100 just fit, while length 0x101 is
  // refused.
  const uint32_t Length = Request.W5;
  const uint32_t Offset = Request.W6;
  // In 64 bits, so that a huge offset or length cannot wrap back inside.
  if (static_cast<uint64_t>(Offset) + Length > RPMB_STORE_SIZE) {
    Note = "range reaches past the store";
    return RPMB_STATUS_INVALID_PARAMETER;
  }
  Checked.Offset = Offset;
  // The buffer address is not looked at when there is nothing to copy, so any w4 is accepted.
  if (Length == 0) {
    return RPMB_STATUS_SUCCESS;
  }
  Checked.Buffer = Memory ? Memory(Request.W4, Length) : std::span<uint8_t>();
  // Length is not 0 here, so an empty span, from the resolver or for want of one, fails this
  // comparison.
  if (Checked.Buffer.size() != Length) {
    Note = "buffer is not inside partition memory";
    return RPMB_STATUS_INVALID_PARAMETER;
  }
  return RPMB_STATUS_SUCCESS;
}

} // namespace

RpmbService::RpmbService(Settings Options)
    : Store(std::move(Options.StorePath)), Faults(std::move(Options.Faults)), Log(Options.Log) {
  // The checks read the member because Options.Faults has been moved from. A throw here also
  // destroys the Store built before it.
  for (const auto &[Number, Status] : Faults.RefusedWrites) {
    if (Number == 0) {
      throw Host::Error("refused writes are numbered from 1");
    }
    if (Status == RPMB_STATUS_SUCCESS) {
      throw Host::Error("a refused write needs a failure status, not 0");
    }
  }
  if (Faults.TornFrames != 0 && !Faults.CutAfterWrites) {
    throw Host::Error("torn frames need a power cut to tear");
  }
}

RpmbReply RpmbService::HandleDirectRequest(const SUPERVISOR_CALL_ARGS &Request,
                                           const PartitionMemoryResolver &Memory) {
  RpmbReply Reply;
  if (PowerLost) {
    // Nothing is served between the cut and the reset.
    Reply.PowerCut = true;
    return Reply;
  }

  // Counting comes before any check, so a malformed write still takes a number and can be the one
  // cut or refused. Zero marks a request that is not a write.
  uint64_t WriteNumber = 0;
  if (Request.W3 == RPMB_SERVICE_READ) {
    Counters.Reads++;
  } else if (Request.W3 == RPMB_SERVICE_WRITE) {
    WriteNumber = ++Counters.Writes;
  }

  std::string Note;
  // With CutAfterWrites at 2, writes 1 and 2 are answered and write 3 is cut. A cut wins over a
  // refusal planned for the same write, and since the numbering goes on after PowerOn, it happens
  // once.
  if (WriteNumber != 0 && Faults.CutAfterWrites && WriteNumber == *Faults.CutAfterWrites + 1) {
    CutPower(Request, Memory, Note);
    LogRequest(Request, WriteNumber, Note);
    Reply.PowerCut = true;
    return Reply;
  }

  int32_t Status;
  // Anything but a write looks up 0, a key the constructor keeps out of the map. A planned refusal
  // skips Serve, so it also hides what Check would have said.
  if (auto Refusal = Faults.RefusedWrites.find(WriteNumber);
      Refusal != Faults.RefusedWrites.end()) {
    Status = Refusal->second;
    Note = "refused as the run asked";
  } else {
    Status = Serve(Request, Memory, Note);
  }
  if (Status != RPMB_STATUS_SUCCESS) {
    Counters.Refused++;
  }
  LogRequest(Request, WriteNumber,
             Note.empty() ? std::to_string(Status) : std::to_string(Status) + " (" + Note + ")");

  Reply.Reply.W0 = FFA_MSG_SEND_DIRECT_RESP;
  // The two halves change places: a request with w1 0x00010004 is answered with 0x00040001.
  Reply.Reply.W1 = (RPMB_SERVICE_ENDPOINT_ID << 16) | SenderOf(Request.W1);
  Reply.Reply.W2 = 0;
  // The sign survives as two's complement: -2 travels as 0xFFFFFFFE.
  Reply.Reply.W3 = static_cast<uint32_t>(Status);
  return Reply;
}

int32_t RpmbService::Serve(const SUPERVISOR_CALL_ARGS &Request,
                           const PartitionMemoryResolver &Memory, std::string &Note) {
  CheckedRequest Checked;
  if (const int32_t Status = Check(Request, Memory, Checked, Note); Status != RPMB_STATUS_SUCCESS) {
    return Status;
  }
  if (Checked.Buffer.empty()) {
    return RPMB_STATUS_SUCCESS;
  }
  try {
    if (Request.W3 == RPMB_SERVICE_READ) {
      Store.Read(Checked.Offset, Checked.Buffer);
      // Bytes are counted after the store call returns, so a transfer that throws adds nothing.
      Counters.ReadBytes += Checked.Buffer.size();
    } else {
      Store.WriteDurably(Checked.Offset, Checked.Buffer);
      Counters.WriteBytes += Checked.Buffer.size();
    }
  } catch (const std::system_error &Error) {
    Note = "store file " + Store.Path().string() + ": " + Error.what();
    // A full disk gets a status of its own; other system errors from the store become the device
    // error.
    return Error.code() == std::errc::no_space_on_device ? RPMB_STATUS_OUT_OF_RESOURCES
                                                         : RPMB_STATUS_DEVICE_ERROR;
  }
  return RPMB_STATUS_SUCCESS;
}

void RpmbService::CutPower(const SUPERVISOR_CALL_ARGS &Request,
                           const PartitionMemoryResolver &Memory, std::string &Note) {
  // Set first, so the service stays silent even if the torn write below fails.
  PowerLost = true;
  CheckedRequest Checked;
  std::string Malformed;
  size_t Landed = 0;
  if (Check(Request, Memory, Checked, Malformed) == RPMB_STATUS_SUCCESS) {
    // The product is formed in 64 bits so a large frame count cannot wrap. Three frames make 768
    // bytes: a 1000-byte write lands 768 of them, a 500-byte write lands whole.
    Landed = std::min<uint64_t>(static_cast<uint64_t>(Faults.TornFrames) * RPMB_FRAME_SIZE,
                                Checked.Buffer.size());
  }
  std::string Failure;
  if (Landed != 0) {
    try {
      Store.WriteDurably(Checked.Offset, Checked.Buffer.first(Landed));
      Counters.WriteBytes += Landed;
    } catch (const std::system_error &Error) {
      Failure = ", store file: " + std::string(Error.what());
    }
  }
  Note = "power cut (" + std::to_string(Landed) + " of " + std::to_string(Request.W5) +
         " bytes applied" + Failure + ")";
}

void RpmbService::LogRequest(const SUPERVISOR_CALL_ARGS &Request, uint64_t WriteNumber,
                             const std::string &Outcome) const {
  if (Log == nullptr) {
    return;
  }
  std::string Line = "rpmb: ";
  if (const char *Name = ServiceName(Request.W3); Name == nullptr) {
    Line += "service " + HostText::Hex32(Request.W3);
  } else if (WriteNumber != 0) {
    // This is the number the fault plan goes by, so a log of one run shows which write to cut or
    // refuse in the next.
    Line += "write #" + std::to_string(WriteNumber);
  } else {
    Line += Name;
  }
  *Log << Line << " offset=" << HostText::Hex(Request.W6, 4) << " length=" << Request.W5
       << " buffer=" << HostText::Hex32(Request.W4) << " -> " << Outcome << std::endl;
}

// Refused requests are left out of this line; their count is reached through Statistics.
std::string RpmbService::StatisticsLine() const {
  return "rpmb: reads=" + std::to_string(Counters.Reads) +
         " writes=" + std::to_string(Counters.Writes) +
         " read-bytes=" + std::to_string(Counters.ReadBytes) +
         " write-bytes=" + std::to_string(Counters.WriteBytes);
}

} // namespace Platform
