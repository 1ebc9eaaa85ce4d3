// What the variable service found wrong with the store at this boot, read
// from its "StoreHealth" variable and put in words: the one warning line
// every command of a damaged boot prints, and the details `varctl store
// health` and `platform boot` show.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "EfiStatus.h"
#include "StoreHealth.h"
#include "client/VariableClient.h"

namespace MmClient {

struct StoreHealthReport {
  // EFI_SUCCESS: Health holds what was found; EFI_NOT_FOUND: nothing was
  // wrong; any other status: the read failed, and nothing is known.
  EFI_STATUS Status = EFI_NOT_FOUND;
  STORE_HEALTH Health = {};
};

// Reads "StoreHealth". A variable of another size or revision is a failed
// read (EFI_INCOMPATIBLE_VERSION).
StoreHealthReport ReadStoreHealth(VariableClient &Client);

// The key variables STORE_KEY bits name, in the order PK, KEK, db, dbx.
std::vector<std::string> StoreKeyNames(uint32_t Bits);

// The one line that says what was wrong, without a prefix or newline; empty
// when nothing was, or when the health could not be read.
std::string StoreHealthWarning(const StoreHealthReport &Report);

// The details, one finding a line.
std::string FormatStoreHealth(const StoreHealthReport &Report);

} // namespace MmClient
