// OpenSSL inside the partition: its memory comes from MM pool, and it never
// reaches for the host's files or environment. Both are settled here, before
// OpenSSL allocates anything.
#include <openssl/crypto.h>

#include "variable/crypto/CryptoServices.h"

namespace Ostrel {

namespace {

// OpenSSL with custom memory functions hands zero-size requests through to
// them; its own rule is that they yield NULL, and it stays so.
void *OpenSslMalloc(size_t Size, const char *, int) {
  return Size == 0 ? nullptr : CryptoAlloc(Size);
}

void *OpenSslRealloc(void *Ptr, size_t Size, const char *, int) {
  return Ptr == nullptr && Size == 0 ? nullptr : CryptoRealloc(Ptr, Size);
}

void OpenSslFree(void *Ptr, const char *, int) {
  CryptoFree(Ptr);
}

bool AllocatorIsBound() {
  CRYPTO_malloc_fn Malloc = nullptr;
  CRYPTO_realloc_fn Realloc = nullptr;
  CRYPTO_free_fn Free = nullptr;
  CRYPTO_get_mem_functions(&Malloc, &Realloc, &Free);
  return Malloc == OpenSslMalloc && Realloc == OpenSslRealloc && Free == OpenSslFree;
}

// No configuration file: it would be read from the host's disk (its path from
// the environment) and could load providers or engines from there. The
// algorithms come from the provider built into the library. No cleanup at
// exit: it would free into MM memory that may be gone by then. No error
// strings: the partition never shows a message.
constexpr uint64_t OPENSSL_OPTIONS =
    OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS;

} // namespace

EFI_STATUS CryptoInitialize() {
  // Refused once OpenSSL has allocated: fine when the functions are ours already.
  if (CRYPTO_set_mem_functions(OpenSslMalloc, OpenSslRealloc, OpenSslFree) != 1 &&
      !AllocatorIsBound()) {
    return EFI_ALREADY_STARTED;
  }
  if (OPENSSL_init_crypto(OPENSSL_OPTIONS, nullptr) != 1) {
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

} // namespace Ostrel
