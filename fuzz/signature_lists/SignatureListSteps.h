// A fuzz input read as the signature lists and certificate database a store
// holds and the writes that merge into them. Each step (FuzzInput's framing)
// is one of:
//   Stored  the content of KEK, db, dbx, dbt or the private variable in the
//           store (the body's first byte picks which, modulo 5), as read
//           back from the RPMB
//   CertDb  the content of certdb in the store
//   Write   an unsigned write of KEK, db, dbx or dbt (first byte: which,
//           modulo 4, SignatureListAppend for an append) whose payload is
//           the rest, behind a descriptor without a signature
// Kinds are taken modulo their count; a later Stored step of the same
// variable replaces the earlier one.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/auth_write/AuthWriteSteps.h"

enum class SignatureListStep : uint8_t { Stored, CertDb, Write, Count };
inline constexpr uint8_t SignatureListAppend = 0x10;

// The variables a Stored step names, in the order of its first byte.
inline constexpr AuthTarget StoredTargets[] = {AuthTarget::Kek, AuthTarget::Db, AuthTarget::Dbx,
                                               AuthTarget::Dbt, AuthTarget::Private};
// Those a Write step names.
inline constexpr AuthTarget WrittenTargets[] = {AuthTarget::Kek, AuthTarget::Db, AuthTarget::Dbx,
                                                AuthTarget::Dbt};

// The largest content a Stored or CertDb step keeps, so that all of them fit
// in the store together.
inline constexpr size_t MaxStoredContent = 0xA00;

// Builders for the seeds.
void AppendStored(std::vector<uint8_t> &Input, size_t Which, std::span<const uint8_t> Content);
void AppendCertDb(std::vector<uint8_t> &Input, std::span<const uint8_t> Content);
void AppendListWrite(std::vector<uint8_t> &Input, size_t Which, std::span<const uint8_t> Payload,
                     bool Append);
