// Vendor GUIDs of the variables whose names have a fixed meaning: the UEFI
// global variables and the image security database that holds the
// signatures an image is checked against.
#pragma once

#include "EfiGuid.h"

inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
inline constexpr EFI_GUID EFI_IMAGE_SECURITY_DATABASE_GUID = {
    0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};
// The variable that records when the NV space ran out ("VarErrorFlag").
inline constexpr EFI_GUID VAR_ERROR_FLAG_GUID = {
    0x04B37FE8, 0xF6AE, 0x480B, {0xBD, 0xD5, 0x37, 0xD9, 0x8C, 0x5E, 0x89, 0xAA}};
