// The secure-boot state as a person enrolling keys wants to see it: the mode
// variables and, for PK, KEK, db and dbx, what each signature is (the subject
// of a certificate, the digest of a hash). Read through the variable calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/VariableClient.h"

namespace MmClient {

struct SecureBootState {
  // The first byte of each, when it exists and could be read.
  std::optional<uint8_t> SetupMode;
  std::optional<uint8_t> SecureBoot;
  std::optional<uint8_t> SecureBootEnable;
  std::optional<uint8_t> CustomMode;
  std::optional<uint8_t> VendorKeys;
  struct KeyVariable {
    std::string Name;
    bool Present = false;
    std::vector<std::string> Signatures; // "X.509 CN=...", "SHA-256 <hex>", ...
    size_t Unread = 0;                   // bytes after the last whole list
  };
  std::vector<KeyVariable> Keys; // PK, KEK, db, dbx
  // Every read that answered neither EFI_SUCCESS nor EFI_NOT_FOUND, in the
  // order read: the variable's name and the status. Such a variable may well
  // exist; it is never shown as not set.
  std::vector<std::pair<std::string, EFI_STATUS>> Failed;
};

SecureBootState ReadSecureBootState(VariableClient &Client);

// One signature of a list as a line: its type and what it holds.
std::string DescribeSignature(const EFI_GUID &Type, const std::vector<uint8_t> &Data);

// The state as lines of text, one variable a line, each key variable's
// signatures under it; a variable whose read failed shows that status.
std::string FormatSecureBootState(const SecureBootState &State);

} // namespace MmClient
