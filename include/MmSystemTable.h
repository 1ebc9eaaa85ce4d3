// EFI_MM_SYSTEM_TABLE: the only way a driver reaches the core, and the
// service signatures behind its slots. 32-bit layout; every offset is pinned.
#pragma once

#include "BaseTypes.h"
#include "EfiGuid.h"
#include "EfiStatus.h"

// Fixes the binary contract between the core and separately built drivers. A driver receives the
// table at its image entry and calls through its function pointers to allocate memory, publish and
// find protocols, and register request handlers. For each request the CPU driver passes an
// EFI_MM_ENTRY_CONTEXT to the core's entry point, and its fields mirror a run of fields in the
// table. Since images find services by offset, reordering, inserting or resizing a field breaks
// those already built.
inline constexpr UINT64 MM_MMST_SIGNATURE = 0x54534D53u; // "SMST"
static_assert(MM_MMST_SIGNATURE == FourCharacterSignature("SMST"));
inline constexpr UINT32 MM_SYSTEM_TABLE_REVISION = 0x0001003Cu;
// The major revision is in the high 16 bits and the minor in the low 16, so revisions compare as
// plain integers: 0x0001003C is above this minimum.
inline constexpr UINT32 MM_REQUIRED_REVISION = 0x00010032u;

enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
};

// Decides how MmAllocatePages reads *Memory on entry: not at all for AllocateAnyPages, as an upper
// limit for AllocateMaxAddress, as the exact address wanted for AllocateAddress.
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};

enum EFI_INTERFACE_TYPE : UINT32 {
  EFI_NATIVE_INTERFACE = 0,
};

// Selects which MmLocateHandle arguments count: none for AllHandles, SearchKey (the registration
// from MmRegisterProtocolNotify) for ByRegisterNotify, Protocol for ByProtocol.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};

inline constexpr UINTN EFI_PAGE_SIZE = 4096;
// Must stay the base-2 logarithm of EFI_PAGE_SIZE. Sizes are rounded up before the shift: 5000
// bytes give (5000 + 4095) >> 12 = 2 pages.
inline constexpr UINTN EFI_PAGE_SHIFT = 12;

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  // By the UEFI rule the checksum covers HeaderSize bytes with this field taken as 0, so a later
  // change to a covered field makes it stale.
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);

struct EFI_MM_SYSTEM_TABLE;
struct EFI_MM_CPU_IO_PROTOCOL;

// Each value is the base-2 logarithm of the access size in bytes: 1 << MM_IO_UINT64 is 8.
enum EFI_MM_IO_WIDTH : UINT32 {
  MM_IO_UINT8 = 0,
  MM_IO_UINT16 = 1,
  MM_IO_UINT32 = 2,
  MM_IO_UINT64 = 3,
};

typedef EFI_STATUS (*EFI_MM_INSTALL_CONFIGURATION_TABLE)(const EFI_MM_SYSTEM_TABLE *SystemTable,
                                                         const EFI_GUID *Guid, VOID *Table,
                                                         UINTN TableSize);
// Count is in elements, not bytes. With MM_IO_UINT32 a Count of 4 moves 4 << 2 = 16 bytes, which
// Buffer must hold.
typedef EFI_STATUS (*EFI_MM_CPU_IO)(const EFI_MM_CPU_IO_PROTOCOL *This, EFI_MM_IO_WIDTH Width,
                                    UINT64 Address, UINTN Count, VOID *Buffer);
typedef EFI_STATUS (*EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS (*EFI_FREE_POOL)(VOID *Buffer);
// Memory points to a 64-bit address even though pointers are 32 bits wide, so passing the address
// of a VOID * would let the callee write 8 bytes over a 4-byte variable.
typedef EFI_STATUS (*EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                         UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
// The caller must remember the page count from the allocation, as it is passed again here.
typedef EFI_STATUS (*EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
typedef VOID (*EFI_AP_PROCEDURE)(VOID *Buffer);
typedef EFI_STATUS (*EFI_MM_STARTUP_THIS_AP)(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber,
                                             VOID *ProcArguments);
// Handle is read and written: pointing it at a null handle asks for a new one, while an existing
// handle gains a further protocol.
typedef EFI_STATUS (*EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                     EFI_INTERFACE_TYPE InterfaceType,
                                                     VOID *Interface);
typedef EFI_STATUS (*EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                       VOID *Interface);
typedef EFI_STATUS (*EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
typedef EFI_STATUS (*EFI_MM_NOTIFY_FN)(const EFI_GUID *Protocol, VOID *Interface,
                                       EFI_HANDLE Handle);
typedef EFI_STATUS (*EFI_MM_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol,
                                                      EFI_MM_NOTIFY_FN Function,
                                                      VOID **Registration);
// BufferSize is in bytes, both on entry and on return. Callers usually ask once for the size,
// allocate, and ask again; three handles need 12 bytes.
typedef EFI_STATUS (*EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                        VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
typedef EFI_STATUS (*EFI_LOCATE_PROTOCOL)(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
typedef EFI_STATUS (*EFI_MM_HANDLER_ENTRY_POINT)(EFI_HANDLE DispatchHandle, const VOID *Context,
                                                 VOID *CommBuffer, UINTN *CommBufferSize);
// A null HandlerType addresses the root handlers, which are not tied to one GUID.
typedef EFI_STATUS (*EFI_MM_INTERRUPT_MANAGE)(const EFI_GUID *HandlerType, const VOID *Context,
                                              VOID *CommBuffer, UINTN *CommBufferSize);
typedef EFI_STATUS (*EFI_MM_INTERRUPT_REGISTER)(EFI_MM_HANDLER_ENTRY_POINT Handler,
                                                const EFI_GUID *HandlerType,
                                                EFI_HANDLE *DispatchHandle);
// Takes the DispatchHandle that MmiHandlerRegister returned, so a driver that may unregister has
// to keep it.
typedef EFI_STATUS (*EFI_MM_INTERRUPT_UNREGISTER)(EFI_HANDLE DispatchHandle);

struct EFI_MM_IO_ACCESS {
  EFI_MM_CPU_IO Read;
  EFI_MM_CPU_IO Write;
};

struct EFI_MM_CPU_IO_PROTOCOL {
  EFI_MM_IO_ACCESS Mem;
  EFI_MM_IO_ACCESS Io;
};
static_assert(sizeof(EFI_MM_CPU_IO_PROTOCOL) == 16);

struct EFI_MM_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *MmFirmwareVendor;
  UINT32 MmFirmwareRevision;
  EFI_MM_INSTALL_CONFIGURATION_TABLE MmInstallConfigurationTable;
  // Embedded by value, not by pointer: its four function pointers fill 0x24 to 0x33, and its
  // address serves as the This argument.
  EFI_MM_CPU_IO_PROTOCOL MmIo;
  EFI_ALLOCATE_POOL MmAllocatePool;
  EFI_FREE_POOL MmFreePool;
  EFI_ALLOCATE_PAGES MmAllocatePages;
  EFI_FREE_PAGES MmFreePages;
  // This field and the next four match EFI_MM_ENTRY_CONTEXT in order and type, covering the 20
  // bytes from 0x44 to 0x57.
  EFI_MM_STARTUP_THIS_AP MmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  // Gives the number of entries at MmConfigurationTable; the two have to change together, or a
  // search by GUID reads past the array or misses an entry.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *MmConfigurationTable;
  EFI_INSTALL_PROTOCOL_INTERFACE MmInstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE MmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL MmHandleProtocol;
  EFI_MM_REGISTER_PROTOCOL_NOTIFY MmRegisterProtocolNotify;
  EFI_LOCATE_HANDLE MmLocateHandle;
  EFI_LOCATE_PROTOCOL MmLocateProtocol;
  EFI_MM_INTERRUPT_MANAGE MmiManage;
  EFI_MM_INTERRUPT_REGISTER MmiHandlerRegister;
  EFI_MM_INTERRUPT_UNREGISTER MmiHandlerUnRegister;
};
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, Hdr.Revision) == 0x08);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, Hdr.HeaderSize) == 0x0C);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, Hdr.CRC32) == 0x10);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmFirmwareVendor) == 0x18);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmFirmwareRevision) == 0x1C);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmInstallConfigurationTable) == 0x20);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmIo) == 0x24);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmAllocatePool) == 0x34);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmFreePool) == 0x38);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmAllocatePages) == 0x3C);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmFreePages) == 0x40);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmStartupThisAp) == 0x44);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, CurrentlyExecutingCpu) == 0x48);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, NumberOfCpus) == 0x4C);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, CpuSaveStateSize) == 0x50);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, CpuSaveState) == 0x54);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, NumberOfTableEntries) == 0x58);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmConfigurationTable) == 0x5C);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmInstallProtocolInterface) == 0x60);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmUninstallProtocolInterface) == 0x64);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmHandleProtocol) == 0x68);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmRegisterProtocolNotify) == 0x6C);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmLocateHandle) == 0x70);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmLocateProtocol) == 0x74);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmiManage) == 0x78);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmiHandlerRegister) == 0x7C);
// The last slot ends at 0x84, but the 64-bit Signature gives the table 8-byte alignment, so its
// sizeof is 0x88.
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmiHandlerUnRegister) == 0x80);

// What the CPU driver hands the core for each request.
struct EFI_MM_ENTRY_CONTEXT {
  EFI_MM_STARTUP_THIS_AP MmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // This and CpuSaveState point to arrays with one element per processor, indexed by CPU number.
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
};
static_assert(sizeof(EFI_MM_ENTRY_CONTEXT) == 20);

// Returns nothing, so the outcome of a request has to reach the CPU driver some other way than a
// return value.
typedef VOID (*EFI_MM_ENTRY_POINT)(const EFI_MM_ENTRY_CONTEXT *MmEntryContext);

// The image entry every driver exports.
typedef EFI_STATUS (*MM_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle,
                                           EFI_MM_SYSTEM_TABLE *MmSystemTable);

// Marks the configuration table entry whose VendorTable points to the HOB list; a driver finds it
// by comparing VendorGuid.
inline constexpr EFI_GUID EFI_HOB_LIST_GUID = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
