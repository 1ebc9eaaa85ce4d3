// HOB structures by the PI HOB rules, and the GUID HOBs the partition's
// start-up hands to the drivers. Lengths are pinned: the list is walked by
// HobLength and read by every image.
#pragma once

#include "BaseTypes.h"
#include "EfiGuid.h"

// Lays out the hand-off block list as raw memory: one record after another, each opening with
// EFI_HOB_GENERIC_HEADER, whose type selects the structure to read and whose length leads to the
// next record. The handoff table describes memory and the list itself, resource and volume records
// describe address ranges, and GUID records carry payloads such as the MMRAM regions and the
// processor table. Those two payloads end in one-element arrays, so their real size comes from a
// count in the payload and not from sizeof.
inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
inline constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_FV = 0x0005;
inline constexpr UINT16 EFI_HOB_TYPE_CPU = 0x0006;
// A record can be voided by changing its type to this value; its HobLength must stay intact so
// that a walk can still step over it.
inline constexpr UINT16 EFI_HOB_TYPE_UNUSED = 0xFFFE;
// Ends a walk. Without this record a reader stepping by HobLength would run on into whatever
// memory follows.
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

inline constexpr UINT32 EFI_HOB_HANDOFF_TABLE_VERSION = 9;

// HobLength counts this header too, so the next record starts at the current address plus
// HobLength. A length of 0 would keep a walk on the same record.
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

// The largest multiple of 8 a 16-bit HobLength can hold.
inline constexpr UINTN MAX_HOB_LENGTH = 0xFFF8;

// The address fields are absolute, so a list copied byte for byte elsewhere still describes its
// old location until they are rewritten.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 0x38);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom) == 0x28);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 0x30);

struct EFI_HOB_FIRMWARE_VOLUME {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME) == 0x18);

inline constexpr UINT32 EFI_RESOURCE_SYSTEM_MEMORY = 0;

// The attributes are separate bits and combine by OR. The low three give the state of the range,
// the others the cache modes it supports; all seven together make 0x3C07.
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_PRESENT = 0x00000001;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_INITIALIZED = 0x00000002;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_TESTED = 0x00000004;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE = 0x00000400;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE = 0x00000800;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE = 0x00001000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE = 0x00002000;

struct EFI_HOB_RESOURCE_DESCRIPTOR {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  UINT32 ResourceType;
  UINT32 ResourceAttribute;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 ResourceLength;
};
static_assert(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 0x30);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart) == 0x20);

// A GUID HOB: the name follows the header and the data begins 24 bytes in.
struct EFI_HOB_GUID_TYPE {
  // The payload has no length field of its own: it is HobLength - 24, including any padding that
  // rounds the record up to 8. The largest payload is therefore 0xFFF8 - 24 = 65504 bytes.
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);

// MMRAM region states.
inline constexpr UINT64 EFI_MMRAM_OPEN = 0x00000001;
inline constexpr UINT64 EFI_MMRAM_CLOSED = 0x00000002;
inline constexpr UINT64 EFI_MMRAM_LOCKED = 0x00000004;
inline constexpr UINT64 EFI_CACHEABLE = 0x00000008;
inline constexpr UINT64 EFI_ALLOCATED = 0x00000010;
inline constexpr UINT64 EFI_NEEDS_TESTING = 0x00000020;
inline constexpr UINT64 EFI_NEEDS_ECC_INITIALIZATION = 0x00000040;

struct EFI_MMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_MMRAM_DESCRIPTOR) == 32);

// The array is declared with one entry but holds NumberOfMmReservedRegions. Four padding bytes
// follow the count, because the descriptors need 8-byte alignment. Three regions take 8 + 3 x 32 =
// 104 bytes, and with the GUID header a HobLength of 128.
struct EFI_MMRAM_HOB_DESCRIPTOR_BLOCK {
  UINT32 NumberOfMmReservedRegions;
  EFI_MMRAM_DESCRIPTOR Descriptor[1];
};
static_assert(sizeof(EFI_MMRAM_HOB_DESCRIPTOR_BLOCK) == 40);
static_assert(offsetof(EFI_MMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor) == 8);

inline constexpr UINT32 PROCESSOR_AS_BSP_BIT = 0x00000001;
inline constexpr UINT32 PROCESSOR_ENABLED_BIT = 0x00000002;
inline constexpr UINT32 PROCESSOR_HEALTH_STATUS_BIT = 0x00000004;

struct EFI_CPU_PHYSICAL_LOCATION {
  UINT32 Package;
  UINT32 Core;
  UINT32 Thread;
};

struct EFI_CPU_PHYSICAL_LOCATION2 {
  UINT32 Package;
  UINT32 Module;
  UINT32 Tile;
  UINT32 Die;
  UINT32 Core;
  UINT32 Thread;
};

struct EFI_PROCESSOR_INFORMATION {
  UINT64 ProcessorId;
  UINT32 StatusFlag;
  EFI_CPU_PHYSICAL_LOCATION Location;
  EFI_CPU_PHYSICAL_LOCATION2 ExtendedInformation;
};
static_assert(sizeof(EFI_PROCESSOR_INFORMATION) == 48);
static_assert(offsetof(EFI_PROCESSOR_INFORMATION, ExtendedInformation) == 24);

// ProcessorInfo continues past its declared single entry. Eight processors take 16 + 8 x 48 = 400
// bytes; one GUID HOB has room for at most 1364 entries, since (65504 - 16) / 48 rounds down to
// that.
struct PROCESSOR_INFO_HOB_DATA {
  UINT64 ProcessorCount;
  UINT64 EnabledProcessorCount;
  EFI_PROCESSOR_INFORMATION ProcessorInfo[1];
};
// The two counts before the first EFI_PROCESSOR_INFORMATION.
inline constexpr UINTN PROCESSOR_INFO_HOB_HEADER_SIZE =
    offsetof(PROCESSOR_INFO_HOB_DATA, ProcessorInfo);
static_assert(PROCESSOR_INFO_HOB_HEADER_SIZE == 16 && sizeof(EFI_PROCESSOR_INFORMATION) == 48);
static_assert(offsetof(PROCESSOR_INFO_HOB_DATA, EnabledProcessorCount) == 8);

// A reader picks the payload layout by the GUID in Name alone, so changing a value here requires
// rebuilding the producer and the consumers together.
inline constexpr EFI_GUID PROCESSOR_INFO_HOB_GUID = {
    0xBA33F15D, 0x4000, 0x45C1, {0x8E, 0x88, 0xF9, 0x16, 0x92, 0xD4, 0x57, 0xE3}};
inline constexpr EFI_GUID NS_BUFFER_HOB_GUID = {
    0xF00497E3, 0xBFA2, 0x41A1, {0x9D, 0x29, 0x54, 0xC2, 0xE9, 0x37, 0x21, 0xC5}};
inline constexpr EFI_GUID CPU_ENTRY_SLOT_HOB_GUID = {
    0x6ECBD5A1, 0xC0F8, 0x4702, {0x83, 0x01, 0x4F, 0xC2, 0xC5, 0x47, 0x0A, 0x51}};
inline constexpr EFI_GUID MMRAM_RANGES_HOB_GUID = {
    0x0703F912, 0xBF8D, 0x4E2A, {0xBE, 0x07, 0xAB, 0x27, 0x25, 0x25, 0xC5, 0x92}};
inline constexpr EFI_GUID CORE_DATA_HOB_GUID = {
    0xA160BF99, 0x2AA4, 0x4D7D, {0x99, 0x93, 0x89, 0x9C, 0xB1, 0x2D, 0xF3, 0x76}};
inline constexpr EFI_GUID SECTION_EXTRACTION_HOB_GUID = {
    0x385A982C, 0x2F49, 0x4043, {0xA5, 0x1E, 0x49, 0x01, 0x02, 0x5C, 0x8B, 0x6B}};
