// Seeds of the request targets: what the client library sends for each
// service call, and secure-boot enrolments signed by the tests' keys, in
// the sequences a boot goes through.
#include <cstring>

#include "FtwMmi.h"
#include "FtwProtocol.h"
#include "MmVariableProtocol.h"
#include "SecureBootVariables.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "client/MmCommunicateClient.h"
#include "client/VariableClient.h"
#include "fuzz/support/CapturedMessages.h"
#include "fuzz/support/RequestSequence.h"
#include "fuzz/support/Seeds.h"
#include "tests/support/SecureBootKeys.h"
#include "tests/variable/VariableStoreImage.h"
#include "variable/check/MorLock.h"

namespace {

using Input = std::vector<uint8_t>;

// The messages Calls makes through a client, as Message steps.
template <typename CALLS>
Input Requests(CALLS Calls) {
  CapturingTransport Transport;
  MmClient::MmCommunicateClient Communicate(Transport, 0);
  MmClient::VariableClient Client(Communicate);
  Calls(Client);
  Input Result;
  // One step per captured message, in the order captured, read only once Calls has returned. What
  // the calls return is not looked at here: a seed holds what was sent.
  for (const CapturedMessage &Message : Transport.Messages) {
    AppendRequest(Result, RequestStep::Message, Message.Payload);
  }
  return Result;
}

// The step's body is the event's index as a single byte. The step is added to Result in place,
// where Requests and CacheRegistration each return a new Input, so a caller places an event by
// when it calls this.
void Event(Input &Result, BootEventIndex Which) {
  const uint8_t Index = static_cast<uint8_t>(Which);
  AppendRequest(Result, RequestStep::BootEvent, std::span<const uint8_t>(&Index, 1));
}

// The registration of the runtime caches at offsets of the buffer.
Input CacheRegistration() {
  // Each field is an offset tagged with NormalWorldMarker, since no real address is known when the
  // seed is written. The first three lie one byte apart, at 0x4000 to 0x4002; the others start at
  // 0x5000, 0x7000 and 0xC000, which leaves 0x2000 bytes between the first two of these and 0x5000
  // between the last two.
  MM_VARIABLE_CACHE_CONTEXT_PAYLOAD Offsets = {
      NormalWorldMarker | 0x4000, NormalWorldMarker | 0x4001, NormalWorldMarker | 0x4002,
      NormalWorldMarker | 0x5000, NormalWorldMarker | 0x7000, NormalWorldMarker | 0xC000};
  // Built by hand, not through a client: header first, payload straight after it, the vector sized
  // to exactly the two.
  std::vector<uint8_t> Message(sizeof(MM_VARIABLE_COMM_HEADER) + sizeof(Offsets));
  const MM_VARIABLE_COMM_HEADER Header = {MM_VARIABLE_FN_INIT_RUNTIME_CACHE, EFI_NOT_READY};
  std::memcpy(Message.data(), &Header, sizeof(Header));
  std::memcpy(Message.data() + sizeof(Header), &Offsets, sizeof(Offsets));
  Input Result;
  // Relocated, not Message, because the payload carries marked offsets in place of addresses. The
  // messages captured from a client go out as Message steps.
  AppendRequest(Result, RequestStep::Relocated, Message);
  return Result;
}

// Plain concatenation is enough because an Input here is nothing but a run of whole steps, with no
// leading byte of its own. The order of Parts is the order of replay.
Input Joined(std::initializer_list<Input> Parts) {
  Input Result;
  for (const Input &Part : Parts) {
    Result.insert(Result.end(), Part.begin(), Part.end());
  }
  return Result;
}

} // namespace

SeedSet VariableRequestSeeds() {
  const std::vector<uint8_t> Data = {1, 2, 3, 4, 5, 6, 7, 8};
  SeedSet Seeds;
  // The append follows a write of the same 8 bytes, so Fuzz would hold 16, well within the 64
  // given to the read. The write without data deletes the variable and so comes last, after the
  // read and the listing.
  Seeds.emplace_back("writes", Requests([&](MmClient::VariableClient &C) {
                       (void)C.SetVariable(u"Fuzz", TestVendorGuid, NvBsRt, Data);
                       (void)C.SetVariable(u"Fuzz", TestVendorGuid,
                                           NvBsRt | EFI_VARIABLE_APPEND_WRITE, Data);
                       (void)C.SetVariable(u"Volatile", TestVendorGuid, BsRt, Data);
                       (void)C.GetVariable(u"Fuzz", TestVendorGuid, 64);
                       (void)C.GetNextVariableName(u"", TestVendorGuid, 64);
                       (void)C.QueryVariableInfo(NvBsRt);
                       (void)C.SetVariable(u"Fuzz", TestVendorGuid, NvBsRt, {});
                     }));
  // The property is set before it is read back and before the write to Sized, so that this write
  // is made with the property in place.
  Seeds.emplace_back(
      "locks-and-properties", Requests([&](MmClient::VariableClient &C) {
        (void)C.LockVariable(u"Locked", TestVendorGuid);
        (void)C.SetVariableProperty(u"Sized", TestVendorGuid, {1, 0, 0, NvBsRt, 2, 16});
        (void)C.GetVariableProperty(u"Sized", TestVendorGuid);
        (void)C.SetVariable(u"Sized", TestVendorGuid, NvBsRt, Data);
        (void)C.GetPayloadSize();
        (void)C.GetStatistics();
      }));
  // The registration has to be the first part: the write, the sync and the cache query after it
  // are then made with the caches already registered.
  Input Cache = Joined({CacheRegistration(), Requests([&](MmClient::VariableClient &C) {
                          (void)C.SetVariable(u"Cached", TestVendorGuid, NvBsRt, Data);
                          (void)C.SyncRuntimeCache();
                          (void)C.GetRuntimeCacheInfo();
                        })});
  Seeds.emplace_back("runtime-cache", Cache);
  // Before is created ahead of the first phase change and deleted after the last one, while After
  // is first written once boot services have ended. The sequence thus has a creation and a
  // deletion on the far side of the transitions.
  Input Phases = Requests([&](MmClient::VariableClient &C) {
    (void)C.SetVariable(u"Before", TestVendorGuid, NvBsRt, Data);
  });
  // End of DXE goes in as an event step, while the two later transitions are calls of the client
  // and so become messages.
  Event(Phases, BootEventIndex::EndOfDxe);
  // Phases is copied into the list before the result is assigned back to it, so using it on both
  // sides is fine.
  Phases = Joined({Phases, Requests([&](MmClient::VariableClient &C) {
                     (void)C.ReadyToBoot();
                     (void)C.ExitBootServices();
                     (void)C.SetVariable(u"After", TestVendorGuid, NvBsRt, Data);
                     (void)C.SetVariable(u"Before", TestVendorGuid, NvBsRt, {});
                   })});
  Seeds.emplace_back("boot-phases", Phases);

  // A variable rewritten until the store is full, so that the next write
  // reclaims the space its old records hold.
  Seeds.emplace_back("reclaim", Requests([&](MmClient::VariableClient &C) {
                       // Three writes of 0x1800 bytes make 0x4800 bytes of data under one name.
                       // The fill differs each time, so no write repeats the data already stored,
                       // and each one replaces the record before it.
                       for (uint8_t Fill = 1; Fill <= 3; Fill++) {
                         (void)C.SetVariable(u"Big", TestVendorGuid, NvBsRt, Bytes(0x1800, Fill));
                       }
                       (void)C.QueryVariableInfo(NvBsRt);
                     }));

  // The language pair kept naming one language, and the memory-overwrite
  // lock taken with a key and opened with it.
  const Bytes Key = {1, 2, 3, 4, 5, 6, 7, 8};
  // The lists of codes are written before the choices from them. The choices differ: fr-FR is the
  // second entry of its list, eng the first of the other. The two lock writes are identical, so
  // only their order makes one take the lock and the other open it; the control variable is
  // written before either.
  Seeds.emplace_back(
      "languages-and-mor", Requests([&](MmClient::VariableClient &C) {
        (void)C.SetVariable(u"PlatformLangCodes", EFI_GLOBAL_VARIABLE, NvBsRt,
                            TerminatedText("en-US;fr-FR"));
        (void)C.SetVariable(u"LangCodes", EFI_GLOBAL_VARIABLE, NvBsRt, TerminatedText("engfra"));
        (void)C.SetVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE, NvBsRt, TerminatedText("fr-FR"));
        (void)C.SetVariable(u"Lang", EFI_GLOBAL_VARIABLE, NvBsRt, TerminatedText("eng"));
        (void)C.SetVariable(Ostrel::MOR_VARIABLE_NAME, MEMORY_ONLY_RESET_CONTROL_GUID, NvBsRt,
                            Bytes{1});
        (void)C.SetVariable(Ostrel::MOR_LOCK_VARIABLE_NAME, MOR_LOCK_VARIABLE_GUID, NvBsRt, Key);
        (void)C.SetVariable(Ostrel::MOR_LOCK_VARIABLE_NAME, MOR_LOCK_VARIABLE_GUID, NvBsRt, Key);
      }));

  // The switches a present user turns: each write asks the platform whether
  // one is there.
  Seeds.emplace_back("user-switches", Requests([&](MmClient::VariableClient &C) {
                       (void)C.SetVariable(CUSTOM_MODE_NAME, CUSTOM_MODE_GUID, NvBs, Bytes{1});
                       (void)C.SetVariable(SECURE_BOOT_ENABLE_NAME, SECURE_BOOT_ENABLE_GUID, NvBs,
                                           Bytes{0});
                     }));

  // Secure boot enrolled as a user would: PK, then KEK and db signed by it.
  const SecureBootKeys &Keys = SharedSecureBootKeys();
  // All four signed writes share this one time. An append is not held to a later timestamp than
  // the stored one, so the db append can reuse it.
  const EFI_TIME Time = MakeTime(2026, 1, 2, 3, 4, 5);
  const Bytes PkWrite = EfitoolsSignedWrite("PK", EfitoolsSignatureList(Keys.Pk), Keys.Pk, Time);
  const Bytes KekWrite = EfitoolsSignedWrite("KEK", EfitoolsSignatureList(Keys.Kek), Keys.Pk, Time);
  const Bytes DbWrite =
      EfitoolsSignedWrite("db", EfitoolsSignatureList(Keys.KekTwoA), Keys.Kek, Time);
  // The signature covers the attributes, so the append flag is needed twice: as the last argument
  // here and in the SetVariable call that sends it. The list is another one than DbWrite's, so the
  // append brings a new entry.
  const Bytes DbAppend =
      EfitoolsSignedWrite("db", EfitoolsSignatureList(Keys.KekTwoB), Keys.Kek, Time, true);
  constexpr uint32_t Authenticated = NvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  // The same KEK write is sent on both sides of the PK write: once before this sequence enrols a
  // PK, once after. The db writes must follow, as they are signed by the KEK.
  Seeds.emplace_back("secure-boot", Requests([&](MmClient::VariableClient &C) {
                       (void)C.SetVariable(u"KEK", EFI_GLOBAL_VARIABLE, Authenticated, KekWrite);
                       (void)C.SetVariable(u"PK", EFI_GLOBAL_VARIABLE, Authenticated, PkWrite);
                       (void)C.SetVariable(u"KEK", EFI_GLOBAL_VARIABLE, Authenticated, KekWrite);
                       (void)C.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, Authenticated,
                                           DbWrite);
                       (void)C.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID,
                                           Authenticated | EFI_VARIABLE_APPEND_WRITE, DbAppend);
                       (void)C.GetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 8);
                     }));
  return Seeds;
}

namespace {

// The caller names T, so that the width written is the field's and not that of a literal. At plus
// the size of T must lie within Message; the callers size the message from the structure whose
// offset they pass. The copy needs no alignment.
template <typename T>
void Put(std::vector<uint8_t> &Message, size_t At, T Value) {
  std::memcpy(Message.data() + At, &Value, sizeof(Value));
}

// All bytes start as zero, so a field that a builder does not put stays zero. Size must at least
// reach past FunctionCode.
std::vector<uint8_t> FtwMessage(UINT32 Function, size_t Size) {
  std::vector<uint8_t> Message(Size, 0);
  Put<UINT32>(Message, offsetof(FTW_MMI_HEADER, FunctionCode), Function);
  return Message;
}

// A write of Length bytes at Offset of block Lba of the RPMB FVB, with
// PrivateSize bytes of private data.
std::vector<uint8_t> FtwWrite(EFI_LBA Lba, UINT32 Offset, UINT32 Length, UINT32 PrivateSize) {
  // The data and the private bytes both follow the fixed structure: 16 bytes of data and no
  // private ones add 16 bytes to it.
  std::vector<uint8_t> Message =
      FtwMessage(FTW_FN_SAFE_WRITE, sizeof(FTW_MMI_WRITE) + Length + PrivateSize);
  Put<EFI_LBA>(Message, offsetof(FTW_MMI_WRITE, Lba), Lba);
  Put<UINT32>(Message, offsetof(FTW_MMI_WRITE, Offset), Offset);
  Put<UINT32>(Message, offsetof(FTW_MMI_WRITE, PrivateSize), PrivateSize);
  // A marker in place of the volume's address, which is why these messages are sent as Relocated
  // steps.
  Put<UINT64>(Message, offsetof(FTW_MMI_WRITE, FvbAddress), FvbMarker);
  Put<UINT32>(Message, offsetof(FTW_MMI_WRITE, FvbAttributes), 0x00000E36);
  Put<UINT32>(Message, offsetof(FTW_MMI_WRITE, Length), Length);
  // Both trailing areas get one running pattern, the low byte of the position in the message,
  // which repeats every 256 bytes.
  for (size_t Index = sizeof(FTW_MMI_WRITE); Index < Message.size(); Index++) {
    Message[Index] = static_cast<uint8_t>(Index);
  }
  return Message;
}

// The seeds give the same PrivateSize here as in the writes that follow under this reservation;
// keep the two equal when adding one.
std::vector<uint8_t> FtwReserve(UINT32 Records, UINT32 PrivateSize) {
  std::vector<uint8_t> Message = FtwMessage(FTW_FN_RESERVE_WRITES, sizeof(FTW_MMI_RESERVE));
  Put<EFI_GUID>(Message, offsetof(FTW_MMI_RESERVE, OwnerId), FTW_DEFAULT_OWNER_GUID);
  Put<UINT32>(Message, offsetof(FTW_MMI_RESERVE, PrivateSize), PrivateSize);
  Put<UINT32>(Message, offsetof(FTW_MMI_RESERVE, RecordCount), Records);
  return Message;
}

// Names the volume by the same marker and attributes as FtwWrite does; change them together.
std::vector<uint8_t> FtwResume() {
  std::vector<uint8_t> Message = FtwMessage(FTW_FN_RESUME_WRITE, sizeof(FTW_MMI_RESUME));
  Put<UINT64>(Message, offsetof(FTW_MMI_RESUME, FvbAddress), FvbMarker);
  Put<UINT32>(Message, offsetof(FTW_MMI_RESUME, FvbAttributes), 0x00000E36);
  return Message;
}

// The message is lengthened by PrivateRoom zero bytes, and PrivateSize states that room.
std::vector<uint8_t> FtwLastWrite(UINT32 PrivateRoom) {
  std::vector<uint8_t> Message =
      FtwMessage(FTW_FN_QUERY_LAST_WRITE, sizeof(FTW_MMI_LAST_WRITE) + PrivateRoom);
  Put<UINT32>(Message, offsetof(FTW_MMI_LAST_WRITE, PrivateSize), PrivateRoom);
  return Message;
}

// Every message goes as Relocated, including those without a marker, so a builder need not say
// which kind it made.
Input FtwSteps(std::initializer_list<std::vector<uint8_t>> Messages) {
  Input Result;
  for (const std::vector<uint8_t> &Message : Messages) {
    AppendRequest(Result, RequestStep::Relocated, Message);
  }
  return Result;
}

} // namespace

SeedSet FtwRequestSeeds() {
  SeedSet Seeds;
  Seeds.emplace_back("one-write",
                     FtwSteps({FtwMessage(FTW_FN_QUERY_MAX_WRITE_SIZE, sizeof(FTW_MMI_MAX_SIZE)),
                               FtwReserve(1, 0), FtwWrite(2, 0x100, 16, 0), FtwLastWrite(0)}));
  // Both reserved records are used, with a resume between them. The second write runs from 0xFF0
  // to 0x1010 and so crosses a multiple of 0x1000. The last query offers 16 bytes of private room
  // where each write carried 8.
  Seeds.emplace_back("set-of-two",
                     FtwSteps({FtwReserve(2, 8), FtwWrite(1, 0, 0x1000, 8), FtwLastWrite(8),
                               FtwResume(), FtwWrite(3, 0xFF0, 32, 8), FtwLastWrite(16)}));
  // Three records are reserved but only one is written before the set is abandoned. The abandon
  // message is the bare header.
  Input Abandoned = FtwSteps({FtwReserve(3, 4), FtwWrite(2, 8, 8, 4),
                              FtwMessage(FTW_FN_ABANDON_WRITE, FTW_MMI_HEADER_SIZE)});
  Event(Abandoned, BootEventIndex::EndOfDxe);
  // Built apart and added after the event, so that a whole reserve, write and query sequence is
  // sent once End of DXE has passed.
  const Input Locked = FtwSteps({FtwReserve(1, 0), FtwWrite(2, 0, 4, 0), FtwLastWrite(0)});
  Abandoned.insert(Abandoned.end(), Locked.begin(), Locked.end());
  Seeds.emplace_back("abandoned-then-locked", Abandoned);
  return Seeds;
}
