/*
 * Variables live in a map here, and the authentication layer reaches them through a table of
 * static callbacks. Those callbacks get no context argument, so they find the running test's core
 * through Current. SetUp sets that pointer before it publishes the table, and TearDown withdraws
 * the table first. An update is only recorded: a later lookup still gives what Store put there.
 */
#include "tests/variable/auth/AuthTestCore.h"

#include <cstring>

#include "tests/support/ProcessMmCore.h"
#include "variable/OstrelImage.h"
#include "variable/crypto/CryptoServices.h"

namespace {

// The explicit length keeps a zero byte inside the GUID from ending the key early.
std::string KeyOf(const EFI_GUID &Guid) {
  return std::string(reinterpret_cast<const char *>(&Guid), sizeof(Guid));
}

// X.509 lists are checked with OpenSSL, which takes its memory from the MM
// pool of one core that lasts the whole program.
class CryptoEnvironment : public testing::Environment {
public:
  void SetUp() override {
    Ostrel::gMmst = ProcessMmCore();
    ASSERT_EQ(Ostrel::CryptoInitialize(), EFI_SUCCESS);
  }
};

// googletest takes ownership of a registered environment and deletes it itself.
[[maybe_unused]] testing::Environment *const Registered =
    testing::AddGlobalTestEnvironment(new CryptoEnvironment);

} // namespace

AuthTestCore *AuthTestCore::Current = nullptr;

void AuthTestCore::Store(const std::u16string &Name, const EFI_GUID &Guid, const Bytes &Data,
                         UINT32 Attributes) {
  Variables[{Name, KeyOf(Guid)}] = {Data, Attributes};
}

EFI_STATUS AuthTestCore::FindVariable(const CHAR16 *Name, const EFI_GUID *Guid,
                                      AUTH_VARIABLE_VIEW *View) {
  auto Found = Current->Variables.find({Name, KeyOf(*Guid)});
  if (Found == Current->Variables.end()) {
    View->Attributes = 0;
    View->DataSize = 0;
    View->Data = nullptr;
    View->KeyIndex = 0;
    View->MonotonicCount = 0;
    View->TimeStamp = nullptr;
    return EFI_NOT_FOUND;
  }
  // A hit leaves KeyIndex, MonotonicCount and TimeStamp as the caller had them. Data points into
  // the map, so it holds only until the same variable is stored again.
  View->Attributes = Found->second.Attributes;
  View->DataSize = static_cast<UINT32>(Found->second.Data.size());
  View->Data = Found->second.Data.data();
  return EFI_SUCCESS;
}

EFI_STATUS AuthTestCore::UpdateVariable(const AUTH_VARIABLE_VIEW *View) {
  const auto *Data = static_cast<const uint8_t *>(View->Data);
  // The payload is copied, as the caller may reuse its buffer. The time stamp, name and GUID
  // pointers are kept raw, so that a test can compare them by identity.
  Current->Updates.push_back({View->VariableName, *View->VendorGuid, View->Attributes,
                              Bytes(Data, Data + View->DataSize), View->KeyIndex,
                              View->MonotonicCount, View->TimeStamp, View->VariableName,
                              View->VendorGuid});
  return Current->UpdateStatus;
}

EFI_STATUS AuthTestCore::GetScratchBuffer(UINTN *Size, VOID **Buffer) {
  // A refused request reports the limit through Size: asking for 0x2801 of the default 0x2800
  // gives back 0x2800.
  if (*Size > Current->ScratchSize) {
    *Size = Current->ScratchSize;
    return EFI_UNSUPPORTED;
  }
  // What the last write left there: nothing the filter may count on.
  Current->Scratch = Bytes(*Size, 0xA5);
  // The assignment above replaced the previous block, so a pointer from an earlier loan is dead by
  // now.
  Current->ScratchLoans++;
  *Buffer = Current->Scratch.data();
  return EFI_SUCCESS;
}

void AuthTest::SetUp() {
  // Tests of the layer on the real core leave the image's table cleared.
  Ostrel::gMmst = ProcessMmCore();
  AuthTestCore::Current = &Core;
  Ostrel::gAuthServices = Core.Services();
}

void AuthTest::TearDown() {
  Ostrel::gAuthServices = nullptr;
  AuthTestCore::Current = nullptr;
}
