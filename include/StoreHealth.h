// What start-up found wrong with the NV store at this boot, and what it did:
// the variable service keeps it in "StoreHealth" under its own vendor GUID
// (VAR_ERROR_FLAG_GUID), a volatile variable (attributes BS|RT) that the
// normal world reads and can neither write nor delete, present only when
// something was found. The normal world's tools read the bytes below; the
// service alone writes them.
//
// The service also keeps "KeysLost" (NV|BS, one byte of STORE_KEY_* bits)
// under the same GUID while secure boot is held closed: dropped bytes still
// named a key variable and no PK survived, so the platform stays out of setup
// mode until a physically present user in custom mode enrols PK again.
#pragma once

#include "BaseTypes.h"
#include "EfiGuid.h"

inline constexpr CHAR16 STORE_HEALTH_NAME[] = u"StoreHealth";
inline constexpr CHAR16 KEYS_LOST_NAME[] = u"KeysLost";

inline constexpr UINT32 STORE_HEALTH_REVISION = 1;

// Installed with no interface by the RPMB FVB driver when it has written the
// NV region's headers again in front of the records they had lost: the
// variable service learns it there, each image keeping to its own state.
inline constexpr EFI_GUID NV_HEADERS_REWRITTEN_GUID = {
    0x6F2A41C3, 0x9B5E, 0x4D07, {0xA8, 0x1C, 0x35, 0xE2, 0x7B, 0x90, 0x4F, 0x6D}};

// What was found (STORE_HEALTH Found).
enum STORE_HEALTH_FINDING : UINT32 {
  // Damaged bytes between or after the records, dropped by this boot.
  STORE_HEALTH_BYTES_DROPPED = 0x1,
  // The firmware volume or store header was damaged and written again in
  // front of the records, which were all kept.
  STORE_HEALTH_HEADER_REWRITTEN = 0x2,
  // Secure boot is held closed: no PK, and this boot or an earlier one
  // dropped bytes that named a key variable.
  STORE_HEALTH_KEYS_LOST = 0x4,
};

// The key variables whose names dropped bytes held (KeysLost, and STORE_HEALTH
// KeysNamed).
enum STORE_KEY : UINT32 {
  STORE_KEY_PK = 0x1,
  STORE_KEY_KEK = 0x2,
  STORE_KEY_DB = 0x4,
  STORE_KEY_DBX = 0x8,
};

struct STORE_HEALTH {
  UINT32 Revision;         // STORE_HEALTH_REVISION
  UINT32 Found;            // STORE_HEALTH_FINDING bits; 0: nothing was wrong
  UINT32 DamagedStretches; // the stretches of damaged bytes this boot dropped
  UINT32 BytesDropped;     // their bytes together
  UINT32 FirstDamage;      // offset of the first in the NV store; 0 when none
  UINT32 RecordsSalvaged;  // live records kept after the first stretch
  UINT32 KeysNamed;        // STORE_KEY bits: key names read in this boot's dropped bytes
  UINT32 KeysLost;         // STORE_KEY bits held by KeysLost; 0 unless STORE_HEALTH_KEYS_LOST
};
static_assert(sizeof(STORE_HEALTH) == 32);
static_assert(offsetof(STORE_HEALTH, Found) == 4);
static_assert(offsetof(STORE_HEALTH, DamagedStretches) == 8);
static_assert(offsetof(STORE_HEALTH, BytesDropped) == 12);
static_assert(offsetof(STORE_HEALTH, FirstDamage) == 16);
static_assert(offsetof(STORE_HEALTH, RecordsSalvaged) == 20);
static_assert(offsetof(STORE_HEALTH, KeysNamed) == 24);
static_assert(offsetof(STORE_HEALTH, KeysLost) == 28);
