// The property table as the normal world reaches it, and the checks the
// ready-to-boot request locks, through the real request path.

#include <gtest/gtest.h>

#include "VariableVendorGuids.h"
#include "tests/variable/VariableRequestFixture.h"

using namespace Ostrel;

namespace {

class PropertyRequestTest : public VariableRequestTest {};

TEST_F(PropertyRequestTest, TheNormalWorldSetsAndReadsProperties) {
  Serve({});
  const VARIABLE_PROPERTY Mine = {
      VARIABLE_PROPERTY_REVISION, VARIABLE_PROPERTY_READ_ONLY, 0, NvBs, 2, 4};
  EXPECT_EQ(Client.SetVariableProperty(u"Mine", TestVendorGuid, Mine), EFI_SUCCESS);
  const auto Read = Client.GetVariableProperty(u"Mine", TestVendorGuid);
  EXPECT_EQ(Read.Status, EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&Read.Value, &Mine, sizeof(Mine)), 0);

  // A global pattern answers for every name it matches.
  const auto Boot = Client.GetVariableProperty(u"Boot00A1", EFI_GLOBAL_VARIABLE);
  EXPECT_EQ(Boot.Status, EFI_SUCCESS);
  EXPECT_EQ(Boot.Value.MinSize, 6u);
  EXPECT_EQ(Client.GetVariableProperty(u"Boot00a1", EFI_GLOBAL_VARIABLE).Status, EFI_NOT_FOUND);

  VARIABLE_PROPERTY Revision2 = Mine;
  Revision2.Revision = 2;
  EXPECT_EQ(Client.SetVariableProperty(u"Other", TestVendorGuid, Revision2), EFI_INVALID_PARAMETER);

  // Ready to boot locks the checks: the property now holds, and no more can be set.
  EXPECT_EQ(Client.ReadyToBoot(), EFI_SUCCESS);
  const uint8_t Three[] = {1, 2, 3};
  EXPECT_EQ(Client.SetVariable(u"Mine", TestVendorGuid, NvBs, Three), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Client.SetVariable(u"Boot0001", EFI_GLOBAL_VARIABLE, NvBsRt, Three),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Client.SetVariableProperty(u"Other", TestVendorGuid, Mine), EFI_ACCESS_DENIED);
  EXPECT_EQ(Client.GetVariableProperty(u"Mine", TestVendorGuid).Status, EFI_SUCCESS);
  EXPECT_EQ(Client.ReadVariable(u"VarErrorFlag", VAR_ERROR_FLAG_GUID).Data, Bytes({0xFF}));
}

} // namespace
