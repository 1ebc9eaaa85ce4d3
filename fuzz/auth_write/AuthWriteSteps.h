// A fuzz input read as a boot's writes to the variables the authentication
// layer guards: PK, KEK, db, dbx, dbt, a private authenticated variable
// (non-volatile and volatile) and CustomMode, each through the variable
// service's SetVariable, so that a write reaches the layer's entry past the
// core's own checks, as a normal-world write does. The mode follows from the
// writes themselves: a first boot is in setup mode, an enrolled PK takes it to
// user mode, CustomMode set by a present user to custom mode.
//
// The input's first byte says whether a user is present (bit 0); then each
// step (FuzzInput's framing) is one write: the kind's low nibble names the
// variable (modulo their count), AuthAppend makes it an append, and with
// AuthOwnAttributes the body's first 4 bytes are the attributes instead of
// the variable's own. The body is the write's data, descriptor included.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "EfiGuid.h"
#include "MmVariableProtocol.h"
#include "fuzz/support/FuzzInput.h"

enum class AuthTarget : uint8_t {
  Pk,
  Kek,
  Db,
  Dbx,
  Dbt,
  Private,
  PrivateVolatile,
  CustomMode,
  Count
};
inline constexpr uint8_t AuthAppend = 0x10;
inline constexpr uint8_t AuthOwnAttributes = 0x20;
inline constexpr uint8_t AuthUserPresent = 0x01;

// Every write at most.
inline constexpr size_t MaxAuthWrites = 32;

struct AuthVariable {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes; // what a write of it carries, without the append bit
};
const AuthVariable &AuthVariableOf(AuthTarget Target);

// The vendor GUID of the private variables.
inline constexpr EFI_GUID FuzzPrivateGuid = {
    0x3C5D8E21, 0x7A90, 0x4B6F, {0x81, 0x2E, 0x44, 0xD0, 0x9B, 0x17, 0xC6, 0x3A}};

// Sends every write of Input to Service.
void ReplayAuthWrites(const EFI_MM_VARIABLE_PROTOCOL &Service, FuzzInput &Input);

// The other side, for the seeds: the write of Data to Target.
void AppendAuthWrite(std::vector<uint8_t> &Input, AuthTarget Target, std::span<const uint8_t> Data,
                     bool Append = false);
