// The authentication layer on the real variable core: the stores as start-up
// leaves them over a RecordingFvb, the core's table handed to the layer's
// initialisation, and AuthSupport on once it succeeded, so that every
// SetVariable reaches the layer as it does in the partition. A restart keeps
// the device and nothing else. Physical presence is answered on the test's
// conduit from UserPresent, as the platform answers it from its setting.
//
// OpenSSL's tables live in the MM pool of the one core of the program
// (ProcessMmCore), so the service allocates from that core too.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SecureBootVariables.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "tests/support/SecureBootKeys.h"
#include "tests/support/TestConduit.h"
#include "tests/variable/VariableServiceFixture.h"
#include "variable/service/AuthCallbacks.h"

inline constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
inline constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT32 RT = EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 AT = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
inline constexpr UINT32 APPEND = EFI_VARIABLE_APPEND_WRITE;
inline constexpr UINT32 KEY_ATTRIBUTES = NV | BS | RT | AT; // what efitools signs with

// A variable by name and GUID.
struct VariableId {
  std::u16string Name;
  EFI_GUID Guid;
};
inline const VariableId PK_VARIABLE = {u"PK", EFI_GLOBAL_VARIABLE};
inline const VariableId KEK_VARIABLE = {u"KEK", EFI_GLOBAL_VARIABLE};
inline const VariableId DB_VARIABLE = {u"db", EFI_IMAGE_SECURITY_DATABASE_GUID};
inline const VariableId DBX_VARIABLE = {u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID};
inline const VariableId SETUP_MODE = {u"SetupMode", EFI_GLOBAL_VARIABLE};
inline const VariableId SECURE_BOOT = {u"SecureBoot", EFI_GLOBAL_VARIABLE};
inline const VariableId SECURE_BOOT_ENABLE = {u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID};
inline const VariableId CUSTOM_MODE = {u"CustomMode", CUSTOM_MODE_GUID};
inline const VariableId VENDOR_KEYS = {u"VendorKeys", EFI_GLOBAL_VARIABLE};
inline const VariableId VENDOR_KEYS_NV = {u"VendorKeysNv", VENDOR_KEYS_NV_GUID};
inline const VariableId SIGNATURE_SUPPORT = {u"SignatureSupport", EFI_GLOBAL_VARIABLE};
inline const VariableId CERT_DB = {u"certdb", CERT_DB_GUID};
inline const VariableId CERT_DB_VOLATILE = {u"certdbv", CERT_DB_GUID};

// The vendor GUID of the private authenticated variables of the tests.
inline constexpr EFI_GUID PRIVATE_GUID = {
    0x5E1B7A9C, 0x2D44, 0x4F0A, {0x8C, 0x31, 0x6B, 0x90, 0x2E, 0x77, 0xD1, 0x05}};

// A time stamp that grows by one second with each call, so that every signed
// write of a test is later than the one before.
class Clock {
public:
  EFI_TIME Next() { return MakeTime(2024, 3, 1, 12, 0, Seconds++); }

private:
  uint8_t Seconds = 0;
};

class SecureBootTest : public VariableServiceTest {
protected:
  SecureBootTest();
  ~SecureBootTest() override;

  // A first start with the NV store holding Nv (empty: a new device).
  EFI_STATUS Boot(const std::vector<TestRecord> &Nv = {});
  // A restart on the device as it is.
  EFI_STATUS Reboot();

  EFI_STATUS Write(const VariableId &Variable, UINT32 Attributes, const Bytes &Data) {
    return Set(Variable.Name, Attributes, Data, Variable.Guid);
  }
  ReadBack Read(const VariableId &Variable) const { return Get(Variable.Name, Variable.Guid); }
  // The first byte of a variable, or nothing when it does not exist.
  std::optional<uint8_t> Byte(const VariableId &Variable) const;
  bool Exists(const VariableId &Variable) const { return Read(Variable).Status == EFI_SUCCESS; }

  // Enrols PK signed by itself and switches to user mode.
  void EnrolPk();
  // In user mode: KEK holding Kek, then KekTwoA and KekTwoB in one list.
  void EnrolKek();

  // Made at the first use, which tests that sign nothing never reach.
  static const SecureBootKeys &Keys() { return SharedSecureBootKeys(); }
  Clock Time;
  bool UserPresent = false;
  RecordingConduit Conduit;
  Ostrel::AUTH_SERVICES Services = {};
  Ostrel::AUTH_INITIALIZE_RESULT Output = {};

private:
  EFI_STATUS StartLayer();
  void StopLayer();
};

// An X.509 signature list of one certificate, and one of two.
Bytes CertificateList(const SigningKey &Key);
Bytes CertificateList(const SigningKey &First, const SigningKey &Second);
