// The PE/COFF and TE (terse executable) structures the image loader reads and
// the image assembler writes: DOS header, PE signature, file header, the PE32
// and PE32+ optional headers, section headers, the TE header, base relocation
// blocks, debug directory entries with their CodeView records, and resource
// directories. Every field is little endian. Image bytes are never cast to
// these records: they are copied into them through a bounds-checked read.
#pragma once

#include "BaseTypes.h"

// Signatures.
inline constexpr UINT16 IMAGE_DOS_SIGNATURE = 0x5A4D;    // "MZ"
inline constexpr UINT32 IMAGE_NT_SIGNATURE = 0x00004550; // "PE\0\0"
inline constexpr UINT16 TE_IMAGE_SIGNATURE = 0x5A56;     // "VZ"

// Machines.
inline constexpr UINT16 IMAGE_FILE_MACHINE_I386 = 0x014C;
inline constexpr UINT16 IMAGE_FILE_MACHINE_ARMTHUMB_MIXED = 0x01C2;
inline constexpr UINT16 IMAGE_FILE_MACHINE_ARMNT = 0x01C4;
inline constexpr UINT16 IMAGE_FILE_MACHINE_EBC = 0x0EBC;

// File header characteristics.
inline constexpr UINT16 IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
inline constexpr UINT16 IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002;
inline constexpr UINT16 IMAGE_FILE_32BIT_MACHINE = 0x0100;
inline constexpr UINT16 IMAGE_FILE_DLL = 0x2000;

// Optional header magics.
inline constexpr UINT16 IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B;
inline constexpr UINT16 IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;

// Subsystems.
inline constexpr UINT16 IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
inline constexpr UINT16 IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
inline constexpr UINT16 IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;

// Data directory entries.
inline constexpr UINT32 IMAGE_NUMBER_OF_DIRECTORY_ENTRIES = 16;
inline constexpr UINT32 IMAGE_DIRECTORY_ENTRY_EXPORT = 0;
inline constexpr UINT32 IMAGE_DIRECTORY_ENTRY_IMPORT = 1;
inline constexpr UINT32 IMAGE_DIRECTORY_ENTRY_RESOURCE = 2;
inline constexpr UINT32 IMAGE_DIRECTORY_ENTRY_EXCEPTION = 3;
inline constexpr UINT32 IMAGE_DIRECTORY_ENTRY_SECURITY = 4;
inline constexpr UINT32 IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr UINT32 IMAGE_DIRECTORY_ENTRY_DEBUG = 6;

// The TE header keeps only these two directories.
inline constexpr UINT32 TE_DIRECTORY_ENTRY_BASERELOC = 0;
inline constexpr UINT32 TE_DIRECTORY_ENTRY_DEBUG = 1;

// Section characteristics.
inline constexpr UINT32 IMAGE_SCN_CNT_CODE = 0x00000020;
inline constexpr UINT32 IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
inline constexpr UINT32 IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
inline constexpr UINT32 IMAGE_SCN_MEM_DISCARDABLE = 0x02000000;
inline constexpr UINT32 IMAGE_SCN_MEM_EXECUTE = 0x20000000;
inline constexpr UINT32 IMAGE_SCN_MEM_READ = 0x40000000;
inline constexpr UINT32 IMAGE_SCN_MEM_WRITE = 0x80000000;

// Base relocation types (top 4 bits of each 16-bit entry; the low 12 bits are
// the offset in the block's page).
inline constexpr UINT16 IMAGE_REL_BASED_ABSOLUTE = 0;
inline constexpr UINT16 IMAGE_REL_BASED_HIGH = 1;
inline constexpr UINT16 IMAGE_REL_BASED_LOW = 2;
inline constexpr UINT16 IMAGE_REL_BASED_HIGHLOW = 3;
inline constexpr UINT16 IMAGE_REL_BASED_HIGHADJ = 4;
inline constexpr UINT16 IMAGE_REL_BASED_THUMB_MOV32 = 7;
inline constexpr UINT16 IMAGE_REL_BASED_DIR64 = 10;

// Debug directory types and CodeView signatures.
inline constexpr UINT32 IMAGE_DEBUG_TYPE_CODEVIEW = 2;
inline constexpr UINT32 CODEVIEW_SIGNATURE_NB10 = 0x3031424E; // "NB10"
inline constexpr UINT32 CODEVIEW_SIGNATURE_RSDS = 0x53445352; // "RSDS"
inline constexpr UINT32 CODEVIEW_SIGNATURE_MTOC = 0x434F544D; // "MTOC"

// Resource directory: a set high bit marks a name string (in Name) or a
// subdirectory (in OffsetToData); the low 31 bits are an offset from the start
// of the resource directory.
inline constexpr UINT32 IMAGE_RESOURCE_NAME_IS_STRING = 0x80000000;
inline constexpr UINT32 IMAGE_RESOURCE_DATA_IS_DIRECTORY = 0x80000000;

struct IMAGE_DOS_HEADER {
  UINT16 e_magic;
  UINT16 e_cblp;
  UINT16 e_cp;
  UINT16 e_crlc;
  UINT16 e_cparhdr;
  UINT16 e_minalloc;
  UINT16 e_maxalloc;
  UINT16 e_ss;
  UINT16 e_sp;
  UINT16 e_csum;
  UINT16 e_ip;
  UINT16 e_cs;
  UINT16 e_lfarlc;
  UINT16 e_ovno;
  UINT16 e_res[4];
  UINT16 e_oemid;
  UINT16 e_oeminfo;
  UINT16 e_res2[10];
  UINT32 e_lfanew; // file offset of the PE header
};
static_assert(sizeof(IMAGE_DOS_HEADER) == 64);
static_assert(offsetof(IMAGE_DOS_HEADER, e_lfanew) == 0x3C);

struct IMAGE_FILE_HEADER {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
};
static_assert(sizeof(IMAGE_FILE_HEADER) == 20);
static_assert(offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);

struct IMAGE_DATA_DIRECTORY {
  UINT32 VirtualAddress;
  UINT32 Size;
};
static_assert(sizeof(IMAGE_DATA_DIRECTORY) == 8);

struct IMAGE_OPTIONAL_HEADER32 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  IMAGE_DATA_DIRECTORY DataDirectory[IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(sizeof(IMAGE_OPTIONAL_HEADER32) == 224);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint) == 16);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase) == 28);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, SectionAlignment) == 32);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage) == 56);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders) == 60);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, Subsystem) == 68);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96);

struct IMAGE_OPTIONAL_HEADER64 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  IMAGE_DATA_DIRECTORY DataDirectory[IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(sizeof(IMAGE_OPTIONAL_HEADER64) == 240);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, SectionAlignment) == 32);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfHeaders) == 60);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem) == 68);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);

// The fixed part of an optional header before its data directories.
inline constexpr UINT32 IMAGE_OPTIONAL_HEADER32_FIXED_SIZE = 96;
inline constexpr UINT32 IMAGE_OPTIONAL_HEADER64_FIXED_SIZE = 112;

struct IMAGE_NT_HEADERS32 {
  UINT32 Signature;
  IMAGE_FILE_HEADER FileHeader;
  IMAGE_OPTIONAL_HEADER32 OptionalHeader;
};
static_assert(sizeof(IMAGE_NT_HEADERS32) == 248);
static_assert(offsetof(IMAGE_NT_HEADERS32, OptionalHeader) == 24);

struct IMAGE_NT_HEADERS64 {
  UINT32 Signature;
  IMAGE_FILE_HEADER FileHeader;
  IMAGE_OPTIONAL_HEADER64 OptionalHeader;
};
static_assert(sizeof(IMAGE_NT_HEADERS64) == 264);
static_assert(offsetof(IMAGE_NT_HEADERS64, OptionalHeader) == 24);

inline constexpr UINT32 IMAGE_SIZEOF_SHORT_NAME = 8;

struct IMAGE_SECTION_HEADER {
  UINT8 Name[IMAGE_SIZEOF_SHORT_NAME];
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};
static_assert(sizeof(IMAGE_SECTION_HEADER) == 40);
static_assert(offsetof(IMAGE_SECTION_HEADER, VirtualSize) == 8);
static_assert(offsetof(IMAGE_SECTION_HEADER, PointerToRawData) == 20);
static_assert(offsetof(IMAGE_SECTION_HEADER, Characteristics) == 36);

// A TE image replaces everything before the section table with this header.
// StrippedSize counts the bytes removed; every RVA and file offset in the
// image still refers to the unstripped layout.
struct EFI_TE_IMAGE_HEADER {
  UINT16 Signature;
  UINT16 Machine;
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  UINT16 StrippedSize;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  IMAGE_DATA_DIRECTORY DataDirectory[2];
};
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, StrippedSize) == 6);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint) == 8);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, BaseOfCode) == 12);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, ImageBase) == 16);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) == 24);

// What the loader reads at the PE (or TE) header offset: enough for the
// largest of the three headers.
union IMAGE_HEADER_UNION {
  EFI_TE_IMAGE_HEADER Te;
  IMAGE_NT_HEADERS32 Pe32;
  IMAGE_NT_HEADERS64 Pe32Plus;
};
static_assert(sizeof(IMAGE_HEADER_UNION) == 264);

struct IMAGE_BASE_RELOCATION {
  UINT32 VirtualAddress;
  UINT32 SizeOfBlock; // header included; 16-bit entries follow
};
static_assert(sizeof(IMAGE_BASE_RELOCATION) == 8);

struct IMAGE_DEBUG_DIRECTORY_ENTRY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Type;
  UINT32 SizeOfData;
  UINT32 AddressOfRawData;
  UINT32 PointerToRawData;
};
static_assert(sizeof(IMAGE_DEBUG_DIRECTORY_ENTRY) == 28);
static_assert(offsetof(IMAGE_DEBUG_DIRECTORY_ENTRY, Type) == 12);
static_assert(offsetof(IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData) == 16);
static_assert(offsetof(IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData) == 20);
static_assert(offsetof(IMAGE_DEBUG_DIRECTORY_ENTRY, PointerToRawData) == 24);

// CodeView records; the PDB file name (NUL-terminated) follows each.
struct CODEVIEW_NB10_ENTRY {
  UINT32 Signature;
  UINT32 Unknown;
  UINT32 Unknown2;
  UINT32 Unknown3;
};
static_assert(sizeof(CODEVIEW_NB10_ENTRY) == 16);

struct CODEVIEW_RSDS_ENTRY {
  UINT32 Signature;
  UINT8 Guid[16];
  UINT32 Age;
};
static_assert(sizeof(CODEVIEW_RSDS_ENTRY) == 24);

struct CODEVIEW_MTOC_ENTRY {
  UINT32 Signature;
  UINT8 MachOUuid[16];
};
static_assert(sizeof(CODEVIEW_MTOC_ENTRY) == 20);

struct IMAGE_RESOURCE_DIRECTORY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT16 NumberOfNamedEntries;
  UINT16 NumberOfIdEntries;
  // IMAGE_RESOURCE_DIRECTORY_ENTRY entries follow: the named ones first.
};
static_assert(sizeof(IMAGE_RESOURCE_DIRECTORY) == 16);
static_assert(offsetof(IMAGE_RESOURCE_DIRECTORY, NumberOfNamedEntries) == 12);

struct IMAGE_RESOURCE_DIRECTORY_ENTRY {
  UINT32 Name;
  UINT32 OffsetToData;
};
static_assert(sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY) == 8);

struct IMAGE_RESOURCE_DIRECTORY_STRING {
  UINT16 Length; // in UTF-16 code units
  // CHAR16 NameString[Length] follows.
};
static_assert(sizeof(IMAGE_RESOURCE_DIRECTORY_STRING) == 2);

struct IMAGE_RESOURCE_DATA_ENTRY {
  UINT32 OffsetToData; // an RVA
  UINT32 Size;
  UINT32 CodePage;
  UINT32 Reserved;
};
static_assert(sizeof(IMAGE_RESOURCE_DATA_ENTRY) == 16);
