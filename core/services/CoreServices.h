// The core's services as the MM system table offers them. Drivers reach them
// only through the table; the core's own code also calls through the table
// (gMmst) once start-up has set it, so that every allocation is one path.
#pragma once

#include "MmSystemTable.h"

namespace Halvard {

// The one statically initialised system table, and the core's pointer to it
// (NULL until the allocator has its memory).
extern EFI_MM_SYSTEM_TABLE gMmCoreMmst;
extern EFI_MM_SYSTEM_TABLE *gMmst;

// Configuration tables and the CPU I/O stub.
EFI_STATUS MmInstallConfigurationTable(const EFI_MM_SYSTEM_TABLE *SystemTable, const EFI_GUID *Guid,
                                       VOID *Table, UINTN TableSize);
EFI_STATUS MmIoNotAvailable(const EFI_MM_CPU_IO_PROTOCOL *This, EFI_MM_IO_WIDTH Width,
                            UINT64 Address, UINTN Count, VOID *Buffer);

// MMRAM pages and pool.
EFI_STATUS MmAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN NumberOfPages,
                           EFI_PHYSICAL_ADDRESS *Memory);
EFI_STATUS MmFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN NumberOfPages);
EFI_STATUS MmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
EFI_STATUS MmFreePool(VOID *Buffer);

// Handles and protocols.
EFI_STATUS MmInstallProtocolInterface(EFI_HANDLE *UserHandle, EFI_GUID *Protocol,
                                      EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
EFI_STATUS MmUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface);
EFI_STATUS MmHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
EFI_STATUS MmRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_MM_NOTIFY_FN Function,
                                    VOID **Registration);
EFI_STATUS MmLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                          UINTN *BufferSize, EFI_HANDLE *Buffer);
EFI_STATUS MmLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);

// MMI handlers.
EFI_STATUS MmiManage(const EFI_GUID *HandlerType, const VOID *Context, VOID *CommBuffer,
                     UINTN *CommBufferSize);
EFI_STATUS MmiHandlerRegister(EFI_MM_HANDLER_ENTRY_POINT Handler, const EFI_GUID *HandlerType,
                              EFI_HANDLE *DispatchHandle);
EFI_STATUS MmiHandlerUnRegister(EFI_HANDLE DispatchHandle);

// Each service group's globals back in their start state: empty lists, no
// tables. Core start-up calls them before the first service runs.
void InitializeMemoryServices();
void InitializeProtocolDatabase();
void InitializeMmiRegistry();
void InitializeConfigurationTables();

} // namespace Halvard
