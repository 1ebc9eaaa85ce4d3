/*
 * Turns a SignedData blob, bare or already wrapped, into an OpenSSL PKCS7 object. ParseSignedData
 * has WrapPkcs7Data choose the bytes to parse, and that function asks IsWrappedPkcs7 whether the
 * blob can be used in place. Otherwise the header is built ahead of a copy, whose buffer must stay
 * alive while the resulting view is read.
 */
#include "variable/crypto/Pkcs7SignedData.h"

#include <openssl/objects.h>

namespace Ostrel {

namespace {

constexpr UINT8 SEQUENCE_TAG = 0x30;
constexpr UINT8 OID_TAG = 0x06;
constexpr UINT8 EXPLICIT_CONTENT_TAG = 0xA0;
constexpr UINT8 TWO_LENGTH_BYTES = 0x82;

void WriteBigEndian16(UINT8 *Bytes, UINTN Value) {
  Bytes[0] = static_cast<UINT8>(Value >> 8);
  Bytes[1] = static_cast<UINT8>(Value);
}

} // namespace

bool IsWrappedPkcs7(ByteView Blob) {
  // Index 16 is the last byte read below, so 17 bytes are enough.
  if (Blob.Length() < 17) {
    return false;
  }
  const UINT8 *Bytes = Blob.Bytes();
  return Bytes[4] == OID_TAG && Bytes[5] == sizeof(SIGNED_DATA_OID) &&
         CompareMem(Bytes + 6, SIGNED_DATA_OID, sizeof(SIGNED_DATA_OID)) == 0 &&
         Bytes[15] == EXPLICIT_CONTENT_TAG && Bytes[16] == TWO_LENGTH_BYTES;
}

bool WrapPkcs7Data(ByteView Blob, CryptoBuffer *Copy, ByteView *Der) {
  if (IsWrappedPkcs7(Blob)) {
    *Der = Blob;
    return true;
  }
  if (Blob.Length() > PKCS7_WRAP_MAX_BARE_SIZE) {
    return false;
  }
  const UINTN Total = Blob.Length() + PKCS7_WRAP_HEADER_SIZE;
  if (!CryptoBuffer::Allocate(Total, Copy)) {
    return false;
  }
  UINT8 *Bytes = Copy->Get();
  Bytes[0] = SEQUENCE_TAG;
  Bytes[1] = TWO_LENGTH_BYTES;
  // The outer length leaves out its own 4 bytes of tag and length: a 1000-byte blob gives Total
  // 1019, and 1015 is stored as 03 F7.
  WriteBigEndian16(Bytes + 2, Total - 4);
  Bytes[4] = OID_TAG;
  Bytes[5] = sizeof(SIGNED_DATA_OID);
  CopyMem(Bytes + 6, SIGNED_DATA_OID, sizeof(SIGNED_DATA_OID));
  Bytes[15] = EXPLICIT_CONTENT_TAG;
  Bytes[16] = TWO_LENGTH_BYTES;
  WriteBigEndian16(Bytes + 17, Blob.Length());
  CopyMem(Bytes + PKCS7_WRAP_HEADER_SIZE, Blob.Bytes(), Blob.Length());
  *Der = ByteView(Bytes, Total);
  return true;
}

PKCS7 *ParseSignedData(ByteView Blob) {
  CryptoBuffer WrappedCopy;
  ByteView Der;
  if (!WrapPkcs7Data(Blob, &WrappedCopy, &Der)) {
    return nullptr;
  }
  const unsigned char *Cursor = Der.Bytes();
  PKCS7 *Pkcs7 = d2i_PKCS7(nullptr, &Cursor, static_cast<long>(Der.Length()));
  if (Pkcs7 != nullptr && !PKCS7_type_is_signed(Pkcs7)) {
    PKCS7_free(Pkcs7);
    return nullptr;
  }
  return Pkcs7;
}

} // namespace Ostrel
