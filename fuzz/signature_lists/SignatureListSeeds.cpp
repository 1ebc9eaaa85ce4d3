// Seeds of the signature lists: key databases holding X.509 and SHA-256
// lists as a user's enrolment leaves them, appends that repeat some of what
// they hold (and all of it), lists whose sizes lie, and certificate
// databases with the node of a variable that is there and of one that is gone.
#include "SignatureList.h"
#include "fuzz/signature_lists/SignatureListSteps.h"
#include "fuzz/support/Seeds.h"
#include "tests/support/SecureBootKeys.h"
#include "tests/variable/auth/CertDbBuilder.h"
#include "tests/variable/auth/SignatureListBuilder.h"

namespace {

enum : size_t { Kek, Db, Dbx, Dbt, Private }; // StoredTargets' order

Bytes Hashes(std::initializer_list<uint8_t> Seeds) {
  std::vector<Bytes> Signatures;
  for (const uint8_t Seed : Seeds) {
    Signatures.push_back(Signature(Seed % 2 ? OWNER_ONE : OWNER_TWO, Digest(Seed)));
  }
  return SignatureList(EFI_CERT_SHA256_GUID, Signatures);
}

} // namespace

SeedSet SignatureListSeeds() {
  const SecureBootKeys &Keys = SharedSecureBootKeys();
  const Bytes KekList = EfitoolsSignatureList(Keys.Kek);
  const Bytes TwoList = EfitoolsSignatureList(Keys.KekTwoA);
  SeedSet Seeds;

  Bytes X509;
  AppendStored(X509, Db, KekList + TwoList);
  AppendListWrite(X509, Db, TwoList + EfitoolsSignatureList(Keys.KekTwoB), true);
  AppendListWrite(X509, Kek, KekList, true);
  AppendListWrite(X509, Kek, KekList + KekList, true);
  Seeds.emplace_back("x509-append", X509);

  Bytes Sha256;
  AppendStored(Sha256, Dbx, Hashes({1, 2, 3}) + Hashes({4}));
  AppendListWrite(Sha256, Dbx, Hashes({2, 3, 5}), true);
  AppendListWrite(Sha256, Dbx, Hashes({1, 2, 3, 4, 5}), true);
  AppendListWrite(Sha256, Dbt, Hashes({6}) + KekList, false);
  Seeds.emplace_back("sha256-append", Sha256);

  Bytes Lying;
  AppendStored(
      Lying, Db,
      SignatureList(EFI_CERT_SHA256_GUID, {Signature(OWNER_ONE, Digest(1))}, {.ListSize = 0x2000}));
  AppendListWrite(Lying, Db, Hashes({1}), true);
  AppendListWrite(Lying, Db,
                  SignatureList(EFI_CERT_X509_GUID, {Signature(OWNER_TWO, Keys.Pk.Der)},
                                {.HeaderSize = 4, .SignatureSize = 17}),
                  false);
  Seeds.emplace_back("sizes-lie", Lying);

  const AuthVariable &PrivateVariable = AuthVariableOf(AuthTarget::Private);
  Bytes CertDb;
  AppendStored(CertDb, Private, Bytes{1, 2, 3, 4});
  AppendCertDb(CertDb, CertDbContent({{PrivateVariable.Name, PrivateVariable.Guid},
                                      {u"Gone", PrivateVariable.Guid},
                                      {u"AlsoGone", EFI_GLOBAL_VARIABLE, Bytes(32, 7)}}));
  Seeds.emplace_back("certdb", CertDb);

  Bytes Orphans;
  AppendCertDb(Orphans, CertDbContent({{u"Gone", PrivateVariable.Guid, Bytes(32, 1), 10},
                                       {PrivateVariable.Name, PrivateVariable.Guid}}));
  Seeds.emplace_back("certdb-sizes-lie", Orphans);
  return Seeds;
}
