// The partition's 48 KiB store file as the store tools read and write it
// offline: the NV region (volume and store headers, then the records), the
// journal's working area and the spare area, each 16 KiB.
#pragma once

#include <string>
#include <vector>

#include "varctl/store/StoreVariables.h"

namespace StoreTools {

// The store file at Path. Throws Host::Error when it cannot be read or is
// not the store's size.
Bytes ReadStoreFile(const std::string &Path);

// The NV region's variable store (its header first) inside a store file.
ByteView NvStoreOf(const Bytes &StoreFile);

// The room for records in this partition's NV store: the region less the
// volume and store headers.
inline constexpr size_t NV_RECORD_ROOM = 0x4000 - 100;

// What a variable store with RecordRoom bytes for records cannot hold of
// Variables: each hardware error record (this partition keeps no room for
// them), each record above this partition's limit for it, then, in
// order, each that no longer fits once those before it are placed; the
// certdb the signers need is placed first. Lines that say why, one a
// variable.
std::vector<std::string> WhatDoesNotFit(const std::vector<StoredVariable> &Variables,
                                        size_t RecordRoom = NV_RECORD_ROOM);

// The variables without those WhatDoesNotFit names.
std::vector<StoredVariable> ThoseThatFit(const std::vector<StoredVariable> &Variables,
                                         size_t RecordRoom = NV_RECORD_ROOM);

// The records of a store holding Variables: certdb (one node a signer),
// then each variable as a 0x3F record. Throws Host::Error naming what does
// not fit in RecordRoom bytes.
Bytes RecordsOf(const std::vector<StoredVariable> &Variables, size_t RecordRoom);

// A store file that boots with Variables as they are: the NV volume and an
// authenticated store holding certdb (one node a signer), then each variable
// as a 0x3F record, the rest erased; an empty journal; an erased spare area.
// Throws Host::Error naming what does not fit.
Bytes BuildStoreFile(const std::vector<StoredVariable> &Variables);

} // namespace StoreTools
