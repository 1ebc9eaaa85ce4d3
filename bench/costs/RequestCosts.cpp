// Each request type against the null request, made at run time, after
// ReadyToBoot and ExitBootServices, as an operating system makes them; but a
// volatile variable can only be written before ExitBootServices, so that one
// is made at boot time. Then the writes of each kind of SetVariable, once
// each on a store just restored, where the design fixes how many there are.
#include <string>
#include <vector>

#include "EfiTime.h"
#include "VariableAttributes.h"
#include "bench/costs/Section.h"
#include "bench/support/RequestPlatform.h"
#include "client/SecureBootSigning.h"
#include "tests/support/SecureBootKeys.h"

namespace Bench {

namespace {

constexpr uint32_t BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | BS_RT;
constexpr uint32_t AUTHENTICATED = NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr unsigned READS = 400, WRITES = 150, SIGNED = 40;

const std::vector<uint8_t> DATA(64, 0x5A);

// 64 bytes that differ from the ones of every other Count (and from DATA),
// so that no replacement could be skipped as a rewrite of what is stored.
std::vector<uint8_t> Numbered(uint64_t Count) {
  std::vector<uint8_t> Data(64, 0xA5);
  for (size_t Byte = 0; Byte < sizeof(Count); Byte++)
    Data[Byte] = static_cast<uint8_t>(Count >> (8 * Byte));
  return Data;
}

// Seconds after the first authenticated write's time stamp, in months of 28
// days so that every date is valid.
EFI_TIME TimeStamp(uint64_t Seconds) {
  EFI_TIME Time = {};
  Time.Second = static_cast<uint8_t>(Seconds % 60);
  Time.Minute = static_cast<uint8_t>(Seconds / 60 % 60);
  Time.Hour = static_cast<uint8_t>(Seconds / 3600 % 24);
  const uint64_t Days = Seconds / 86400;
  Time.Day = static_cast<uint8_t>(Days % 28 + 1);
  Time.Month = static_cast<uint8_t>(Days / 28 % 12 + 1);
  Time.Year = static_cast<uint16_t>(2030 + Days / (28 * 12));
  return Time;
}

class Requests {
public:
  explicit Requests(Report &Into)
      : Costs(Into), Signer(MmClient::Signer::FromFiles(SharedSecureBootKeys().Kek.Certificate,
                                                        SharedSecureBootKeys().Kek.PrivateKey)),
        Booted([this](MmClient::VariableClient &Client) {
          Expect(Client.SetVariable(u"BenchRead", VENDOR, NV_BS_RT, DATA), "write BenchRead");
          Expect(Client.SetVariable(u"BenchReplace", VENDOR, NV_BS_RT, DATA), "write BenchReplace");
          Expect(Client.SetVariable(u"BenchAuth", VENDOR, AUTHENTICATED, NextAuthenticatedWrite()),
                 "write BenchAuth");
        }) {}

  void Run() {
    Reads();
    Writes();
    FixedWrites();
  }

private:
  MmClient::VariableClient &Client() { return Booted.Client(); }

  void Add(const std::string &Name, const Operation &Measured, unsigned Rounds,
           const std::string &Note = "") {
    Costs.Add({"requests (ratio to the null request)", Name, "null request",
               Compare(Name, Measured, Booted.Null(), Rounds, Booted.Reader()), Note});
  }

  // The data of the next replacement of BenchAuth, signed with a time stamp
  // later than the last one's.
  std::vector<uint8_t> NextAuthenticatedWrite() {
    const uint64_t Count = Counted++;
    const MmClient::AuthenticatedWrite Write{u"BenchAuth", VENDOR, AUTHENTICATED, TimeStamp(Count),
                                             Numbered(Count)};
    return MmClient::SignWrite(Write, Signer);
  }

  void Reads() {
    Booted.Enter(RequestPlatform::Phase::Runtime);
    Add("the null request", Booted.Null(), READS);
    Add("GetVariable",
        {.Run = [this] { return Client().GetVariable(u"BenchRead", VENDOR, 64).Status; }}, READS);
    Add("GetNextVariableName",
        {.Run = [this] { return Client().GetNextVariableName(u"BenchRead", VENDOR, 64).Status; }},
        READS);
    Add("QueryVariableInfo",
        {.Run = [this] { return Client().QueryVariableInfo(NV_BS_RT).Status; }}, READS);
    Add("GetPayloadSize", {.Run = [this] { return Client().GetPayloadSize().Status; }}, READS);
  }

  // A variable that does not exist yet; it is deleted again after each run.
  Operation NewVariable(uint32_t Attributes, Room &Store) {
    return {
        .Prepare = [&Store] { Store.Keep(); },
        .Run = [this,
                Attributes] { return Client().SetVariable(u"BenchNew", VENDOR, Attributes, DATA); },
        .Tidy =
            [this, Attributes] {
              Expect(Client().SetVariable(u"BenchNew", VENDOR, Attributes, {}), "delete BenchNew");
            }};
  }

  void Writes() {
    Room Runtime = Room::AtRuntime(Booted, NV_BS_RT);
    Add("SetVariable, a new non-volatile variable", NewVariable(NV_BS_RT, Runtime), WRITES);
    std::vector<uint8_t> Data;
    Add("SetVariable, replacing a variable's 64 bytes",
        {.Prepare =
             [&] {
               Runtime.Keep();
               Data = Numbered(Counted++);
             },
         .Run = [&] { return Client().SetVariable(u"BenchReplace", VENDOR, NV_BS_RT, Data); }},
        WRITES);
    Add("SetVariable, deleting a variable",
        {.Prepare =
             [&] {
               Runtime.Keep();
               Expect(Client().SetVariable(u"BenchDelete", VENDOR, NV_BS_RT, DATA),
                      "write BenchDelete");
             },
         .Run = [&] { return Client().SetVariable(u"BenchDelete", VENDOR, NV_BS_RT, {}); }},
        WRITES);
    Add("SetVariable, the data the variable holds already",
        {.Run = [&] { return Client().SetVariable(u"BenchRead", VENDOR, NV_BS_RT, DATA); }},
        WRITES);
    Add("SetVariable, time-based authenticated (PKCS#7, RSA 2048)",
        {.Prepare =
             [&] {
               Runtime.Keep();
               Data = NextAuthenticatedWrite();
             },
         .Run = [&] { return Client().SetVariable(u"BenchAuth", VENDOR, AUTHENTICATED, Data); }},
        SIGNED, "signed between runs, verified in the timed request");

    // At boot time. The room one record takes is what the report loses
    // while the variable exists.
    Booted.Enter(RequestPlatform::Phase::Boot);
    const uint64_t Before = Client().QueryVariableInfo(BS_RT).RemainingVariableStorageSize;
    Expect(Client().SetVariable(u"BenchNew", VENDOR, BS_RT, DATA), "write BenchNew");
    const uint64_t Step = Before - Client().QueryVariableInfo(BS_RT).RemainingVariableStorageSize;
    Expect(Client().SetVariable(u"BenchNew", VENDOR, BS_RT, {}), "delete BenchNew");
    Room Volatile = Room::AtBootTime(Booted, BS_RT, Step);
    Add("SetVariable, a new volatile variable (boot time)", NewVariable(BS_RT, Volatile), WRITES);
  }

  // The writes of Request, made once.
  uint64_t WritesOf(const std::function<EFI_STATUS()> &Request, const std::string &What) {
    const uint64_t Before = Booted.Counts().Writes;
    Expect(Request(), What);
    return Booted.Counts().Writes - Before;
  }

  // On a store just restored, where every record lies within a block.
  void FixedWrites() {
    Booted.Restore(RequestPlatform::Phase::Runtime);
    Costs.ExpectWrites(
        "SetVariable, a new record within a block", 4,
        WritesOf([&] { return Client().SetVariable(u"BenchFixed", VENDOR, NV_BS_RT, DATA); },
                 "write BenchFixed"));
    Costs.ExpectWrites("SetVariable, a replacement", 6,
                       WritesOf(
                           [&] {
                             return Client().SetVariable(u"BenchFixed", VENDOR, NV_BS_RT,
                                                         Numbered(Counted++));
                           },
                           "replace BenchFixed"));
    Costs.ExpectWrites("SetVariable, an append", 6,
                       WritesOf(
                           [&] {
                             return Client().SetVariable(
                                 u"BenchFixed", VENDOR, NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, DATA);
                           },
                           "append to BenchFixed"));
    Costs.ExpectWrites(
        "SetVariable, a delete", 1,
        WritesOf([&] { return Client().SetVariable(u"BenchFixed", VENDOR, NV_BS_RT, {}); },
                 "delete BenchFixed"));
    Costs.ExpectWrites(
        "SetVariable, the data the variable holds already", 0,
        WritesOf([&] { return Client().SetVariable(u"BenchRead", VENDOR, NV_BS_RT, DATA); },
                 "rewrite BenchRead"));
  }

  Report &Costs;
  MmClient::Signer Signer;
  uint64_t Counted = 0;
  RequestPlatform Booted;
};

void Run(Report &Into) {
  Requests(Into).Run();
}

const bool Added = AddSection({10, "requests", Run});

} // namespace

} // namespace Bench
