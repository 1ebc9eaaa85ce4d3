// The variables of a variable store as the store tools move them: read out of
// a store's records by the partition's own reader, and written back as the
// records of a store that a boot takes as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "EfiGuid.h"
#include "EfiTime.h"
#include "base/ByteView.h"

namespace StoreTools {

using Bytes = std::vector<uint8_t>;

// One variable as a store keeps it.
struct StoredVariable {
  std::u16string Name;
  EFI_GUID Guid = {};
  uint32_t Attributes = 0;
  Bytes Data;
  uint64_t MonotonicCount = 0;
  EFI_TIME TimeStamp = {};
  uint32_t KeyIndex = 0;
  // The certdb node's record of a private authenticated variable (the
  // signer digest), when it has one.
  std::optional<Bytes> Signer;
};

// The most a record may take in this partition's store, header, name and
// data counted (before the rounding to 4): an authenticated one (AT or AW)
// more than others.
inline constexpr size_t MAX_RECORD_SIZE = 0x2000;
inline constexpr size_t MAX_AUTH_RECORD_SIZE = 0x2800;
size_t RecordSize(const StoredVariable &Variable);
size_t RecordLimit(const StoredVariable &Variable);

// The record of Variable in the authenticated form, in state 0x3F, padded
// with 0xFF to 4 bytes.
Bytes RecordImage(const StoredVariable &Variable);

// The variables of the store at the start of Store (its header first), in
// store order, as a search finds them: the 0x3F records, and a 0x3E record
// whose replacement never completed. Signers are not filled in.
std::vector<StoredVariable> LiveVariables(const ByteView &Store);

// The variables the partition writes and keeps to itself: certdb, whose
// nodes the tools carry as each private variable's Signer.
bool IsCertDb(const StoredVariable &Variable);

// TRUE for the variables whose writes the key hierarchy guards (PK, KEK, db,
// dbx, dbt, dbr): authenticated, but with no certdb node.
bool IsKeyVariable(const StoredVariable &Variable);

// A private authenticated variable: time-based authenticated, not a key
// variable and not certdb itself. Its first signer is in certdb.
bool IsPrivateAuthenticated(const StoredVariable &Variable);

// Fills in the Signer of each private variable from the nodes of the certdb
// variable among Variables, and removes certdb. Throws Host::Error for a
// certdb whose nodes do not parse. Returns the names of the nodes no
// variable had (they are dropped).
std::vector<std::string> TakeSignersFromCertDb(std::vector<StoredVariable> &Variables);

// The certdb content of Variables' signers (the size word, then one node
// each, in order), for a store that holds them.
Bytes CertDbOf(const std::vector<StoredVariable> &Variables);

} // namespace StoreTools
