// The variables of secure boot that the variable service keeps itself, by
// name and vendor GUID: the platform mode and what follows from it, the
// vendor keys state, custom mode, the signature types the service accepts,
// and the certificate databases of the private authenticated variables. The
// key variables themselves (PK, KEK, db, dbx, dbt) live under the GUIDs of
// VariableVendorGuids.h.
#pragma once

#include "EfiGuid.h"

inline constexpr EFI_GUID SECURE_BOOT_ENABLE_GUID = {
    0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};
inline constexpr EFI_GUID CUSTOM_MODE_GUID = {
    0xC076EC0C, 0x7028, 0x4399, {0xA0, 0x72, 0x71, 0xEE, 0x5C, 0x44, 0x8B, 0x9F}};
inline constexpr EFI_GUID VENDOR_KEYS_NV_GUID = {
    0x9073E4E0, 0x60EC, 0x4B6E, {0x99, 0x03, 0x4C, 0x22, 0x3C, 0x26, 0x0F, 0x3C}};
inline constexpr EFI_GUID CERT_DB_GUID = {
    0xD9BEE56E, 0x75DC, 0x49D9, {0xB4, 0xD7, 0xB5, 0x34, 0x21, 0x0F, 0x63, 0x7A}};

// Under EFI_GLOBAL_VARIABLE.
inline constexpr CHAR16 SETUP_MODE_NAME[] = u"SetupMode";
inline constexpr CHAR16 SECURE_BOOT_NAME[] = u"SecureBoot";
inline constexpr CHAR16 VENDOR_KEYS_NAME[] = u"VendorKeys";
inline constexpr CHAR16 SIGNATURE_SUPPORT_NAME[] = u"SignatureSupport";
// Under their own GUIDs above.
inline constexpr CHAR16 SECURE_BOOT_ENABLE_NAME[] = u"SecureBootEnable";
inline constexpr CHAR16 CUSTOM_MODE_NAME[] = u"CustomMode";
inline constexpr CHAR16 VENDOR_KEYS_NV_NAME[] = u"VendorKeysNv";
inline constexpr CHAR16 CERT_DB_NAME[] = u"certdb";
inline constexpr CHAR16 CERT_DB_VOLATILE_NAME[] = u"certdbv";

// The values of the one-byte variables.
inline constexpr UINT8 PLATFORM_MODE_USER = 0;  // a PK is enrolled
inline constexpr UINT8 PLATFORM_MODE_SETUP = 1; // no PK
inline constexpr UINT8 SECURE_BOOT_DISABLED = 0;
inline constexpr UINT8 SECURE_BOOT_ENABLED = 1;
inline constexpr UINT8 CUSTOM_MODE_STANDARD = 0;
inline constexpr UINT8 CUSTOM_MODE_CUSTOM = 1;
inline constexpr UINT8 VENDOR_KEYS_CHANGED = 0;
inline constexpr UINT8 VENDOR_KEYS_UNCHANGED = 1;
