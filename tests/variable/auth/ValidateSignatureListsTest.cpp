// What a new value of PK, KEK, db, dbx or dbt must look like.
#include <gtest/gtest.h>

#include "VariableVendorGuids.h"
#include "tests/support/CryptoMaterial.h"
#include "tests/variable/auth/SignatureListBuilder.h"
#include "variable/auth/SignatureLists.h"

using namespace Ostrel;

namespace {

// Name and GUID go in together, because the pair decides whether the payload is looked at.
EFI_STATUS Validate(const Target &Variable, const Bytes &Payload) {
  return ValidateSignatureLists(Variable.Name.c_str(), &Variable.Guid, Payload.data(),
                                Payload.size());
}

// One list of SHA-256 hashes, one for each seed. With no seeds the signature size would default to
// 0, so the cases for an accepted empty list set it to 48 themselves.
Bytes Sha256List(std::initializer_list<uint8_t> Seeds, ListFields Fields = {}) {
  std::vector<Bytes> Signatures;
  for (uint8_t Seed : Seeds) {
    Signatures.push_back(Signature(OWNER_ONE, Digest(Seed)));
  }
  return SignatureList(EFI_CERT_SHA256_GUID, Signatures, Fields);
}

// SignatureSize defaults to the first certificate's length plus 16, so certificates that share a
// list must be equally long for it to be well formed.
Bytes X509List(std::initializer_list<const Bytes *> Certificates, ListFields Fields = {}) {
  std::vector<Bytes> Signatures;
  for (const Bytes *Certificate : Certificates) {
    Signatures.push_back(Signature(OWNER_ONE, *Certificate));
  }
  return SignatureList(EFI_CERT_X509_GUID, Signatures, Fields);
}

struct Case {
  const char *What;
  Target Variable;
  Bytes Payload;
  EFI_STATUS Expected;
};

// Checks with EXPECT under a trace of the case's name, so one wrong case does not hide the ones
// after it.
void Check(const std::vector<Case> &Cases) {
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    EXPECT_EQ(Validate(Each.Variable, Each.Payload), Each.Expected);
  }
}

TEST(ValidateSignatureLists, ListSizesMustMatchTheirSignaturesAndCoverThePayload) {
  const Bytes Three = Sha256List({1, 2, 3});
  // 28 + 3 * 48 = 172. The literal sizes 171 and 172 in the cases depend on this, so the test
  // stops here if it does not hold.
  ASSERT_EQ(Three.size(), 172u);
  // A list is accepted when its size less the 28-byte header is a whole number of signatures and
  // the lists together end exactly at the end of the payload. Claiming 171 leaves 143 bytes, which
  // is two signatures and 47 bytes over. The second list of 77 has only 76 bytes left. The list
  // claiming 20 bytes is smaller than its own header, although the payload behind it is long
  // enough to read one. No lists at all is valid too.
  Check({
      {"three SHA-256 hashes in 172 bytes", DB, Three, EFI_SUCCESS},
      {"the same list claiming 171 bytes", DB, Sha256List({1, 2, 3}, {.ListSize = 171}),
       EFI_INVALID_PARAMETER},
      {"171 bytes claiming 171: a signature cut short", DB,
       [] {
         // The claimed and the real size agree at 171 here, so the refusal can only come from the
         // incomplete third signature.
         Bytes Cut = Sha256List({1, 2, 3}, {.ListSize = 171});
         Cut.pop_back();
         return Cut;
       }(),
       EFI_INVALID_PARAMETER},
      {"a list claiming more than the payload holds", DB, Bytes(Three.begin(), Three.end() - 1),
       EFI_INVALID_PARAMETER},
      {"an empty SHA-256 list", DB, Sha256List({}, {.SignatureSize = 48}), EFI_SUCCESS},
      {"two lists", DBX, Sha256List({1}) + Sha256List({2, 3}), EFI_SUCCESS},
      {"trailing bytes", DB, Three + Bytes(10, 0), EFI_INVALID_PARAMETER},
      {"a second list longer than what remains", DB, Three + Sha256List({4}, {.ListSize = 77}),
       EFI_INVALID_PARAMETER},
      {"a header cut short", DB, Bytes(Three.begin(), Three.begin() + 20), EFI_INVALID_PARAMETER},
      {"SignatureListSize 0", DB, Sha256List({1}, {.ListSize = 0}), EFI_INVALID_PARAMETER},
      {"SignatureListSize below its headers", DB, Sha256List({}, {.ListSize = 20}) + Bytes(8, 0),
       EFI_INVALID_PARAMETER},
      {"SignatureListSize 0xFFFFFFFF", DB, Sha256List({1}, {.ListSize = 0xFFFFFFFF}),
       EFI_INVALID_PARAMETER},
      {"a SHA-256 list with a 4-byte list header", DB, Sha256List({1}, {.HeaderSize = 4}),
       EFI_INVALID_PARAMETER},
      {"SHA-256 signatures of 49 bytes", DB,
       SignatureList(EFI_CERT_SHA256_GUID, {Signature(OWNER_ONE, Digest(1, 33))}),
       EFI_INVALID_PARAMETER},
      {"an unknown signature type", DB, SignatureList(OWNER_TWO, {Signature(OWNER_ONE, Digest(1))}),
       EFI_INVALID_PARAMETER},
      {"an empty payload", DB, {}, EFI_SUCCESS},
  });
}

TEST(ValidateSignatureLists, TheFirstCertificateOfAnX509ListMustCarryAnRsaKey) {
  const CryptoMaterial &M = SharedCryptoMaterial();
  // As long as the leaf certificate, so the list sizes stay right and only the content of the
  // second entry is bad.
  const Bytes Garbage(M.Leaf.size(), 0x30);
  // Unlike an empty hash list, an X.509 list without entries is refused, although its sizes add
  // up, as there is no first certificate to take a key from. The signature sizes 0 and 8 are below
  // the 16-byte owner, so subtracting the owner would wrap around. 0x80000010 less the owner is
  // 0x80000000, one more than a signed 32-bit length can hold. The list cut by one byte ends
  // inside its only certificate.
  Check({
      {"an RSA certificate", DB, X509List({&M.Leaf}), EFI_SUCCESS},
      {"an RSA certificate, then another list", KEK, X509List({&M.Root}) + Sha256List({1}),
       EFI_SUCCESS},
      {"only the first certificate is examined", DB, X509List({&M.Leaf, &Garbage}), EFI_SUCCESS},
      {"an EC certificate", DB, X509List({&M.Ec}), EFI_INVALID_PARAMETER},
      {"no certificate at all", DB, X509List({}, {.SignatureSize = 16 + uint32_t(M.Leaf.size())}),
       EFI_INVALID_PARAMETER},
      {"an empty certificate", DB, SignatureList(EFI_CERT_X509_GUID, {Signature(OWNER_ONE, {})}),
       EFI_INVALID_PARAMETER},
      {"SignatureSize below the owner", DB, X509List({&M.Leaf}, {.SignatureSize = 8}),
       EFI_INVALID_PARAMETER},
      {"SignatureSize 0x80000010", DB, X509List({&M.Leaf}, {.SignatureSize = 0x80000010}),
       EFI_INVALID_PARAMETER},
      {"SignatureSize 0", DB, X509List({&M.Leaf}, {.SignatureSize = 0}), EFI_INVALID_PARAMETER},
      {"a certificate cut short by its list", DB,
       X509List({&M.Leaf}, {.ListSize = 28 + 16 + uint32_t(M.Leaf.size()) - 1}),
       EFI_INVALID_PARAMETER},
      {"a 4-byte list header", DB, X509List({&M.Leaf}, {.HeaderSize = 4}), EFI_INVALID_PARAMETER},
  });
}

// The limit for PK counts signatures over the whole payload, not for each list: two lists of one
// are refused, while one certificate and an empty list still make one. It holds for hashes as well
// as certificates.
TEST(ValidateSignatureLists, PkHoldsOneSignatureAtMostAndTheDatabasesAny) {
  const CryptoMaterial &M = SharedCryptoMaterial();
  const Bytes One = X509List({&M.Leaf});
  // The same certificate twice keeps both entries equally long. It also shows that repeats are
  // accepted in KEK, db and dbt.
  const Bytes TwoInOneList = X509List({&M.Leaf, &M.Leaf});
  // Leaf and root get a list each, as one list has room for a single signature size.
  const Bytes TwoLists = X509List({&M.Leaf}) + X509List({&M.Root});
  Check({
      {"PK with one certificate", PK, One, EFI_SUCCESS},
      {"PK with two certificates in one list", PK, TwoInOneList, EFI_INVALID_PARAMETER},
      {"PK with two lists of one certificate", PK, TwoLists, EFI_INVALID_PARAMETER},
      {"PK with one certificate and an empty list", PK, One + Sha256List({}, {.SignatureSize = 48}),
       EFI_SUCCESS},
      {"KEK with two certificates in one list", KEK, TwoInOneList, EFI_SUCCESS},
      {"KEK with two lists", KEK, TwoLists, EFI_SUCCESS},
      {"db with both", DB, TwoInOneList + TwoLists, EFI_SUCCESS},
      {"dbt with both", DBT, TwoInOneList + TwoLists, EFI_SUCCESS},
      {"PK holding a hash", PK, Sha256List({1}), EFI_SUCCESS},
      {"PK holding two hashes", PK, Sha256List({1, 2}), EFI_INVALID_PARAMETER},
  });
}

TEST(ValidateSignatureLists, OnlyTheFiveKeyVariablesAreChecked) {
  // Five bytes cannot hold a 28-byte list header, so the payload is refused wherever it is
  // examined, and success means that it was not.
  const Bytes Junk = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  // Names must match in full and under the right GUID: KE is a prefix of KEK, KEK2 goes on after
  // it, and dbr differs from the databases in its last letter only.
  Check({
      {"PK", PK, Junk, EFI_INVALID_PARAMETER},
      {"KEK", KEK, Junk, EFI_INVALID_PARAMETER},
      {"db", DB, Junk, EFI_INVALID_PARAMETER},
      {"dbx", DBX, Junk, EFI_INVALID_PARAMETER},
      {"dbt", DBT, Junk, EFI_INVALID_PARAMETER},
      {"PK under the image security database",
       {u"PK", EFI_IMAGE_SECURITY_DATABASE_GUID},
       Junk,
       EFI_SUCCESS},
      {"db under the global GUID", {u"db", EFI_GLOBAL_VARIABLE}, Junk, EFI_SUCCESS},
      {"KEK2", {u"KEK2", EFI_GLOBAL_VARIABLE}, Junk, EFI_SUCCESS},
      {"KE", {u"KE", EFI_GLOBAL_VARIABLE}, Junk, EFI_SUCCESS},
      {"dbr", {u"dbr", EFI_IMAGE_SECURITY_DATABASE_GUID}, Junk, EFI_SUCCESS},
      {"Boot0000", {u"Boot0000", EFI_GLOBAL_VARIABLE}, Junk, EFI_SUCCESS},
  });
}

// Each type with a fixed data size, at that size and one byte more.
TEST(ValidateSignatureLists, EachFixedTypeTakesExactlyItsDataSize) {
  struct Type {
    const char *Name;
    EFI_GUID Guid;
    // Without the 16-byte owner. The X.509 hash types hold a digest and a 16-byte time, so SHA-256
    // gives 32 + 16 = 48.
    size_t DataSize;
  };
  const Type Types[] = {
      {"SHA-256", EFI_CERT_SHA256_GUID, 32},
      {"RSA-2048", EFI_CERT_RSA2048_GUID, 256},
      {"RSA-2048 SHA-256", EFI_CERT_RSA2048_SHA256_GUID, 256},
      {"SHA-1", EFI_CERT_SHA1_GUID, 20},
      {"RSA-2048 SHA-1", EFI_CERT_RSA2048_SHA1_GUID, 256},
      {"SHA-224", EFI_CERT_SHA224_GUID, 28},
      {"SHA-384", EFI_CERT_SHA384_GUID, 48},
      {"SHA-512", EFI_CERT_SHA512_GUID, 64},
      {"X.509 SHA-256", EFI_CERT_X509_SHA256_GUID, 48},
      {"X.509 SHA-384", EFI_CERT_X509_SHA384_GUID, 64},
      {"X.509 SHA-512", EFI_CERT_X509_SHA512_GUID, 80},
  };
  for (const Type &Each : Types) {
    SCOPED_TRACE(Each.Name);
    // Two signatures, so the list size is checked with more than one entry. For SHA-1 that is 28 +
    // 2 * (16 + 20) = 100 bytes.
    const Bytes Right = SignatureList(Each.Guid, {Signature(OWNER_ONE, Digest(1, Each.DataSize)),
                                                  Signature(OWNER_TWO, Digest(2, Each.DataSize))});
    // SignatureSize follows the data given, so this list and the shorter one agree with
    // themselves. For SHA-1 they have 37 and 35 bytes in place of 36, and only the size fixed for
    // the type can refuse them.
    const Bytes Longer =
        SignatureList(Each.Guid, {Signature(OWNER_ONE, Digest(1, Each.DataSize + 1))});
    const Bytes Shorter =
        SignatureList(Each.Guid, {Signature(OWNER_ONE, Digest(1, Each.DataSize - 1))});
    EXPECT_EQ(Validate(DB, Right), EFI_SUCCESS);
    EXPECT_EQ(Validate(DB, Longer), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Validate(DB, Shorter), EFI_INVALID_PARAMETER);
  }
}

} // namespace
