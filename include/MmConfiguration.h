// EFI_MM_CONFIGURATION_PROTOCOL: how the core hands its request entry to the
// CPU driver, and the core event protocols drivers wait for.
#pragma once

#include "MmSystemTable.h"

// Defines a two-pointer protocol through which the core passes its EFI_MM_ENTRY_POINT to
// RegisterMmEntry, so that the CPU driver can call it later with an EFI_MM_ENTRY_CONTEXT for each
// request. The GUIDs after it name boot events. MMRAM descriptors are used only through a pointer,
// so a forward declaration is enough here.
struct EFI_MM_CONFIGURATION_PROTOCOL;
struct EFI_MMRAM_DESCRIPTOR;

typedef EFI_STATUS (*EFI_MM_REGISTER_MM_ENTRY)(const EFI_MM_CONFIGURATION_PROTOCOL *This,
                                               EFI_MM_ENTRY_POINT MmEntryPoint);

struct EFI_MM_CONFIGURATION_PROTOCOL {
  // No count accompanies this pointer, so the structure alone does not tell how many regions
  // follow.
  EFI_MMRAM_DESCRIPTOR *MmramReservedRegions;
  EFI_MM_REGISTER_MM_ENTRY RegisterMmEntry;
};
static_assert(sizeof(EFI_MM_CONFIGURATION_PROTOCOL) == 8);

inline constexpr EFI_GUID EFI_MM_CONFIGURATION_PROTOCOL_GUID = {
    0x26EEB3DE, 0xB689, 0x492E, {0x80, 0xF0, 0xBE, 0x8B, 0xD7, 0xDA, 0x4B, 0xA7}};

// Core event requests and the protocols their handlers install.
inline constexpr EFI_GUID EFI_DXE_MM_READY_TO_LOCK_PROTOCOL_GUID = {
    0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};
inline constexpr EFI_GUID EFI_END_OF_DXE_EVENT_GROUP_GUID = {
    0x02CE967A, 0xDD7E, 0x4FFC, {0x9E, 0xE7, 0x81, 0x0C, 0xF0, 0x47, 0x08, 0x80}};
inline constexpr EFI_GUID EFI_EVENT_GROUP_EXIT_BOOT_SERVICES = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};
inline constexpr EFI_GUID EFI_EVENT_GROUP_READY_TO_BOOT = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
// Differs from EFI_DXE_MM_READY_TO_LOCK_PROTOCOL_GUID, which names the request; a driver's notify
// belongs on this one.
inline constexpr EFI_GUID EFI_MM_READY_TO_LOCK_PROTOCOL_GUID = {
    0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};
inline constexpr EFI_GUID EFI_MM_END_OF_DXE_PROTOCOL_GUID = {
    0x24E70042, 0xD5C5, 0x4260, {0x8C, 0x39, 0x0A, 0xD3, 0xAA, 0x32, 0xE9, 0x3D}};
