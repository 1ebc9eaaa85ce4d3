// The memory overwrite request lock, which SetVariable consults before any
// other check. An operating system asks for memory to be cleared after an
// unclean reset through the request variable, and freezes that request for
// the rest of the boot through the lock variable, optionally with an 8-byte
// key of its choosing. The lock state is never stored: each start of the
// partition begins unlocked with no key. The key never leaves this state, is
// compared in constant time, and is cleared as soon as it has been used or
// guessed wrongly.
#pragma once

#include "EfiGuid.h"
#include "EfiStatus.h"

namespace Ostrel {

inline constexpr CHAR16 MOR_VARIABLE_NAME[] = u"MemoryOverwriteRequestControl";
inline constexpr CHAR16 MOR_LOCK_VARIABLE_NAME[] = u"MemoryOverwriteRequestControlLock";

// The stored values of the lock variable.
inline constexpr UINT8 MOR_LOCK_DATA_UNLOCKED = 0;
inline constexpr UINT8 MOR_LOCK_DATA_LOCKED_WITHOUT_KEY = 1;
inline constexpr UINT8 MOR_LOCK_DATA_LOCKED_WITH_KEY = 2;

inline constexpr UINTN MOR_LOCK_KEY_SIZE = 8;

struct MOR_LOCK_STATE {
  BOOLEAN Locked;
  BOOLEAN KeyEmpty; // TRUE while no key is held
  UINT8 Key[MOR_LOCK_KEY_SIZE];
  BOOLEAN MorPassThru;  // the service deletes the request variable itself
  BOOLEAN LockPassThru; // the service writes or deletes the lock variable itself
  BOOLEAN InitRequired; // the write service is up: the end of DXE removes old variables
};
// Every start of the partition: unlocked, no key.
inline constexpr MOR_LOCK_STATE MOR_LOCK_AT_START = {FALSE, TRUE, {}, FALSE, FALSE, FALSE};
extern MOR_LOCK_STATE gMorLock;

// Decides a write of PayloadSize bytes at Payload to the memory overwrite
// request variable or its lock variable; any other variable goes on.
//   An error: SetVariable returns it.
//     EFI_INVALID_PARAMETER: attributes other than 0x7, a size other than 1
//       (request variable) or 1 or 8 (lock variable), a lock value above 1.
//     EFI_WRITE_PROTECTED: a lock request without data.
//     EFI_ACCESS_DENIED: a request write or deletion while locked (but the
//       service's own deletion), an unlock without a key, or a wrong key
//       (which makes the lock permanent for this boot).
//     The status of the lock variable's write.
//   EFI_SUCCESS with *Handled TRUE: the request was served here, SetVariable
//     returns EFI_SUCCESS without writing anything more.
//   EFI_SUCCESS with *Handled FALSE: SetVariable goes on.
[[nodiscard]] EFI_STATUS MorCheck(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                  UINT32 Attributes, UINTN PayloadSize, const VOID *Payload,
                                  BOOLEAN *Handled);

// Called once the write service is ready: from then on the end of DXE
// removes the variables an earlier boot left.
void MarkMorInitRequired();

// The end-of-DXE step: removes the request and lock variables an earlier
// boot left behind.
void MorEndOfDxe();

} // namespace Ostrel
