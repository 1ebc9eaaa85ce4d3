#include "platform/HostPlatform.h"
#include "HexText.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Ffa.h"
#include "PhysicalPresence.h"
#include "platform/BootInfo.h"
#include "platform/BoundedFile.h"
#include "platform/PhysicalPresenceService.h"

namespace Platform {

namespace {

const char *ModeText(Protocol::Access Mode) {
  switch (Mode) {
  case Protocol::Access::ReadOnly:
    return " now read-only";
  case Protocol::Access::ReadExecute:
    return " now read-only and executable";
  default:
    return " now read-write";
  }
}

std::vector<uint8_t> ReadVolume(const std::string &Path, const Region &Room) {
  if (Path.empty())
    throw Host::Error("no firmware volume given");
  BoundedFile File;
  try {
    File = ReadFileAtMost(Path, Room.Size, "the firmware volume");
  } catch (const Host::Error &Error) {
    throw Host::Error(std::string(Error.what()) +
                      " (build it with `./run build`, or name one with --volume FILE)");
  }
  if (!File.Bytes)
    throw Host::Error("the firmware volume " + Path + " is " +
                      (File.Size ? std::to_string(*File.Size) + " bytes"
                                 : "more than " + std::to_string(Room.Size) + " bytes") +
                      "; the partition's volume region holds " + std::to_string(Room.Size));
  if (File.Bytes->empty())
    throw Host::Error("the firmware volume " + Path + " is empty");
  return std::move(*File.Bytes);
}

} // namespace

HostPlatform::HostPlatform(PlatformOptions Given)
    : Options(std::move(Given)), Volume(ReadVolume(Options.Volume, Options.Layout.Volume)),
      NormalWorld(
          SharedMemory::Create("normal-world buffer", Options.Layout.NsBuffer.Size, std::nullopt)) {
  if (!LayoutIsSound(Options.Layout))
    throw Host::Error("the partition memory map is not sound");
  Register(PHYSICAL_PRESENCE_ENDPOINT_ID,
           std::make_shared<PhysicalPresenceService>(Options.UserPresent));
}

HostPlatform::~HostPlatform() {
  Shutdown();
}

void HostPlatform::Register(uint16_t Endpoint, std::shared_ptr<EndpointService> Service) {
  if (Endpoint == PERMISSION_ENDPOINT)
    throw Host::Error("endpoint 3 is the memory-permission service of the partition manager");
  for (auto &[Number, Existing] : Services) {
    if (Number == Endpoint) {
      Existing = Service;
      if (Spm)
        Spm->Register(Endpoint, std::move(Service));
      return;
    }
  }
  Services.emplace_back(Endpoint, Service);
  if (Spm)
    Spm->Register(Endpoint, std::move(Service));
}

pid_t HostPlatform::PartitionPid() const {
  return Process ? Process->Pid() : -1;
}

// Empty while no memory is mapped. A span taken earlier must not be used after Boot or Shutdown,
// since both drop the memory behind it.
std::span<uint8_t> HostPlatform::PartitionMemory() const {
  return Memory ? Memory->View() : std::span<uint8_t>{};
}

void HostPlatform::Shutdown() {
  // The process ends first, so nothing is still calling when the substitute and the memory it
  // works on go away.
  if (Process) {
    Process->End();
    Process.reset();
  }
  Spm.reset();
  Memory.reset();
  // A failed phase is kept, with its Failure text, so that a later Request can still say why the
  // partition is not running.
  if (State != Phase::Failed)
    State = Phase::Stopped;
}

BootResult HostPlatform::Reboot() {
  Shutdown();
  return Boot();
}

BootResult HostPlatform::Boot() {
  Shutdown();
  Failure.clear();
  Booted = {};
  const PartitionLayout &L = Options.Layout;

  Memory.emplace(SharedMemory::Create("partition memory", L.Memory.Size, L.Memory.Base));
  std::span<uint8_t> Bytes = Memory->View();
  std::memcpy(Bytes.data() + (L.Volume.Base - L.Memory.Base), Volume.data(), Volume.size());
  const uint32_t BootInfo = WriteBootInfo(Bytes, L, static_cast<uint32_t>(Volume.size()));

  Spm = std::make_unique<SpmSubstitute>(L, Bytes);
  for (auto &[Endpoint, Service] : Services) {
    Spm->Register(Endpoint, Service);
    Service->PartitionStarting();
  }

  Protocol::Hello Hello{};
  Hello.Type = Protocol::Kind::Hello;
  Hello.MemoryBase = L.Memory.Base;
  Hello.MemorySize = L.Memory.Size;
  Hello.NsBufferBase = L.NsBuffer.Base;
  Hello.NsBufferSize = L.NsBuffer.Size;
  Hello.BootInfoAddress = BootInfo;
  const std::vector<Protocol::Protection> Initial = Spm->Permissions().InitialProtections();
  if (Initial.size() > std::size(Hello.Initial))
    throw Host::Error("too many initial page protections for the partition's hello");
  Hello.ProtectionCount = static_cast<uint32_t>(Initial.size());
  std::copy(Initial.begin(), Initial.end(), Hello.Initial);

  State = Phase::Booting;
  try {
    Process = std::make_unique<PartitionProcess>(Options.PartitionProgram, Hello, Memory->Fd(),
                                                 NormalWorld.Fd());
  } catch (...) {
    // Nothing runs on this memory; leave the address free for the next boot.
    Shutdown();
    throw;
  }
  Booted.ReportCode = ServeUntilComplete("during start-up",
                                         std::chrono::steady_clock::now() + Options.ReplyTimeout);
  return Booted;
}

int32_t HostPlatform::RequestAt(uint32_t Offset) {
  const uint64_t Address = uint64_t{Options.Layout.NsBuffer.Base} + Offset;
  if (Address > UINT32_MAX)
    throw Host::Error("offset " + HostText::Hex32(Offset) +
                      " in the normal-world buffer lies past 4 GiB");
  return Request(static_cast<uint32_t>(Address));
}

int32_t HostPlatform::Request(uint32_t Address) {
  if (State != Phase::Idle) {
    throw Host::Error(Failure.empty()
                          ? "the partition is not running; boot it first"
                          : "the partition is not running (" + Failure + "); reboot it");
  }
  // The resumption from the partition's last direct response.
  Protocol::Reply Resume{Protocol::Kind::Reply, {FFA_MSG_SEND_DIRECT_REQ, 0, 0, Address}, {}};
  State = Phase::Serving;
  const std::string Doing = "while serving the request at " + HostText::Hex32(Address);
  const auto Deadline = std::chrono::steady_clock::now() + Options.ReplyTimeout;
  Deliver(Resume, Doing);
  if (Options.Trace || Options.Observer)
    Log(FfaEvent::Direction::ToPartition, Resume.Words, 4,
        "FFA_MSG_SEND_DIRECT_REQ from the normal world: communicate buffer at " +
            HostText::Hex32(Address));
  return ServeUntilComplete(Doing, Deadline);
}

// Names the image being started when a failure hits during boot, which says more than the general
// phrase. Only the newest record is looked at; if that image has returned or was refused, Doing is
// used.
std::string HostPlatform::Activity(const std::string &Doing) const {
  if (State == Phase::Booting && !Booted.Images.empty()) {
    const ImageRecord &Last = Booted.Images.back();
    if (Last.Started && !Last.Returned)
      return "while starting " + Last.Name;
  }
  return Doing;
}

// Ends the process, records the failure and throws, so it never returns; the switches that call it
// rely on that and have no break after it. An empty What means that the partition ended by itself,
// otherwise What completes the sentence "the partition ...".
void HostPlatform::Fail(PartitionFailure::Reason Why, const std::string &Doing,
                        const std::string &What) {
  const std::string When = Activity(Doing);
  std::string Message;
  int Signal = 0;
  if (!What.empty()) {
    // It is still there (hung, misbehaving or cut off): we end it.
    Process->End();
    Message = "the partition " + What + " " + When + "; it was killed";
  } else {
    PartitionProcess::Ending How = Process->End();
    Signal = How.Signal;
    // At this point Failure can only hold the text of a StartFailed notice from this boot. That
    // explains the exit better than the exit status does, so it replaces the caller's reason.
    if (!Failure.empty()) {
      Why = PartitionFailure::Reason::StartFailed;
      Message = "the partition program could not start: " + Failure;
    } else {
      Message = "the partition died " + When + ": it " + How.Text;
    }
  }
  Failure = Message;
  State = Phase::Failed;
  throw PartitionFailure(Why, Signal, Message);
}

void HostPlatform::Deliver(const Protocol::Reply &Reply, const std::string &Doing) {
  switch (Process->Send(Reply)) {
  case PartitionProcess::Delivery::Sent:
    return;
  case PartitionProcess::Delivery::Gone:
    Fail(PartitionFailure::Reason::Died, Doing, "");
  case PartitionProcess::Delivery::NotReading:
    Fail(PartitionFailure::Reason::TimedOut, Doing, "stopped reading its replies");
  }
}

int32_t HostPlatform::ServeUntilComplete(const std::string &Doing,
                                         std::chrono::steady_clock::time_point Deadline) {
  // The whole start-up or request is bounded, not each message: a partition
  // that keeps calling and never completes is as hung as a silent one.
  for (;;) {
    PartitionProcess::Incoming In;
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    switch (Process->Receive(std::max(Left, std::chrono::milliseconds(0)), &In)) {
    case PartitionProcess::Wait::Closed:
      Fail(PartitionFailure::Reason::Died, Doing, "");
    case PartitionProcess::Wait::TimedOut:
      Fail(PartitionFailure::Reason::TimedOut, Doing,
           "stopped answering (not done within " + std::to_string(Options.ReplyTimeout.count()) +
               " ms)");
    case PartitionProcess::Wait::Malformed:
      Fail(PartitionFailure::Reason::Died, Doing, "sent a message the platform does not know");
    case PartitionProcess::Wait::Message:
      break;
    }
    if (!In.IsCall) {
      Note(In.Notice);
      continue;
    }
    RequestWords Call;
    std::copy(std::begin(In.Call.Words), std::end(In.Call.Words), Call.begin());
    if (Options.Trace || Options.Observer)
      Log(FfaEvent::Direction::FromPartition, Call.data(), 8, Spm->DescribeCall(Call));
    CallAnswer Answer = Spm->Answer(Call);
    if (Answer.What == CallAnswer::Kind::Completed) {
      State = Phase::Idle;
      return Answer.ReportCode;
    }
    if (Answer.What == CallAnswer::Kind::PowerCut)
      Fail(PartitionFailure::Reason::PowerCut, Doing, "lost its power (a service cut it)");
    Protocol::Reply Out{Protocol::Kind::Reply, {}, Answer.Apply};
    std::copy(Answer.Words.begin(), Answer.Words.end(), Out.Words);
    Deliver(Out, Doing);
    if (Options.Trace || Options.Observer) {
      std::string Meaning = FfaFunctionName(Out.Words[0]);
      if (Out.Words[0] == FFA_ERROR)
        Meaning += " " + std::to_string(static_cast<int32_t>(Out.Words[2]));
      else if (Out.Words[0] == FFA_MSG_SEND_DIRECT_RESP)
        Meaning += " value " + HostText::Hex32(Out.Words[3]);
      else
        Meaning += " " + HostText::Hex32(Out.Words[0]);
      if (Out.Apply.Mode != Protocol::Access::Unchanged)
        Meaning += "; pages " + HostText::Hex32(Out.Apply.Address) + "+" +
                   HostText::Hex32(Out.Apply.Length) + ModeText(Out.Apply.Mode);
      Log(FfaEvent::Direction::ToPartition, Out.Words, 4, Meaning);
    }
  }
}

void HostPlatform::Note(const Protocol::Notice &Notice) {
  using Protocol::NoticeKind;
  switch (Notice.What) {
  case NoticeKind::ImageStarting:
    Booted.Images.push_back({Notice.Name, Notice.EntryPoint, true, false, 0, {}});
    break;
  case NoticeKind::ImageReturned:
    for (auto Image = Booted.Images.rbegin(); Image != Booted.Images.rend(); ++Image) {
      if (Image->Started && !Image->Returned && Image->EntryPoint == Notice.EntryPoint) {
        Image->Returned = true;
        Image->Status = Notice.Status;
        break;
      }
    }
    break;
  case NoticeKind::ImageRefused:
    Booted.Images.push_back(
        {Notice.Name, Notice.EntryPoint, false, false, Notice.Status, Notice.Text});
    break;
  case NoticeKind::StartFailed:
    Failure = Notice.Text;
    break;
  case NoticeKind::CoreChecked:
    Booted.Core =
        ImageRecord{Notice.Name, Notice.EntryPoint, false, false, Notice.Status, Notice.Text};
    break;
  }
  if (Options.Trace) {
    *Options.Trace << "binding: ";
    switch (Notice.What) {
    case NoticeKind::ImageStarting:
      *Options.Trace << "starting " << Notice.Name << " at " << HostText::Hex32(Notice.EntryPoint);
      if (Notice.Text[0] != '\0')
        *Options.Trace << ": " << Notice.Text;
      break;
    case NoticeKind::ImageReturned:
      *Options.Trace << Notice.Name << " returned " << HostText::Hex32(Notice.Status);
      break;
    case NoticeKind::ImageRefused:
      *Options.Trace << "refused the image at " << HostText::Hex32(Notice.EntryPoint) << " ("
                     << HostText::Hex32(Notice.Status) << "): " << Notice.Text;
      break;
    case NoticeKind::StartFailed:
      *Options.Trace << "the partition program cannot start: " << Notice.Text;
      break;
    case NoticeKind::CoreChecked:
      *Options.Trace << "the core's descriptor at " << HostText::Hex32(Notice.EntryPoint)
                     << (Notice.Status == 0 ? " holds its run-time address" : " is wrong: ")
                     << Notice.Text;
      break;
    }
    *Options.Trace << "\n";
  }
}

void HostPlatform::Log(FfaEvent::Direction Way, const uint32_t *Words, unsigned Count,
                       const std::string &Meaning) {
  if (Options.Trace) {
    // The line is put together first and then written and flushed at once, so the trace is
    // complete up to the last message even if the partition hangs next.
    std::ostringstream Line;
    Line << (Way == FfaEvent::Direction::FromPartition ? "ffa partition -> spm:"
                                                       : "ffa spm -> partition:");
    for (unsigned I = 0; I < Count; ++I)
      Line << " w" << I << "=" << HostText::Hex32(Words[I]);
    Line << "  " << Meaning << "\n";
    *Options.Trace << Line.str() << std::flush;
  }
  if (Options.Observer) {
    // Words past Count stay zero: a four-word reply leaves the rest of the event's words cleared.
    FfaEvent Event{Way, {}, Count, Meaning};
    std::copy(Words, Words + Count, Event.Words.begin());
    Options.Observer(Event);
  }
}

} // namespace Platform
