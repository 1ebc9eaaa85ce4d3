// Seeds of the authenticated writes, signed by the tests' keys with efitools
// and openssl: a user's enrolment of PK, KEK, db and dbx with appends and a
// return to setup mode, the unsigned writes setup mode and custom mode take,
// the private variables signed, appended to, deleted and written by another
// signer, and writes signed by a key nobody enrolled.
#include "SecureBootVariables.h"
#include "VariableAttributes.h"
#include "fuzz/auth_write/AuthWriteSteps.h"
#include "fuzz/support/Seeds.h"
#include "tests/support/SecureBootKeys.h"

namespace {

class Writes {
public:
  explicit Writes(bool UserPresent) : Input{UserPresent ? AuthUserPresent : uint8_t{0}} {}

  EFI_TIME Next() { return MakeTime(2026, 2, 1, 10, 0, Seconds++); }

  // A key variable's write signed by Signer as sign-efi-sig-list makes it.
  Writes &Signed(AuthTarget Target, const Bytes &Payload, const SigningKey &Signer,
                 bool Append = false) {
    const std::u16string &Name = AuthVariableOf(Target).Name;
    const Bytes Data =
        EfitoolsSignedWrite(std::string(Name.begin(), Name.end()), Payload, Signer, Next(), Append);
    AppendAuthWrite(Input, Target, Data, Append);
    return *this;
  }
  // Any variable's write signed by Signer over what the service rebuilds.
  Writes &Rebuilt(AuthTarget Target, const Bytes &Payload, const SigningKey &Signer,
                  bool Append = false) {
    const AuthVariable &Variable = AuthVariableOf(Target);
    const UINT32 Attributes = Variable.Attributes | (Append ? EFI_VARIABLE_APPEND_WRITE : 0);
    AppendAuthWrite(Input, Target,
                    SignedWrite(Variable.Name, Variable.Guid, Attributes, Next(), Payload, Signer),
                    Append);
    return *this;
  }
  // A descriptor without a signature, as setup and custom mode take one.
  Writes &Unsigned(AuthTarget Target, const Bytes &Payload, bool Append = false) {
    AppendAuthWrite(Input, Target, AuthenticatedData(Next(), {}, Payload), Append);
    return *this;
  }
  Writes &Plain(AuthTarget Target, const Bytes &Data) {
    AppendAuthWrite(Input, Target, Data);
    return *this;
  }

  Bytes Input;

private:
  uint8_t Seconds = 0;
};

} // namespace

SeedSet AuthWriteSeeds() {
  const SecureBootKeys &Keys = SharedSecureBootKeys();
  const Bytes PkList = EfitoolsSignatureList(Keys.Pk);
  const Bytes KekList = EfitoolsSignatureList(Keys.Kek);
  SeedSet Seeds;
  Seeds.emplace_back(
      "enrolment",
      Writes(false)
          .Signed(AuthTarget::Pk, PkList, Keys.Pk)
          .Signed(AuthTarget::Kek, KekList, Keys.Pk)
          .Signed(AuthTarget::Kek, EfitoolsSignatureList(Keys.KekTwoA), Keys.Pk, true)
          .Signed(AuthTarget::Db, EfitoolsSignatureList(Keys.Private), Keys.Kek)
          .Signed(AuthTarget::Db, EfitoolsSignatureList(Keys.KekTwoB), Keys.KekTwoA, true)
          .Signed(AuthTarget::Dbx, EfitoolsSignatureList(Keys.Unknown), Keys.Kek)
          .Signed(AuthTarget::Dbt, EfitoolsSignatureList(Keys.OtherPk), Keys.Kek)
          .Signed(AuthTarget::Pk, {}, Keys.Pk)
          .Input);
  Seeds.emplace_back("setup-unsigned", Writes(false)
                                           .Unsigned(AuthTarget::Kek, KekList)
                                           .Unsigned(AuthTarget::Db, PkList)
                                           .Unsigned(AuthTarget::Db, KekList, true)
                                           .Unsigned(AuthTarget::Dbx, {}, true)
                                           .Unsigned(AuthTarget::Pk, PkList)
                                           .Input);
  Seeds.emplace_back("custom-mode",
                     Writes(true)
                         .Signed(AuthTarget::Pk, PkList, Keys.Pk)
                         .Plain(AuthTarget::CustomMode, {CUSTOM_MODE_CUSTOM})
                         .Unsigned(AuthTarget::Kek, KekList)
                         .Unsigned(AuthTarget::Db, PkList, true)
                         .Unsigned(AuthTarget::Dbx, KekList)
                         .Unsigned(AuthTarget::Pk, EfitoolsSignatureList(Keys.OtherPk))
                         .Unsigned(AuthTarget::Pk, {})
                         .Input);
  const Bytes Value = {1, 2, 3, 4, 5, 6, 7, 8};
  Seeds.emplace_back("private", Writes(false)
                                    .Rebuilt(AuthTarget::Private, Value, Keys.Private)
                                    .Rebuilt(AuthTarget::Private, Value, Keys.Private, true)
                                    .Rebuilt(AuthTarget::Private, Value, Keys.PrivateTwin)
                                    .Rebuilt(AuthTarget::PrivateVolatile, Value, Keys.Private)
                                    .Rebuilt(AuthTarget::PrivateVolatile, {}, Keys.Private)
                                    .Rebuilt(AuthTarget::Private, {}, Keys.Private)
                                    .Input);
  Seeds.emplace_back("unknown-signers", Writes(false)
                                            .Signed(AuthTarget::Pk, PkList, Keys.Pk)
                                            .Signed(AuthTarget::Kek, KekList, Keys.Unknown)
                                            .Signed(AuthTarget::Db, KekList, Keys.PkChild)
                                            .Signed(AuthTarget::Pk, {}, Keys.OtherPk)
                                            .Input);
  return Seeds;
}
