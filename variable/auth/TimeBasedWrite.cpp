// A time-based authenticated write: the descriptor's rules, the bytes the
// signature covers, the key the variable's class demands, and the write.
#include "SignatureList.h"
#include "VariableAttributes.h"
#include "VariableAuthentication.h"
#include "VariableVendorGuids.h"
#include "base/Guid.h"
#include "variable/auth/AuthLayer.h"
#include "variable/auth/CertDb.h"
#include "variable/auth/KeyVariables.h"
#include "variable/auth/SignatureListWalk.h"
#include "variable/auth/SignatureLists.h"
#include "variable/crypto/CryptoServices.h"
#include "variable/store/TimeStamp.h"

namespace Ostrel {

namespace {

// A SignedData whose digest algorithm is SHA-256 begins SEQUENCE (two length
// bytes), INTEGER version, SET (one length byte), SEQUENCE, OBJECT IDENTIFIER
// of nine bytes: 2.16.840.1.101.3.4.2.1.
constexpr UINT8 SHA256_OID[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr UINTN SHA256_OID_OFFSET = 13;
constexpr UINTN DIGEST_ALGORITHM_CHECK_SIZE = SHA256_OID_OFFSET + sizeof(SHA256_OID);
static_assert(DIGEST_ALGORITHM_CHECK_SIZE == 22);
constexpr UINT8 TWO_LENGTH_BYTES = 0x82;

// The descriptor's own rules, in their order; Stored is the stamp of the
// variable as it is, or NULL when there is none.
bool DescriptorHolds(const TIME_BASED_WRITE &Write, const EFI_TIME *Stored, UINT32 Attributes) {
  const EFI_TIME &Time = Write.TimeStamp;
  if (Time.Pad1 != 0 || Time.Nanosecond != 0 || Time.TimeZone != 0 || Time.Daylight != 0 ||
      Time.Pad2 != 0) {
    return false;
  }
  if (Stored != nullptr && (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 &&
      !IsLaterTime(Time, *Stored)) {
    return false;
  }
  if (Write.CertificateType != WIN_CERT_TYPE_EFI_GUID ||
      !CompareGuid(&Write.CertType, &EFI_CERT_TYPE_PKCS7_GUID)) {
    return false;
  }
  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) &&
      Write.SigDataSize >= DIGEST_ALGORITHM_CHECK_SIZE &&
      ((Write.SigData[1] & TWO_LENGTH_BYTES) != TWO_LENGTH_BYTES ||
       CompareMem(Write.SigData + SHA256_OID_OFFSET, SHA256_OID, sizeof(SHA256_OID)) != 0)) {
    return false;
  }
  return true;
}

// The bytes the signature covers, built in the core's scratch area: the name
// without its terminator, the GUID, the attributes as given, the time stamp
// and the payload.
[[nodiscard]] EFI_STATUS BuildSignedImage(const CHAR16 *Name, const EFI_GUID *Guid,
                                          UINT32 Attributes, const TIME_BASED_WRITE &Write,
                                          ByteView *Image) {
  const UINTN NameBytes = NameLength(Name) * sizeof(CHAR16);
  const UINTN Fixed = NameBytes + sizeof(EFI_GUID) + sizeof(Attributes) + sizeof(EFI_TIME);
  UINTN Size = 0;
  if (!CheckedAdd(Fixed, Write.PayloadSize, &Size)) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Asked = Size;
  VOID *Scratch = nullptr;
  if (gAuthServices->GetScratchBuffer(&Asked, &Scratch) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *At = static_cast<UINT8 *>(Scratch);
  CopyMem(At, Name, NameBytes);
  At += NameBytes;
  CopyMem(At, Guid, sizeof(EFI_GUID));
  At += sizeof(EFI_GUID);
  CopyMem(At, &Attributes, sizeof(Attributes));
  At += sizeof(Attributes);
  CopyMem(At, &Write.TimeStamp, sizeof(EFI_TIME));
  At += sizeof(EFI_TIME);
  CopyMem(At, Write.Payload, Write.PayloadSize);
  *Image = ByteView(Scratch, Size);
  return EFI_SUCCESS;
}

// The signers' certificates of the write's SignedData, freed on every path.
class SIGNERS {
public:
  SIGNERS() = default;
  SIGNERS(const SIGNERS &) = delete;
  SIGNERS &operator=(const SIGNERS &) = delete;
  ~SIGNERS() {
    CryptoFreeSignerBuffer(Stack);
    CryptoFreeSignerBuffer(First);
  }

  [[nodiscard]] bool Read(const TIME_BASED_WRITE &Write) {
    return CryptoGetPkcs7Signers(Write.SigData, Write.SigDataSize, &Stack, &StackLength, &First,
                                 &FirstLength);
  }
  // The whole signer buffer, and the certificate of the first SignerInfo.
  ByteView Buffer() const { return ByteView(Stack, StackLength); }
  ByteView FirstSigner() const { return ByteView(First, FirstLength); }

private:
  UINT8 *Stack = nullptr;
  UINTN StackLength = 0;
  UINT8 *First = nullptr;
  UINTN FirstLength = 0;
};

bool Verified(const TIME_BASED_WRITE &Write, ByteView Image, ByteView Trusted) {
  return CryptoVerifyPkcs7(Write.SigData, Write.SigDataSize, Trusted.Bytes(), Trusted.Length(),
                           Image.Bytes(), Image.Length());
}

bool SameBytes(ByteView First, ByteView Second) {
  return First.Length() == Second.Length() &&
         CompareMem(First.Bytes(), Second.Bytes(), First.Length()) == 0;
}

// The data of a list's signature Index: the certificate of an X.509 list.
ByteView SignatureDataAt(const SIGNATURE_RANGE &Range, UINTN Index) {
  ByteView Data;
  (void)Range.At(Index).From(SIGNATURE_OWNER_SIZE, &Data); // Size is at least the owner
  return Data;
}

// The certificate of the first signature of the first list: the one a PK
// holds. The list must lie inside the lists and hold a whole signature.
bool FirstCertificate(ByteView Lists, ByteView *Certificate) {
  SignatureListWalk Walk(Lists);
  SIGNATURE_LIST_ENTRY Entry;
  SIGNATURE_RANGE Range;
  if (!Walk.Next(&Entry) || !ListSignatures(Entry, &Range) || Range.Count == 0 ||
      Range.Size < SIGNATURE_OWNER_SIZE) {
    return false;
  }
  *Certificate = SignatureDataAt(Range, 0);
  return true;
}

bool VerifiedByPlatformKey(const TIME_BASED_WRITE &Write, ByteView Image) {
  SIGNERS Signers;
  AUTH_VARIABLE_VIEW Pk;
  ByteView Certificate;
  return Signers.Read(Write) &&
         !EFI_ERROR(FindAuthVariable(PK_VARIABLE_NAME, &EFI_GLOBAL_VARIABLE, &Pk)) &&
         FirstCertificate(ByteView(Pk.Data, Pk.DataSize), &Certificate) &&
         SameBytes(Certificate, Signers.FirstSigner()) && Verified(Write, Image, Certificate);
}

// Any X.509 certificate of KEK, in order, until one verifies.
[[nodiscard]] EFI_STATUS VerifyByKeyExchangeKey(const TIME_BASED_WRITE &Write, ByteView Image) {
  AUTH_VARIABLE_VIEW Kek;
  RETURN_IF_ERROR(FindAuthVariable(KEK_VARIABLE_NAME, &EFI_GLOBAL_VARIABLE, &Kek));
  SignatureListWalk Walk(ByteView(Kek.Data, Kek.DataSize));
  for (SIGNATURE_LIST_ENTRY Entry; Walk.Next(&Entry);) {
    SIGNATURE_RANGE Range;
    if (!CompareGuid(&Entry.Header.SignatureType, &EFI_CERT_X509_GUID) ||
        !ListSignatures(Entry, &Range) || Range.Size < SIGNATURE_OWNER_SIZE) {
      continue;
    }
    for (UINTN Index = 0; Index < Range.Count; Index++) {
      if (Verified(Write, Image, SignatureDataAt(Range, Index))) {
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_SECURITY_VIOLATION;
}

// The signer the certificate database recorded for the variable.
bool IsRecordedSigner(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                      const SIGNERS &Signers) {
  ByteView Content;
  UINTN CertOffset = 0;
  UINTN CertDataSize = 0;
  ByteView Recorded;
  if (EFI_ERROR(ReadCertDb(Attributes, &Content)) ||
      EFI_ERROR(FindCertDbNode(Name, Guid, Content.Bytes(), Content.Length(), &CertOffset,
                               &CertDataSize, nullptr, nullptr)) ||
      EFI_ERROR(Content.Slice(CertOffset, CertDataSize, &Recorded))) {
    return false;
  }
  if (CertDataSize != CERT_DB_SIGNER_DIGEST_SIZE) {
    return SameBytes(Recorded, Signers.Buffer());
  }
  ByteView SignerCert;
  UINT8 Digest[CERT_DB_SIGNER_DIGEST_SIZE];
  return FirstSignerCertificate(Signers.Buffer(), &SignerCert) &&
         !EFI_ERROR(ComputeSignerDigest(SignerCert, Signers.FirstSigner(), Digest)) &&
         SameBytes(Recorded, ByteView(Digest, sizeof(Digest)));
}

// A private authenticated variable: its first signer signs every later write.
// A new one with a value records its signer, once it verified.
bool VerifiedByRecordedSigner(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                              const TIME_BASED_WRITE &Write, ByteView Image, bool Exists) {
  SIGNERS Signers;
  if (!Signers.Read(Write)) {
    return false;
  }
  if (Exists) {
    return IsRecordedSigner(Name, Guid, Attributes, Signers) &&
           Verified(Write, Image, Signers.FirstSigner());
  }
  if (!Verified(Write, Image, Signers.FirstSigner())) {
    return false;
  }
  // The image is not needed past here: the node's write reuses the scratch area.
  ByteView SignerCert;
  return Write.PayloadSize == 0 ||
         (FirstSignerCertificate(Signers.Buffer(), &SignerCert) &&
          !EFI_ERROR(AddCertDbNode(Name, Guid, Attributes, SignerCert, Signers.FirstSigner())));
}

} // namespace

EFI_STATUS VerifyTimeBasedWrite(const CHAR16 *Name, const EFI_GUID *Guid, VOID *Data,
                                UINTN DataSize, UINT32 Attributes, AUTH_VERIFY_KEY KeyClass,
                                BOOLEAN *Deleted) {
  if (Deleted != nullptr) {
    *Deleted = FALSE;
  }
  // The stored stamp is copied before anything is written.
  AUTH_VARIABLE_VIEW Existing;
  const bool Exists = !EFI_ERROR(FindAuthVariable(Name, Guid, &Existing));
  EFI_TIME Stored = {};
  const bool HasStamp = Exists && Existing.TimeStamp != nullptr;
  if (HasStamp) {
    CopyMem(&Stored, Existing.TimeStamp, sizeof(Stored));
  }

  TIME_BASED_WRITE Write;
  RETURN_IF_ERROR(ReadTimeBasedWrite(Data, DataSize, &Write));
  if (!DescriptorHolds(Write, HasStamp ? &Stored : nullptr, Attributes)) {
    return EFI_SECURITY_VIOLATION;
  }
  ByteView Image;
  RETURN_IF_ERROR(BuildSignedImage(Name, Guid, Attributes, Write, &Image));

  bool Passed = false;
  bool NodeAdded = false;
  switch (KeyClass) {
  case AUTH_KEY_PK:
    Passed = VerifiedByPlatformKey(Write, Image);
    break;
  case AUTH_KEY_KEK:
    RETURN_IF_ERROR(VerifyByKeyExchangeKey(Write, Image));
    Passed = true;
    break;
  case AUTH_KEY_PRIVATE:
    Passed = VerifiedByRecordedSigner(Name, Guid, Attributes, Write, Image, Exists);
    NodeAdded = Passed && !Exists && Write.PayloadSize != 0;
    break;
  case AUTH_KEY_PAYLOAD: {
    ByteView Certificate;
    Passed = FirstCertificate(ByteView(Write.Payload, Write.PayloadSize), &Certificate) &&
             Verified(Write, Image, Certificate);
    break;
  }
  }
  if (!Passed) {
    return EFI_SECURITY_VIOLATION;
  }

  if (Write.PayloadSize != 0) {
    RETURN_IF_ERROR(ValidateSignatureLists(Name, Guid, Write.Payload, Write.PayloadSize));
  }
  const EFI_STATUS Status = UpdateWithAppendFilter(Name, Guid, Write.Payload, Write.PayloadSize,
                                                   Attributes, &Write.TimeStamp);
  if (EFI_ERROR(Status)) {
    // A variable that could not be created must not keep its signer recorded:
    // that node would refuse the next attempt to create it.
    if (NodeAdded) {
      (void)RemoveCertDbNode(Name, Guid, Attributes);
    }
    return Status;
  }
  const bool Deletion =
      Exists && (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && Write.PayloadSize == 0;
  if (!Deletion) {
    return EFI_SUCCESS;
  }
  if (KeyClass == AUTH_KEY_PRIVATE) {
    RETURN_IF_ERROR(RemoveCertDbNode(Name, Guid, Attributes));
  }
  if (Deleted != nullptr) {
    *Deleted = TRUE;
  }
  return EFI_SUCCESS;
}

} // namespace Ostrel
