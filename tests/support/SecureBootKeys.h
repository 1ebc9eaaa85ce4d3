// Keys and certificates for the secure-boot tests, made once per program by
// the openssl command in a scratch directory that lasts as long as the
// program, and the authenticated writes made from them: by efitools
// (cert-to-efi-sig-list, sign-efi-sig-list), and by openssl over bytes a test
// chose, for the writes efitools cannot make (volatile variables, a wrong
// digest, signed bytes that are not what the service rebuilds).
//
// Five RSA 2048 keys carry all the certificates; which certificates share a
// key is said below where a test may depend on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "EfiGuid.h"
#include "EfiTime.h"

using Bytes = std::vector<uint8_t>;

struct SigningKey {
  std::string Name;                  // "<Name>.pem" and "<Name>.key" in the directory
  std::filesystem::path Certificate; // PEM
  std::filesystem::path PrivateKey;  // PEM
  Bytes Der;                         // the certificate
};

struct SecureBootKeys {
  std::filesystem::path Directory;
  SigningKey Pk;          // "Test PK", self-signed
  SigningKey PkChild;     // "PK Child", issued by Pk, on Kek's key
  SigningKey Kek;         // "Test KEK", self-signed
  SigningKey KekTwoA;     // "KEK Two A", self-signed; as long as KekTwoB, so that one
  SigningKey KekTwoB;     //   signature list holds both ("KEK Two B")
  SigningKey OtherPk;     // "Other PK", self-signed, a key no other enrolled certificate has
  SigningKey Unknown;     // "Unknown Signer", self-signed, on OtherPk's key
  SigningKey Private;     // "Private Signer", self-signed, on KekTwoA's key
  SigningKey PrivateTwin; // "Private Signer" too, self-signed, on KekTwoB's key
};

// Made on first use; throws std::runtime_error with the tool's output when
// a tool fails.
const SecureBootKeys &SharedSecureBootKeys();

EFI_TIME MakeTime(uint16_t Year, uint8_t Month, uint8_t Day, uint8_t Hour, uint8_t Minute,
                  uint8_t Second);
// "YYYY-MM-DD HH:MM:SS", as sign-efi-sig-list -t and varctl sign --time take a time.
std::string TimeArgument(const EFI_TIME &Time);

// The bytes a time-based authenticated write signs: the name without its
// terminator, the GUID, the attributes, the time stamp, the payload.
Bytes SignedBytes(const std::u16string &Name, const EFI_GUID &Guid, uint32_t Attributes,
                  const EFI_TIME &Time, const Bytes &Payload);

// A bare PKCS#7 SignedData over Content by Signer, as `openssl cms -sign
// -binary -noattr` makes it with Digest ("sha256", "sha1"...), without its
// ContentInfo unless asked.
Bytes Pkcs7Sign(const Bytes &Content, const SigningKey &Signer,
                const std::string &Digest = "sha256", bool ContentInfo = false);

// The descriptor of a time-based authenticated write around SignedData,
// followed by Payload.
Bytes AuthenticatedData(const EFI_TIME &Time, const Bytes &SignedData, const Bytes &Payload);

// A whole write signed by Signer over what the service rebuilds.
Bytes SignedWrite(const std::u16string &Name, const EFI_GUID &Guid, uint32_t Attributes,
                  const EFI_TIME &Time, const Bytes &Payload, const SigningKey &Signer);

// cert-to-efi-sig-list: one X.509 list of Key's certificate under Owner.
Bytes EfitoolsSignatureList(const SigningKey &Key,
                            const std::string &Owner = "0f2bbb7c-4bd1-4c31-9c5e-19d0b5e8d2a7");

// sign-efi-sig-list: the write of Payload to Variable signed by Signer with
// the time stamp Time, as an append when asked. Guid names the vendor GUID
// of a variable that is not one of the key variables.
Bytes EfitoolsSignedWrite(const std::string &Variable, const Bytes &Payload,
                          const SigningKey &Signer, const EFI_TIME &Time, bool Append = false,
                          const std::optional<std::string> &Guid = std::nullopt);

// A GUID in its text form, as the tools take it.
std::string GuidText(const EFI_GUID &Guid);
