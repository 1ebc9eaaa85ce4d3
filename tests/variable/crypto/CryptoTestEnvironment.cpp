/*
 * Puts the counting pool over the process's MM core, then initializes the crypto services once
 * with the host probe armed, and keeps the status and the counts for the tests.
 */
#include "tests/variable/crypto/CryptoTestEnvironment.h"

#include <gtest/gtest.h>

#include "tests/support/ProcessMmCore.h"
#include "tests/variable/crypto/CountingPool.h"
#include "variable/OstrelImage.h"
#include "variable/crypto/CryptoServices.h"

namespace {

CRYPTO_START Start;

class CryptoEnvironment : public testing::Environment {
public:
  void SetUp() override {
    Ostrel::gMmst = CountingPool::Install(ProcessMmCore());
    ArmHostCallProbe();
    Start.Status = Ostrel::CryptoInitialize();
    Start.HostCalls = DisarmHostCallProbe();
    ASSERT_EQ(Start.Status, EFI_SUCCESS);
  }
};

// Runs during static initialization, so SetUp comes before the first test; googletest owns the
// object.
[[maybe_unused]] testing::Environment *const Registered =
    testing::AddGlobalTestEnvironment(new CryptoEnvironment);

} // namespace

const CRYPTO_START &CryptoStart() {
  return Start;
}
