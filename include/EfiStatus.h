// EFI_STATUS and every status value the partition returns or decodes.
//
// Errors have bit 31 set, warnings do not. The PI additions are the interrupt
// and "not available yet" values that MMI dispatch and the CPU I/O stub use.
#pragma once

#include "BaseTypes.h"

// Unsigned and 32 bits wide, so an error is a large positive number: a test for a value below zero
// would never be true. Use EFI_ERROR to tell errors apart.
typedef UINTN EFI_STATUS;

inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x80000000u;

// The code must fit below bit 31 to stay distinct from the error bit. EncodeError(26) gives
// 0x8000001A; the codes below are decimal, while a status shown in hex has to be converted first.
constexpr EFI_STATUS EncodeError(UINTN Code) {
  return EFI_ERROR_BIT | Code;
}
// False for EFI_SUCCESS and for warnings alike, so RETURN_IF_ERROR goes on after a warning and
// drops it. A caller that must tell a warning from full success has to compare with EFI_SUCCESS
// itself.
constexpr bool EFI_ERROR(EFI_STATUS Status) {
  return (Status & EFI_ERROR_BIT) != 0;
}

inline constexpr EFI_STATUS EFI_SUCCESS = 0;

inline constexpr EFI_STATUS EFI_LOAD_ERROR = EncodeError(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EncodeError(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EncodeError(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EncodeError(4);
// This error is code 5, but the warning of the like name is 4. Compare whole status values:
// without bit 31, EFI_BAD_BUFFER_SIZE and EFI_WARN_BUFFER_TOO_SMALL would be the same number.
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EncodeError(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EncodeError(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EncodeError(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EncodeError(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EncodeError(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EncodeError(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EncodeError(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EncodeError(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EncodeError(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EncodeError(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EncodeError(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EncodeError(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EncodeError(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EncodeError(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EncodeError(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EncodeError(20);
inline constexpr EFI_STATUS EFI_ABORTED = EncodeError(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EncodeError(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EncodeError(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EncodeError(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EncodeError(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EncodeError(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EncodeError(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EncodeError(28);
// The codes jump from 28 to 31 here, so a table indexed by code needs room for 29 and 30, which
// have no name in this list.
inline constexpr EFI_STATUS EFI_END_OF_FILE = EncodeError(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EncodeError(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EncodeError(33);
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EncodeError(34);
inline constexpr EFI_STATUS EFI_HTTP_ERROR = EncodeError(35);

// Warnings are plain small numbers without EncodeError, and they reuse the numbers of the errors:
// 2 is EFI_WARN_DELETE_FAILURE, 0x80000002 is EFI_INVALID_PARAMETER.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
inline constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
inline constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

// PI values.
inline constexpr EFI_STATUS EFI_INTERRUPT_PENDING = 0xA0000000u;
// Bits 31 and 29 are both set, so EFI_ERROR holds for it, and bit 29 keeps it apart from
// EFI_INVALID_PARAMETER, which has the same low bits.
inline constexpr EFI_STATUS EFI_NOT_AVAILABLE_YET = 0xA0000002u;
// Bit 29 without bit 31: EFI_ERROR is false for this value and the next, so the return macros
// below let them pass as they do any warning.
inline constexpr EFI_STATUS EFI_WARN_INTERRUPT_SOURCE_PENDING = 0x20000000u;
inline constexpr EFI_STATUS EFI_WARN_INTERRUPT_SOURCE_QUIESCED = 0x20000001u;

// Pins the encoding at compile time with values on both sides of the decimal and hex split: 9
// stays 9, while 15 becomes 0xF and 25 becomes 0x19.
static_assert(EFI_INVALID_PARAMETER == 0x80000002u && EFI_OUT_OF_RESOURCES == 0x80000009u);
static_assert(EFI_ACCESS_DENIED == 0x8000000Fu && EFI_INCOMPATIBLE_VERSION == 0x80000019u);

// Propagates an error status to the caller and goes on otherwise.
#define RETURN_IF_ERROR(Expression)                                                                \
  do {                                                                                             \
    if (EFI_STATUS ReturnIfErrorStatus_ = (Expression); EFI_ERROR(ReturnIfErrorStatus_))           \
      return ReturnIfErrorStatus_;                                                                 \
  } while (0)

// Returns Status instead when the call fails: for callers whose own interface
// promises one status for every failure of a step.
#define RETURN_STATUS_IF_ERROR(Expression, Status)                                                 \
  do {                                                                                             \
    if (EFI_ERROR(Expression))                                                                     \
      return (Status);                                                                             \
  } while (0)
