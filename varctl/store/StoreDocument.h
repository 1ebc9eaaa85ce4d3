// The JSON document of a store's variables, which `store create --from`
// reads and `store export --json` writes:
//
//   {"variables": [
//     {"name": "Lang", "guid": "global", "attributes": "NV,BS,RT", "text": "eng"},
//     {"name": "PK", "attributes": "NV,BS,RT,AT", "time": "2025-03-01 09:00:00",
//      "file": "PK.esl"},
//     {"name": "Private", "guid": "6C1B7C4E-...", "attributes": "NV,BS,RT,AT",
//      "time": "2025-03-01 09:00:00", "hex": "01", "signer_digest": "<64 hex digits>"}]}
//
// Names, GUIDs and attributes in the forms varctl reads them; the data as one
// of "hex", "text" (its bytes), "utf16" (with a terminator) or "file" (its
// bytes); time stamps, "monotonic_count" and "key_index" for authenticated
// variables; "signer_digest", the certdb node's record, for a private
// authenticated one. certdb itself is never listed: it is made from those.
#pragma once

#include <vector>

#include "varctl/VarctlOutput.h"
#include "varctl/store/StoreVariables.h"

namespace StoreTools {

// The variables a document lists, in its order. Throws Host::Error naming the
// entry and field that do not do (an unknown field, two data fields, a
// variable listed twice, certdb, an append attribute, ...).
std::vector<StoredVariable> VariablesOfDocument(const Varctl::Json &Document);

// The document of Variables, with the data in hex.
Varctl::Json DocumentOfVariables(const std::vector<StoredVariable> &Variables);

} // namespace StoreTools
