// The cost of one PKCS#7 verification as the authentication layer makes it,
// with OpenSSL's memory from MM pool (OPENSSL_ON_MM_POOL, as inside the
// partition) or from the host heap (OpenSSL's own allocator), so that the
// price of the MM pool route is known. Both run the same call on the same
// material; a bare SignedData is wrapped in MM pool in both.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <exception>

#include "tests/support/CryptoMaterial.h"
#include "tests/support/ProcessMmCore.h"
#include "variable/OstrelImage.h"
#include "variable/crypto/CryptoServices.h"

namespace {

#if OPENSSL_ON_MM_POOL
constexpr const char *ALLOCATOR = "MmPool";
#else
constexpr const char *ALLOCATOR = "HostHeap";
#endif

void Verify(benchmark::State &State, const Bytes &Signed, const Bytes &Trusted) {
  const Bytes &Data = SharedCryptoMaterial().Data;
  for (auto _ : State) {
    const BOOLEAN Verified = Ostrel::CryptoVerifyPkcs7(Signed.data(), Signed.size(), Trusted.data(),
                                                       Trusted.size(), Data.data(), Data.size());
    if (!Verified) {
      State.SkipWithError("the verification failed");
      break;
    }
  }
  State.SetLabel(ALLOCATOR);
}

void BM_VerifyContentInfo(benchmark::State &State) {
  const CryptoMaterial &M = SharedCryptoMaterial();
  Verify(State, M.SignedByLeaf, M.Root);
}

void BM_VerifyBareSignedData(benchmark::State &State) {
  const CryptoMaterial &M = SharedCryptoMaterial();
  static const Bytes Bare = BareSignedData(M.SignedByLeaf);
  Verify(State, Bare, M.Root);
}

void BM_VerifyTwoSigners(benchmark::State &State) {
  const CryptoMaterial &M = SharedCryptoMaterial();
  Verify(State, M.SignedByLeafAndRoot, M.Root);
}

BENCHMARK(BM_VerifyContentInfo);
BENCHMARK(BM_VerifyBareSignedData);
BENCHMARK(BM_VerifyTwoSigners);

} // namespace

int main(int argc, char **argv) {
  try {
    (void)SharedCryptoMaterial(); // made by the openssl command, before OpenSSL is set up
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "%s\n", Error.what());
    return 1;
  }
  Ostrel::gMmst = ProcessMmCore();
#if OPENSSL_ON_MM_POOL
  if (Ostrel::CryptoInitialize() != EFI_SUCCESS) {
    std::fprintf(stderr, "cannot bind OpenSSL to MM pool\n");
    return 1;
  }
#else
  // The partition's settings, without the allocator binding.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT |
                              OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                          nullptr) != 1) {
    std::fprintf(stderr, "cannot initialise OpenSSL\n");
    return 1;
  }
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
