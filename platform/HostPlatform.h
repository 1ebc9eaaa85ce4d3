// The host platform: everything the partition expects around it. It maps
// partition memory and the normal-world buffer, loads the firmware volume,
// writes the boot information, starts the partition process and plays the
// partition manager for it (SpmSubstitute), with the services registered at
// their endpoints. The normal world reaches the partition through Request:
// one direct request with the address of a communicate buffer, answered by
// the partition's report code.
//
// One platform per process: partition memory sits at a fixed address.
// Not thread-safe; one caller drives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "platform/EndpointService.h"
#include "platform/PartitionFailure.h"
#include "platform/PartitionLayout.h"
#include "platform/PartitionProcess.h"
#include "platform/ProgramStart.h"
#include "platform/SharedMemory.h"
#include "platform/SpmSubstitute.h"

namespace Platform {

// One FF-A message the platform carried, for traces and observers.
struct FfaEvent {
  enum class Direction { FromPartition, ToPartition };
  Direction Way;
  std::array<uint32_t, 8> Words; // a reply carries four; the rest are 0
  unsigned WordCount;
  std::string Meaning;
};

struct PlatformOptions {
  std::string PartitionProgram; // the partition program (bin/partition)
  std::string Volume;           // the firmware volume (partition.fv)
  PartitionLayout Layout = DEFAULT_LAYOUT;
  // How long the partition may take for its whole start-up, or for one
  // request, before it counts as hung and is killed (longer through an
  // emulator).
  std::chrono::milliseconds ReplyTimeout = EmulatedTime(std::chrono::seconds(10));
  bool UserPresent = false;                       // the physical-presence answer of this run
  std::ostream *Trace = nullptr;                  // every FF-A message, decoded, when set
  std::function<void(const FfaEvent &)> Observer; // called for every message
};

// What the image binding told us about one driver.
struct ImageRecord {
  std::string Name;
  uint32_t EntryPoint = 0; // the descriptor's run-time address
  bool Started = false;    // its native entry was called
  bool Returned = false;   // and returned
  uint32_t Status = 0;     // what it returned, or why it was refused
  std::string Detail;      // why it was refused
};

struct BootResult {
  int32_t ReportCode = 0;
  std::vector<ImageRecord> Images; // in the order the dispatcher reached them
  // The check of the core's own descriptor after it relocated itself (Status
  // EFI_SUCCESS when it held its run-time address); absent when start-up
  // never got that far.
  std::optional<ImageRecord> Core;
};

class HostPlatform {
public:
  explicit HostPlatform(PlatformOptions Options);
  ~HostPlatform();
  HostPlatform(const HostPlatform &) = delete;
  HostPlatform &operator=(const HostPlatform &) = delete;

  // Serves Endpoint with Service from the next message on (see SpmSubstitute).
  void Register(uint16_t Endpoint, std::shared_ptr<EndpointService> Service);

  // Starts a partition on fresh partition memory and serves it until it
  // reports the end of start-up. Throws PartitionFailure when it dies or hangs
  // first, Host::Error when it cannot be started.
  BootResult Boot();
  // Ends the partition (if it runs) and boots a fresh one; the normal-world
  // buffer and the registered services (and so the store) stay.
  BootResult Reboot();
  // Ends the partition process, if any.
  void Shutdown();

  // One normal-world request: resumes the partition with a direct request
  // whose w3 is Address (as the partition sees it) and serves it until its
  // direct response; returns the report code. Throws PartitionFailure when
  // the partition dies or hangs (it is then not running until Reboot) and
  // Host::Error when it is not running.
  int32_t Request(uint32_t Address);
  // The same for the communicate buffer at Offset in the normal-world buffer.
  int32_t RequestAt(uint32_t Offset);

  // The bound of the next start-up or request (PlatformOptions::ReplyTimeout):
  // a start-up may be given more time than the requests after it.
  void SetReplyTimeout(std::chrono::milliseconds Timeout) { Options.ReplyTimeout = Timeout; }

  bool Running() const { return State == Phase::Idle; }
  pid_t PartitionPid() const;
  const BootResult &LastBoot() const { return Booted; }
  const PartitionLayout &Layout() const { return Options.Layout; }

  // The normal-world buffer: mapped here, and by clients elsewhere through
  // its descriptor (it never changes for the life of the platform).
  std::span<uint8_t> NsBuffer() const { return NormalWorld.View(); }
  int NsBufferFd() const { return NormalWorld.Fd(); }
  // The platform's own view of partition memory (for services and tests).
  std::span<uint8_t> PartitionMemory() const;
  const PermissionTable &Permissions() const { return Spm->Permissions(); }

private:
  enum class Phase { Stopped, Booting, Idle, Serving, Failed };
  int32_t ServeUntilComplete(const std::string &Doing,
                             std::chrono::steady_clock::time_point Deadline);
  void Deliver(const Protocol::Reply &Reply, const std::string &Doing);
  [[noreturn]] void Fail(PartitionFailure::Reason Why, const std::string &Doing,
                         const std::string &What);
  void Note(const Protocol::Notice &Notice);
  void Log(FfaEvent::Direction Way, const uint32_t *Words, unsigned Count,
           const std::string &Meaning);
  std::string Activity(const std::string &Doing) const;

  PlatformOptions Options;
  std::vector<uint8_t> Volume;
  SharedMemory NormalWorld;
  std::optional<SharedMemory> Memory;
  std::unique_ptr<SpmSubstitute> Spm;
  std::vector<std::pair<uint16_t, std::shared_ptr<EndpointService>>> Services;
  std::unique_ptr<PartitionProcess> Process;
  Phase State = Phase::Stopped;
  BootResult Booted;
  std::string Failure; // why the partition is not running
};

} // namespace Platform
