// The crypto tests run on one MM core for the whole program, reached through
// the counting pool, with OpenSSL bound to it before anything else in the
// program touches OpenSSL. What CryptoInitialize asked of the host is kept
// for the tests that check it.
#pragma once

#include "tests/variable/crypto/HostCallProbe.h"

#include "EfiStatus.h"

struct CRYPTO_START {
  EFI_STATUS Status;
  HOST_CALLS HostCalls; // while CryptoInitialize ran
};

const CRYPTO_START &CryptoStart();
