// SHA-256 over the authentication layer's one shared context.
#include <openssl/sha.h>

#include "base/BaseMemory.h"
#include "variable/crypto/CryptoBuffer.h"

namespace Ostrel {

// The caller's context is untyped memory, so the two sizes must agree for the zeroing and the
// casts below to stay inside it.
static_assert(sizeof(SHA256_CTX) == SHA256_CONTEXT_SIZE);
static_assert(SHA256_DIGEST_LENGTH == SHA256_DIGEST_SIZE);

BOOLEAN CryptoSha256Start(VOID *Context) {
  if (Context == nullptr) {
    return FALSE;
  }
  ZeroMem(Context, SHA256_CONTEXT_SIZE);
  return SHA256_Init(static_cast<SHA256_CTX *>(Context)) == 1 ? TRUE : FALSE;
}

BOOLEAN CryptoSha256Update(VOID *Context, const VOID *Data, UINTN DataSize) {
  // Null Data is refused when DataSize is nonzero; an empty update goes on to the length check.
  if (Context == nullptr || (Data == nullptr && DataSize != 0) || !IsCryptoLength(DataSize)) {
    return FALSE;
  }
  return SHA256_Update(static_cast<SHA256_CTX *>(Context), Data, DataSize) == 1 ? TRUE : FALSE;
}

// Ends the running hash, so the context needs CryptoSha256Start again before it takes another
// message.
BOOLEAN CryptoSha256Finish(VOID *Context, UINT8 (&Digest)[SHA256_DIGEST_SIZE]) {
  if (Context == nullptr) {
    return FALSE;
  }
  return SHA256_Final(Digest, static_cast<SHA256_CTX *>(Context)) == 1 ? TRUE : FALSE;
}

} // namespace Ostrel
