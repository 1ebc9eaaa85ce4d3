#include "client/SecureBootState.h"

#include <sstream>

#include "GuidText.h"
#include "HexText.h"
#include "SecureBootVariables.h"
#include "SignatureList.h"
#include "StatusText.h"
#include "VariableVendorGuids.h"
#include "client/SecureBootSigning.h"

namespace MmClient {

namespace {

std::string NameOf(std::u16string_view Name) {
  return std::string(Name.begin(), Name.end());
}

// Reads the variable, noting a read that failed for another reason than its absence.
VariableClient::Variable Read(VariableClient &Client, std::u16string_view Name,
                              const EFI_GUID &Guid, SecureBootState &State) {
  VariableClient::Variable Value = Client.ReadVariable(Name, Guid);
  if (Value.Status != EFI_SUCCESS && Value.Status != EFI_NOT_FOUND) {
    State.Failed.emplace_back(NameOf(Name), Value.Status);
  }
  return Value;
}

std::optional<uint8_t> FirstByte(VariableClient &Client, std::u16string_view Name,
                                 const EFI_GUID &Guid, SecureBootState &State) {
  const VariableClient::Variable Value = Read(Client, Name, Guid, State);
  if (Value.Status != EFI_SUCCESS || Value.Data.empty()) {
    return std::nullopt;
  }
  return Value.Data[0];
}

// "(not set)", or the status of the read that failed.
std::string Unset(const SecureBootState &State, const std::string &Name) {
  for (const auto &[Failed, Status] : State.Failed) {
    if (Failed == Name) {
      return HostText::StatusName(Status);
    }
  }
  return "(not set)";
}

std::string Flag(const SecureBootState &State, const std::string &Name,
                 const std::optional<uint8_t> &Value, const char *Zero, const char *One) {
  if (!Value) {
    return Unset(State, Name);
  }
  const std::string Number = std::to_string(unsigned{*Value});
  if (*Value == 0) {
    return Number + " (" + Zero + ")";
  }
  if (*Value == 1) {
    return Number + " (" + One + ")";
  }
  return Number;
}

} // namespace

std::string DescribeSignature(const EFI_GUID &Type, const std::vector<uint8_t> &Data) {
  if (HostText::SameGuid(Type, EFI_CERT_X509_GUID)) {
    const std::string Subject = CertificateSubject(Data);
    return Subject.empty() ? "X.509 (not a certificate)" : "X.509 " + Subject;
  }
  const std::pair<const EFI_GUID *, const char *> Digests[] = {
      {&EFI_CERT_SHA256_GUID, "SHA-256"},
      {&EFI_CERT_SHA1_GUID, "SHA-1"},
      {&EFI_CERT_SHA224_GUID, "SHA-224"},
      {&EFI_CERT_SHA384_GUID, "SHA-384"},
      {&EFI_CERT_SHA512_GUID, "SHA-512"},
      {&EFI_CERT_RSA2048_GUID, "RSA-2048"},
      {&EFI_CERT_X509_SHA256_GUID, "X.509 SHA-256"},
      {&EFI_CERT_X509_SHA384_GUID, "X.509 SHA-384"},
      {&EFI_CERT_X509_SHA512_GUID, "X.509 SHA-512"},
  };
  for (const auto &[Guid, Name] : Digests) {
    if (HostText::SameGuid(Type, *Guid)) {
      return std::string(Name) + " " + HostText::HexBytes(Data);
    }
  }
  return "type " + HostText::FormatGuid(Type) + ", " + std::to_string(Data.size()) + " bytes";
}

SecureBootState ReadSecureBootState(VariableClient &Client) {
  SecureBootState State;
  State.SetupMode = FirstByte(Client, u"SetupMode", EFI_GLOBAL_VARIABLE, State);
  State.SecureBoot = FirstByte(Client, u"SecureBoot", EFI_GLOBAL_VARIABLE, State);
  State.SecureBootEnable = FirstByte(Client, u"SecureBootEnable", SECURE_BOOT_ENABLE_GUID, State);
  State.CustomMode = FirstByte(Client, u"CustomMode", CUSTOM_MODE_GUID, State);
  State.VendorKeys = FirstByte(Client, u"VendorKeys", EFI_GLOBAL_VARIABLE, State);
  for (const char16_t *Name : {u"PK", u"KEK", u"db", u"dbx"}) {
    SecureBootState::KeyVariable Key;
    Key.Name = NameOf(Name);
    EFI_GUID Guid;
    KeyVariableGuid(Name, &Guid);
    const VariableClient::Variable Value = Read(Client, Name, Guid, State);
    Key.Present = Value.Status == EFI_SUCCESS;
    const SignatureListing Listing = ReadSignatureLists(Value.Data);
    for (const SignatureEntry &Entry : Listing.Signatures) {
      Key.Signatures.push_back(DescribeSignature(Entry.Type, Entry.Data));
    }
    Key.Unread = Listing.Unread;
    State.Keys.push_back(std::move(Key));
  }
  return State;
}

std::string FormatSecureBootState(const SecureBootState &State) {
  std::ostringstream Out;
  Out << "SetupMode         "
      << Flag(State, "SetupMode", State.SetupMode, "user mode", "setup mode") << "\n"
      << "SecureBoot        " << Flag(State, "SecureBoot", State.SecureBoot, "off", "on") << "\n"
      << "SecureBootEnable  "
      << Flag(State, "SecureBootEnable", State.SecureBootEnable, "disabled", "enabled") << "\n"
      << "CustomMode        " << Flag(State, "CustomMode", State.CustomMode, "standard", "custom")
      << "\n"
      << "VendorKeys        " << Flag(State, "VendorKeys", State.VendorKeys, "changed", "unchanged")
      << "\n";
  for (const SecureBootState::KeyVariable &Key : State.Keys) {
    Out << Key.Name << std::string(Key.Name.size() < 18 ? 18 - Key.Name.size() : 1, ' ');
    if (!Key.Present) {
      Out << Unset(State, Key.Name) << "\n";
      continue;
    }
    Out << Key.Signatures.size() << (Key.Signatures.size() == 1 ? " signature" : " signatures")
        << "\n";
    for (const std::string &Signature : Key.Signatures) {
      Out << "  " << Signature << "\n";
    }
    if (Key.Unread != 0) {
      Out << "  (" << Key.Unread << " bytes that are no whole signature list)\n";
    }
  }
  return Out.str();
}

} // namespace MmClient
