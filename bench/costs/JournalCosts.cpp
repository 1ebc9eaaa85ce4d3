// The fault-tolerant write service as the normal world reaches it (its
// MMI), and the reclaims: a one-block write with a set of its own and into a
// set reserved first, the journal's reclaim once the working area is full,
// and the store's reclaim inside a SetVariable that finds no room. Made at
// boot time, when both may run.
//
// Each write puts back the bytes block 3 of the store holds already, so the
// variable store never changes under the variable service.
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FtwMmi.h"
#include "FtwProtocol.h"
#include "RpmbStore.h"
#include "VariableAttributes.h"
#include "bench/costs/Section.h"
#include "bench/support/RequestPlatform.h"
#include "platform/HostPlatform.h"
#include "platform/rpmb/RpmbEndpoint.h"
#include "rpmb_fvb/RpmbFvb.h"
#include "tests/support/ScratchDirectory.h"

namespace Bench {

namespace {

constexpr EFI_LBA TARGET_LBA = 3;
constexpr uint32_t TARGET_OFFSET = 0x800, TARGET_LENGTH = 0x100;
constexpr unsigned ROUNDS = 60;

// Where the RPMB driver keeps its mirror of the store, the FVB's base
// address: the buffer of the one load of the store, seen in the RPMB log of
// a boot of its own (every boot of the build places it alike). Before any
// other platform: there is one a process at a time.
uint32_t MirrorAddress() {
  ScratchDirectory Scratch("bench-mirror");
  std::ostringstream Log;
  Platform::PlatformOptions Options;
  Options.PartitionProgram = Platform::PartitionProgramOr(PARTITION_PROGRAM);
  Options.Volume = PARTITION_VOLUME;
  Platform::HostPlatform Host(Options);
  Host.Register(RPMB_SERVICE_ENDPOINT_ID,
                std::make_shared<Platform::RpmbEndpoint>(
                    Platform::RpmbService::Settings{Scratch / "store", {}, &Log}));
  Host.Boot();
  std::istringstream Lines(Log.str());
  for (std::string Line; std::getline(Lines, Line);) {
    unsigned Buffer = 0;
    if (std::sscanf(Line.c_str(), "rpmb: read offset=0x0000 length=49152 buffer=0x%x", &Buffer) ==
        1)
      return Buffer;
  }
  throw std::runtime_error("no load of the store in the RPMB log");
}

template <typename T>
void Put(std::vector<uint8_t> &Message, size_t Offset, T Value) {
  std::memcpy(Message.data() + Offset, &Value, sizeof(Value));
}

class Journal {
public:
  explicit Journal(Report &Into)
      : Costs(Into), Mirror(MirrorAddress()), Booted([](MmClient::VariableClient &) {}) {
    std::ifstream File(Booted.FilledStore(), std::ios::binary);
    Target.resize(TARGET_LENGTH);
    File.seekg(static_cast<std::streamoff>(TARGET_LBA * RPMB_BLOCK_SIZE + TARGET_OFFSET));
    if (!File.read(reinterpret_cast<char *>(Target.data()), TARGET_LENGTH))
      throw std::runtime_error("cannot read the store's block 3");
  }

  void Run() {
    Booted.Restore(RequestPlatform::Phase::Boot);
    const Operation Write{.Run = [this] { return SafeWrite(); }};
    Costs.Add({"fault-tolerant write (ratio to the null request)",
               "a one-block write with a set of its own", "null request",
               Compare("a fault-tolerant write", Write, Booted.Null(), ROUNDS, Booted.Reader()),
               ""});
    Booted.Restore(RequestPlatform::Phase::Boot);
    Costs.ExpectWrites("a one-block fault-tolerant write with a set of its own", 15,
                       WritesOf([this] { return SafeWrite(); }));
    Expect(Reserve(), "reserve a write set");
    Costs.ExpectWrites("a one-block fault-tolerant write into a reserved set", 13,
                       WritesOf([this] { return SafeWrite(); }));
    JournalReclaim();
    StoreReclaim();
  }

private:
  uint64_t WritesOf(const std::function<EFI_STATUS()> &Request) {
    const uint64_t Before = Booted.Counts().Writes;
    Expect(Request(), "make a fault-tolerant write");
    return Booted.Counts().Writes - Before;
  }

  // The service's status, or EFI_DEVICE_ERROR when there was no answer.
  EFI_STATUS Call(std::vector<uint8_t> Message) {
    const MmClient::CommunicateReply Reply =
        Booted.Communicate().Send(MM_FTW_PROTOCOL_GUID, Message);
    if (Reply.ReportCode != 0 || Reply.Payload.size() < FTW_MMI_HEADER_SIZE)
      return EFI_DEVICE_ERROR;
    UINT32 Status = 0;
    std::memcpy(&Status, Reply.Payload.data() + offsetof(FTW_MMI_HEADER, Status), sizeof(Status));
    return Status;
  }

  EFI_STATUS Reserve() {
    std::vector<uint8_t> Message(sizeof(FTW_MMI_RESERVE), 0);
    Put<UINT32>(Message, offsetof(FTW_MMI_HEADER, FunctionCode), FTW_FN_RESERVE_WRITES);
    Put<EFI_GUID>(Message, offsetof(FTW_MMI_RESERVE, OwnerId), FTW_DEFAULT_OWNER_GUID);
    Put<UINT32>(Message, offsetof(FTW_MMI_RESERVE, RecordCount), 1);
    return Call(Message);
  }

  EFI_STATUS SafeWrite() {
    std::vector<uint8_t> Message(sizeof(FTW_MMI_WRITE) + Target.size(), 0);
    Put<UINT32>(Message, offsetof(FTW_MMI_HEADER, FunctionCode), FTW_FN_SAFE_WRITE);
    Put<EFI_LBA>(Message, offsetof(FTW_MMI_WRITE, Lba), TARGET_LBA);
    Put<UINT32>(Message, offsetof(FTW_MMI_WRITE, Offset), TARGET_OFFSET);
    Put<UINT64>(Message, offsetof(FTW_MMI_WRITE, FvbAddress), Mirror);
    Put<UINT32>(Message, offsetof(FTW_MMI_WRITE, FvbAttributes), Pellin::RPMB_FVB_ATTRIBUTES);
    Put<UINT32>(Message, offsetof(FTW_MMI_WRITE, Length), static_cast<UINT32>(Target.size()));
    std::memcpy(Message.data() + sizeof(FTW_MMI_WRITE), Target.data(), Target.size());
    return Call(Message);
  }

  // Writes, each with a set of its own, until one finds the working area
  // full: that one's writes beyond its own are the journal's reclaim. A set
  // that crosses a block of the working area takes one write more.
  void JournalReclaim() {
    constexpr uint64_t OWN_SET = 15;
    for (unsigned Made = 0; Made < NV_REGION_SIZE / 64; Made++) {
      const uint64_t Writes = WritesOf([this] { return SafeWrite(); });
      if (Writes > OWN_SET + 1) {
        Costs.ExpectWrites("a journal reclaim (beyond the write that needed it)", 20,
                           Writes - OWN_SET);
        Costs.Observe("writes before the journal was full", std::to_string(Made));
        return;
      }
    }
    throw std::runtime_error("the journal never filled");
  }

  // Large variables written and deleted again until a write finds the store
  // full of deleted records: that SetVariable is the reclaim with the new
  // record in its image. Then the same for a replacement: the reclaim leaves
  // the old record out of its image, so the old record is never marked.
  void StoreReclaim() {
    Booted.Restore(RequestPlatform::Phase::Boot);
    Costs.ExpectWrites("a reclaim inside SetVariable (a new variable)", 21, UntilReclaimed(true));
    Booted.Restore(RequestPlatform::Phase::Boot);
    Costs.ExpectWrites("a reclaim inside SetVariable (a replacement)", 21, UntilReclaimed(false));
  }

  // The writes of the first SetVariable of 1 KiB to BenchLarge that made
  // more than an append or replacement would (the most of which is 7, a
  // replacement whose record crosses a block).
  uint64_t UntilReclaimed(bool DeleteEach) {
    constexpr uint32_t NV_BS_RT =
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    for (unsigned Made = 0; Made < NV_REGION_SIZE / 1024 + 2; Made++) {
      const std::vector<uint8_t> Data(1024, static_cast<uint8_t>(Made));
      const uint64_t Before = Booted.Counts().Writes;
      Expect(Booted.Client().SetVariable(u"BenchLarge", VENDOR, NV_BS_RT, Data),
             "write BenchLarge");
      const uint64_t Writes = Booted.Counts().Writes - Before;
      if (Writes > 7)
        return Writes;
      if (DeleteEach)
        Expect(Booted.Client().SetVariable(u"BenchLarge", VENDOR, NV_BS_RT, {}),
               "delete BenchLarge");
    }
    throw std::runtime_error("the store never filled");
  }

  Report &Costs;
  uint32_t Mirror;
  RequestPlatform Booted;
  std::vector<uint8_t> Target;
};

void Run(Report &Into) {
  Journal(Into).Run();
}

const bool Added = AddSection({20, "journal", Run});

} // namespace

} // namespace Bench
