// What a person enrolling secure-boot keys needs on the normal-world side,
// without any other tool: signature lists made from certificates, and
// time-based authenticated writes signed with a certificate and its key, in
// the form sign-efi-sig-list writes them (the descriptor with a bare PKCS#7
// SignedData over SHA-256, then the payload). Signature lists read back from
// a variable are walked and their certificates named.
//
// Everything here runs over the normal world's own OpenSSL. Errors throw
// Host::Error with a message for the person at the terminal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "EfiGuid.h"
#include "EfiTime.h"
#include "HostError.h"

namespace MmClient {

// A certificate and the private key that goes with it, read from PEM files.
class Signer {
public:
  static Signer FromFiles(const std::filesystem::path &Certificate,
                          const std::filesystem::path &PrivateKey);
  Signer(Signer &&) noexcept;
  Signer &operator=(Signer &&) noexcept;
  ~Signer();

  // A bare SignedData (no ContentInfo) over Content: detached, SHA-256, no
  // signed attributes, the signer's certificate carried.
  std::vector<uint8_t> Sign(std::span<const uint8_t> Content) const;
  std::vector<uint8_t> CertificateDer() const;

private:
  struct State;
  explicit Signer(std::unique_ptr<State> Loaded);
  std::unique_ptr<State> Held;
};

struct AuthenticatedWrite {
  std::u16string Name;
  EFI_GUID Guid = {};
  uint32_t Attributes = 0; // as SetVariable gets them, the append bit included
  EFI_TIME Time = {};
  std::vector<uint8_t> Payload;
};

// The bytes the signature covers: the name without its terminator, the GUID,
// the attributes, the time stamp and the payload.
std::vector<uint8_t> SignedBytes(const AuthenticatedWrite &Write);

// The whole data of the write: its descriptor, signed by Signer, then the payload.
std::vector<uint8_t> SignWrite(const AuthenticatedWrite &Write, const Signer &By);

// Now, in UTC, to the second.
EFI_TIME CurrentTime();
// "YYYY-MM-DD HH:MM:SS" (or "YYYY-MM-DDTHH:MM:SS"), taken as UTC.
EFI_TIME ParseTime(std::string_view Text);
std::string TimeText(const EFI_TIME &Time);

// One X.509 signature list holding Certificate (DER) under Owner.
std::vector<uint8_t> CertificateList(std::span<const uint8_t> Certificate, const EFI_GUID &Owner);
// A certificate file, PEM or DER, as DER.
std::vector<uint8_t> ReadCertificate(const std::filesystem::path &Path);

// One signature of a list read back.
struct SignatureEntry {
  EFI_GUID Type;
  EFI_GUID Owner;
  std::vector<uint8_t> Data;
};
struct SignatureListing {
  std::vector<SignatureEntry> Signatures;
  size_t Unread = 0; // bytes after the last whole list
};
SignatureListing ReadSignatureLists(std::span<const uint8_t> Lists);

// "CN=Test PK, O=..." for a DER certificate; empty when it does not parse.
std::string CertificateSubject(std::span<const uint8_t> Certificate);

// The vendor GUID of a secure-boot key variable by its name (PK and KEK
// under the global variable GUID, db, dbx and dbt under the image security
// database); false for any other name.
bool KeyVariableGuid(std::u16string_view Name, EFI_GUID *Guid);

} // namespace MmClient
