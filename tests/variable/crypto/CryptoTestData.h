// Small helpers over the shared crypto material for these tests.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>

#include <openssl/err.h>

#include "tests/support/CryptoMaterial.h"
#include "tests/variable/crypto/CountingPool.h"
#include "variable/crypto/CryptoServices.h"

inline const CryptoMaterial &Material() {
  return SharedCryptoMaterial();
}

inline BOOLEAN Verify(const Bytes &Signed, const Bytes &Trusted, const Bytes &Data) {
  return Ostrel::CryptoVerifyPkcs7(Signed.data(), Signed.size(), Trusted.data(), Trusted.size(),
                                   Data.data(), Data.size());
}

// Pool usage with OpenSSL's error queue emptied. The services leave the
// errors of a failed call in OpenSSL's per-thread queue (bounded, and never
// read); a later call may free or replace them, which is no leak.
inline POOL_USAGE SettledUsage() {
  ERR_clear_error();
  return CountingPool::Usage();
}

// A copy of Where with occurrence Occurrence (from 0) of Text changed in its
// last byte.
inline Bytes WithTextChanged(const Bytes &Where, const std::string &Text, int Occurrence = 0) {
  auto Found = std::search(Where.begin(), Where.end(), Text.begin(), Text.end());
  for (; Occurrence > 0 && Found != Where.end(); Occurrence--) {
    Found = std::search(Found + 1, Where.end(), Text.begin(), Text.end());
  }
  if (Found == Where.end()) {
    throw std::runtime_error("no \"" + Text + "\" to change");
  }
  Bytes Changed = Where;
  Changed[static_cast<size_t>(Found - Where.begin()) + Text.size() - 1] ^= 0x01;
  return Changed;
}

inline Bytes WithByteFlipped(const Bytes &Where, size_t Offset) {
  Bytes Changed = Where;
  Changed.at(Offset) ^= 0x80;
  return Changed;
}
