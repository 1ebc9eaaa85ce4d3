// What varctl's commands print: the lines of `list`, the variable dump of
// `list --long` and `get --long` (a firmware shell's layout: one line of
// attributes, name and size, then the data in hex with offsets and its
// printable characters), and the JSON documents of --json, one a command.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "EfiGuid.h"
#include "EfiStatus.h"
#include "client/SecureBootState.h"
#include "client/StoreHealthReport.h"

namespace Varctl {

// One variable as `list` shows it: "global NV,BS,RT 3 Lang".
std::string ListLine(std::u16string_view Name, const EFI_GUID &Guid, uint32_t Attributes,
                     size_t DataSize);

// One variable in the dump's layout:
//   Variable NV,BS,RT 'global:Lang' DataSize = 0x3
//     00000000: 65 6E 67                                         *eng*
std::string DumpEntry(std::u16string_view Name, const EFI_GUID &Guid, uint32_t Attributes,
                      std::span<const uint8_t> Data);

// Data as lines of 16 bytes: the offset, the bytes in hex (a dash after the
// eighth), then the printable ASCII bytes between stars, '.' for the others.
std::string HexDump(std::span<const uint8_t> Data);

using Json = nlohmann::ordered_json;

// The fields that name a variable: "name" (as varctl prints names, the form
// a NAME on the command line takes), "guid" and "guid_name" (its alias, or
// null).
void PutVariable(Json &Document, std::u16string_view Name, const EFI_GUID &Guid);

// "attributes" (the names) and "attributes_value" (the number).
void PutAttributes(Json &Document, uint32_t Attributes);

// The end of every command's document: "status" (the UEFI status's name,
// when the partition gave one), "ok", "exit" (what varctl exits with for
// it) and, for a failure that is no UEFI status, "error".
void PutOutcome(Json &Document, const EFI_STATUS *Status, int Exit, std::string_view Error = {});

// "setup_mode" ... "vendor_keys" (each the first byte, or null when not
// set) and "keys": PK, KEK, db and dbx with their signatures.
void PutSecureBootState(Json &Document, const MmClient::SecureBootState &State);

// "damaged" (bytes dropped or headers rewritten at this boot),
// "damaged_stretches", "bytes_dropped", "first_damage", "records_salvaged",
// "headers_rewritten", "keys_named" (the key names read in the dropped
// bytes), "held_closed" (no PK, and keys lost to damage) and "keys_lost".
void PutStoreHealth(Json &Document, const MmClient::StoreHealthReport &Report);

// Writes Bytes to the file at Path whole or not at all: into a new file
// beside it, synced, then renamed over Path. Throws Host::Error, saying why,
// when it cannot (Path then as it was).
void WriteWholeFile(const std::string &Path, std::span<const uint8_t> Bytes);

} // namespace Varctl
