// The secure OS's RPMB storage service, as the platform plays it: endpoint 4
// answers the partition's direct requests to read or write a byte range of
// the 0xC000-byte store, kept in a host file (RpmbStoreFile).
//
// The partition names its buffer by address; the platform hands in a
// resolver that turns an address range into the bytes of partition memory,
// or an empty span when the range is not wholly inside it. A request that is
// malformed or out of range is answered with a failure status and never
// applied. A write is answered only once its bytes are durable.
//
// Faults chosen by the run: a numbered write may be refused with a chosen
// status, and the power may go at a numbered write (nothing of it applied, or
// only its first frames: a torn write). After a cut the service answers no
// more; the platform must reset the partition as a power loss would, and
// PowerOn brings the device back for the next boot.
//
// Writes are numbered from 1 over the life of the service (the whole run,
// boot included): every direct request whose service word is the write
// service counts, whatever becomes of it. One thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "Ffa.h"
#include "platform/rpmb/RpmbStoreFile.h"

namespace Platform {

// The bytes of partition memory at [Address, Address + Length), or an empty
// span when that range is not wholly partition memory.
using PartitionMemoryResolver =
    std::function<std::span<uint8_t>(uint32_t Address, uint32_t Length)>;

// The status the service answers when the host file itself fails. The
// partition takes it as a refusal, like every status it does not name.
inline constexpr int32_t RPMB_STATUS_DEVICE_ERROR = -3;

// Bytes of one RPMB frame: the grain in which a cut write may land.
inline constexpr uint32_t RPMB_FRAME_SIZE = 256;

struct RpmbFaultPlan {
  // Write number (from 1) -> the status it is answered with. Nothing of a
  // refused write is applied. A status of 0 is not allowed: it would report
  // an unapplied write as done.
  std::map<uint64_t, int32_t> RefusedWrites;
  // The power goes at write CutAfterWrites + 1, once that many writes have
  // been answered (0: at the very first write).
  std::optional<uint64_t> CutAfterWrites;
  // Frames of the cut write that still reach the store, counted from the
  // write's own start offset. 0: none.
  uint32_t TornFrames = 0;
};

struct RpmbStatistics {
  uint64_t Reads = 0;      // read requests received
  uint64_t Writes = 0;     // write requests received (the numbering above)
  uint64_t ReadBytes = 0;  // bytes copied into partition memory
  uint64_t WriteBytes = 0; // bytes that reached the store (a torn write's frames too)
  uint64_t Refused = 0;    // requests answered with a failure status
};

struct RpmbReply {
  // True when the power went during the request: there is no reply, and the
  // platform must reset the partition. Reply is then all zero.
  bool PowerCut = false;
  // w0..w3 of the direct response (w4..w7 zero): FFA_MSG_SEND_DIRECT_RESP,
  // endpoint 4 back to the sender, flags 0, the signed status in w3.
  SUPERVISOR_CALL_ARGS Reply = {};
};

class RpmbService {
public:
  struct Settings {
    std::filesystem::path StorePath;
    RpmbFaultPlan Faults;
    // When set, one line per request.
    std::ostream *Log = nullptr;
  };

  // Opens and locks the store and checks the fault plan; throws Host::Error for
  // either.
  explicit RpmbService(Settings Options);

  // Serves one direct request addressed to endpoint 4.
  RpmbReply HandleDirectRequest(const SUPERVISOR_CALL_ARGS &Request,
                                const PartitionMemoryResolver &Memory);

  const RpmbStatistics &Statistics() const { return Counters; }
  // "rpmb: reads=N writes=N read-bytes=N write-bytes=N"
  std::string StatisticsLine() const;
  bool PoweredOff() const { return PowerLost; }
  // The next boot: the device answers again. The write numbering, the fault
  // plan and the counters go on over the whole run.
  void PowerOn() { PowerLost = false; }
  const std::filesystem::path &StorePath() const { return Store.Path(); }

private:
  int32_t Serve(const SUPERVISOR_CALL_ARGS &Request, const PartitionMemoryResolver &Memory,
                std::string &Note);
  void CutPower(const SUPERVISOR_CALL_ARGS &Request, const PartitionMemoryResolver &Memory,
                std::string &Note);
  void LogRequest(const SUPERVISOR_CALL_ARGS &Request, uint64_t WriteNumber,
                  const std::string &Outcome) const;

  RpmbStoreFile Store;
  RpmbFaultPlan Faults;
  std::ostream *Log;
  RpmbStatistics Counters;
  bool PowerLost = false;
};

} // namespace Platform
