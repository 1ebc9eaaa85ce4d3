// A PKCS#7 SignedData as OpenSSL parses it. OpenSSL takes a message only
// inside its ContentInfo, while signers often send the bare SignedData. A
// bare one gets the 19-byte ContentInfo header in front of it; a blob that
// already carries that header (with two-byte lengths, as every SignedData
// this service sees has) is used as it stands.
#pragma once

#include <openssl/pkcs7.h>

#include "base/ByteView.h"
#include "variable/crypto/CryptoBuffer.h"

namespace Ostrel {

// 1.2.840.113549.1.7.2
inline constexpr UINT8 SIGNED_DATA_OID[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
inline constexpr UINTN PKCS7_WRAP_HEADER_SIZE = 19;
// Both lengths of the header are 16 bits: the outer one counts the blob and
// 15 header bytes.
inline constexpr UINTN PKCS7_WRAP_MAX_BARE_SIZE = 0xFFFF - 15;

// TRUE when Blob begins with the ContentInfo header of a SignedData.
bool IsWrappedPkcs7(ByteView Blob);

// The DER that OpenSSL is to parse: *Der is the blob itself when it is
// already wrapped, else a wrapped copy held by *Copy. FALSE when the copy
// cannot be allocated, or when a bare blob is too long for the header's
// 16-bit lengths (such a blob could never parse).
[[nodiscard]] bool WrapPkcs7Data(ByteView Blob, CryptoBuffer *Copy, ByteView *Der);

// The SignedData in Blob, wrapped first if it is bare, as a new PKCS7 object
// that the caller frees with PKCS7_free; NULL when it does not parse or is
// another content type.
PKCS7 *ParseSignedData(ByteView Blob);

} // namespace Ostrel
