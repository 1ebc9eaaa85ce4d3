// The properties of the variables the authentication layer owns, registered
// at stage two of a real start-up (Pellin, Ferrow, Ostrel on an
// authenticated store), and what they refuse once the checks are locked.

#include <gtest/gtest.h>

#include <string>

#include "VariableVendorGuids.h"
#include "tests/variable/VariableStartupFixture.h"
#include "variable/check/VariableProperty.h"
#include "variable/service/BootPhases.h"
#include "variable/store/SetVariable.h"

using namespace Ostrel;

namespace {

constexpr UINT32 AT = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// A time-based write whose descriptor holds a certificate of just its
// header, then Payload: it passes SetVariable's own size rules.
Bytes TimeBasedWrite(const Bytes &Payload) {
  Bytes Data(16 + 24, 0);
  Put32(Data, 16, 24);
  Data.insert(Data.end(), Payload.begin(), Payload.end());
  return Data;
}

class AuthPropertiesTest : public VariableStartupTest {
protected:
  // As the normal world writes: not trusted.
  static EFI_STATUS Write(const CHAR16 *Name, const EFI_GUID &Guid, UINT32 Attributes, Bytes Data) {
    return Ostrel::SetVariable(Name, &Guid, Attributes, Data.size(), Data.data());
  }
};

TEST_F(AuthPropertiesTest, TheLayersFivePropertiesRegisterAtStageTwo) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_TRUE(State().AuthSupport);
  struct Row {
    const CHAR16 *Name;
    EFI_GUID Guid;
    VARIABLE_PROPERTY Property;
  };
  const UINT8 RO = VARIABLE_PROPERTY_READ_ONLY;
  const Row Rows[] = {
      {u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID, {1, 0, 0, NvBs, 1, 1}},
      {u"CustomMode", CUSTOM_MODE_GUID, {1, 0, 0, NvBs, 1, 1}},
      {u"VendorKeysNv", VENDOR_KEYS_NV_GUID, {1, RO, 0, NvBs | AT, 1, 1}},
      {u"certdb", CERT_DB_GUID, {1, RO, 0, NvBsRt | AT, 4, VARIABLE_PROPERTY_SIZE_UNLIMITED}},
      {u"certdbv", CERT_DB_GUID, {1, RO, 0, BsRt | AT, 4, VARIABLE_PROPERTY_SIZE_UNLIMITED}},
  };
  for (const Row &Each : Rows) {
    SCOPED_TRACE(std::string(Each.Name, Each.Name + std::char_traits<char16_t>::length(Each.Name)));
    VARIABLE_PROPERTY Read = {};
    ASSERT_EQ(VariablePropertyGet(Each.Name, &Each.Guid, &Read), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(&Read, &Each.Property, sizeof(Read)), 0);
  }

  // Once locked, the normal world cannot write what the layer keeps, nor the
  // mode variables the UEFI-defined rows make read-only.
  EnterEndOfDxe();
  const Bytes One = TimeBasedWrite({1});
  EXPECT_EQ(Write(u"VendorKeysNv", VENDOR_KEYS_NV_GUID, NvBs | AT, One), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Write(u"certdb", CERT_DB_GUID, NvBsRt | AT, TimeBasedWrite({8, 0, 0, 0})),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(Write(u"certdbv", CERT_DB_GUID, BsRt | AT, TimeBasedWrite({8, 0, 0, 0})),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(Write(u"certdb", CERT_DB_GUID, NvBsRt | AT, TimeBasedWrite({})), EFI_WRITE_PROTECTED)
      << "not even deleted";
  for (const CHAR16 *Name : {u"SetupMode", u"SecureBoot", u"VendorKeys"}) {
    EXPECT_EQ(Write(Name, EFI_GLOBAL_VARIABLE, BsRt, {0}), EFI_WRITE_PROTECTED);
    EXPECT_EQ(Write(Name, EFI_GLOBAL_VARIABLE, 0, {}), EFI_WRITE_PROTECTED);
  }
  EXPECT_EQ(Write(u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID, NvBsRt, {1}),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Write(u"CustomMode", CUSTOM_MODE_GUID, NvBs, {1, 0}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(u"SetupMode", EFI_GLOBAL_VARIABLE).Data, Bytes{1});
  EXPECT_EQ(Get(u"certdb", CERT_DB_GUID).Data, Bytes({4, 0, 0, 0}));
}

} // namespace
