/*
 * Starts, restarts and stops the authentication layer on top of the variable service. Boot and
 * Reboot both stop the old layer, start the service, and only then fill the service table and
 * initialise the layer on it. The conduit reads UserPresent at the time of each query, so a test
 * can change the answer while it runs. The enrol helpers write signed key variables, and EnrolPk
 * has to come first because the KEK payload is signed with the PK key.
 */
#include "tests/variable/auth/SecureBootFixture.h"

#include "PhysicalPresence.h"
#include "tests/support/ProcessMmCore.h"
#include "tests/variable/auth/SignatureListBuilder.h"
#include "variable/auth/AuthLayer.h"

namespace {

constexpr EFI_GUID LIST_OWNER = {
    0x0F2BBB7C, 0x4BD1, 0x4C31, {0x9C, 0x5E, 0x19, 0xD0, 0xB5, 0xE8, 0xD2, 0xA7}};

} // namespace

Bytes CertificateList(const SigningKey &Key) {
  return SignatureList(EFI_CERT_X509_GUID, {Signature(LIST_OWNER, Key.Der)});
}

// Both certificates must have the same DER length, since the list records one SignatureSize, taken
// from the first.
Bytes CertificateList(const SigningKey &First, const SigningKey &Second) {
  return SignatureList(EFI_CERT_X509_GUID,
                       {Signature(LIST_OWNER, First.Der), Signature(LIST_OWNER, Second.Der)});
}

SecureBootTest::SecureBootTest()
    : VariableServiceTest(ProcessMmCore()), Conduit([this](const SupervisorCallWords &Request) {
        if (Request[0] != FFA_MSG_SEND_DIRECT_REQ || Request[1] != PHYSICAL_PRESENCE_ENDPOINT_ID ||
            Request[3] != PHYSICAL_PRESENCE_QUERY_ID) {
          ADD_FAILURE() << "a supervisor call that is no physical-presence query";
          return FfaErrorReply(FFA_RET_NOT_SUPPORTED);
        }
        return DirectResponseReply(UserPresent ? PHYSICAL_PRESENCE_PRESENT
                                               : PHYSICAL_PRESENCE_ABSENT,
                                   SwappedEndpoints(Request[1]));
      }) {}

SecureBootTest::~SecureBootTest() {
  // Runs while the members and the base are still alive, so the pool can still be reached through
  // Core.
  StopLayer();
}

EFI_STATUS SecureBootTest::StartLayer() {
  Ostrel::FillAuthServices(&Services);
  Output = {};
  const EFI_STATUS Status = Ostrel::AuthVariableInitialize(&Services, &Output);
  State.AuthSupport = !EFI_ERROR(Status);
  return Status;
}

// The layer's memory goes back to the program's core, which outlives the test.
void SecureBootTest::StopLayer() {
  for (VOID *Memory : {Ostrel::gSha256Context, static_cast<VOID *>(Ostrel::gCertDbWork)}) {
    if (Memory != nullptr) {
      EXPECT_EQ(Core.Mmst()->MmFreePool(Memory), EFI_SUCCESS);
    }
  }
  // Cleared so that the next stop, at the latest the one in the destructor, does not free the same
  // memory twice.
  Ostrel::gSha256Context = nullptr;
  Ostrel::gCertDbWork = nullptr;
  Ostrel::gAuthServices = nullptr;
}

EFI_STATUS SecureBootTest::Boot(const std::vector<TestRecord> &Nv) {
  StopLayer();
  Start({.Nv = Nv});
  return StartLayer();
}

EFI_STATUS SecureBootTest::Reboot() {
  StopLayer();
  // No records are passed: the store content comes from the bytes already in the device.
  StartService({}, Fvb.Device.data(), Fvb.Protocol());
  return StartLayer();
}

std::optional<uint8_t> SecureBootTest::Byte(const VariableId &Variable) const {
  const ReadBack Value = Read(Variable);
  if (Value.Status != EFI_SUCCESS || Value.Data.empty()) {
    return std::nullopt;
  }
  return Value.Data[0];
}

void SecureBootTest::EnrolPk() {
  const Bytes Payload = CertificateList(Keys().Pk);
  ASSERT_EQ(Write(PK_VARIABLE, KEY_ATTRIBUTES,
                  SignedWrite(u"PK", EFI_GLOBAL_VARIABLE, KEY_ATTRIBUTES, Time.Next(), Payload,
                              Keys().Pk)),
            EFI_SUCCESS);
  // A failed ASSERT leaves only this helper, and the calling test runs on.
  ASSERT_EQ(Byte(SETUP_MODE), PLATFORM_MODE_USER);
}

void SecureBootTest::EnrolKek() {
  const Bytes Payload =
      CertificateList(Keys().Kek) + CertificateList(Keys().KekTwoA, Keys().KekTwoB);
  ASSERT_EQ(Write(KEK_VARIABLE, KEY_ATTRIBUTES,
                  SignedWrite(u"KEK", EFI_GLOBAL_VARIABLE, KEY_ATTRIBUTES, Time.Next(), Payload,
                              Keys().Pk)),
            EFI_SUCCESS);
}
