// What the OpenSSL wrappers share: the rule that lengths are signed, and a
// move-only owner of a buffer from CryptoAlloc that frees it on every return
// path unless Release() handed it on.
#pragma once

#include "variable/crypto/CryptoServices.h"

namespace Ostrel {

// A length from outside as OpenSSL takes it (int or long, both 32 bits here).
inline bool IsCryptoLength(UINTN Length) {
  return Length <= 0x7FFFFFFFu;
}

class CryptoBuffer {
public:
  CryptoBuffer() = default;
  CryptoBuffer(CryptoBuffer &&Other) : Pointer(Other.Release()) {}
  CryptoBuffer &operator=(CryptoBuffer &&Other) {
    if (this != &Other) {
      CryptoFree(Pointer);
      Pointer = Other.Release();
    }
    return *this;
  }
  CryptoBuffer(const CryptoBuffer &) = delete;
  CryptoBuffer &operator=(const CryptoBuffer &) = delete;
  ~CryptoBuffer() { CryptoFree(Pointer); }

  [[nodiscard]] static bool Allocate(UINTN Size, CryptoBuffer *Owner) {
    VOID *Buffer = CryptoAlloc(Size);
    if (Buffer == nullptr) {
      return false;
    }
    *Owner = CryptoBuffer();
    Owner->Pointer = Buffer;
    return true;
  }

  UINT8 *Get() const { return static_cast<UINT8 *>(Pointer); }

  VOID *Release() {
    VOID *Buffer = Pointer;
    Pointer = nullptr;
    return Buffer;
  }

private:
  VOID *Pointer = nullptr;
};

} // namespace Ostrel
