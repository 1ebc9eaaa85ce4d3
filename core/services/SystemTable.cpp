// The MM system table every driver receives: one static instance whose
// per-request fields and configuration table are the only parts that change
// after start-up.
#include "core/services/CoreServices.h"

namespace Halvard {

constinit EFI_MM_SYSTEM_TABLE gMmCoreMmst = {
    .Hdr = {.Signature = MM_MMST_SIGNATURE,
            .Revision = MM_SYSTEM_TABLE_REVISION,
            .HeaderSize = sizeof(EFI_TABLE_HEADER),
            .CRC32 = 0,
            .Reserved = 0},
    .MmFirmwareVendor = nullptr,
    .MmFirmwareRevision = 0,
    .MmInstallConfigurationTable = MmInstallConfigurationTable,
    .MmIo = {.Mem = {MmIoNotAvailable, MmIoNotAvailable},
             .Io = {MmIoNotAvailable, MmIoNotAvailable}},
    .MmAllocatePool = MmAllocatePool,
    .MmFreePool = MmFreePool,
    .MmAllocatePages = MmAllocatePages,
    .MmFreePages = MmFreePages,
    .MmStartupThisAp = nullptr,
    .CurrentlyExecutingCpu = 0,
    .NumberOfCpus = 0,
    .CpuSaveStateSize = nullptr,
    .CpuSaveState = nullptr,
    .NumberOfTableEntries = 0,
    .MmConfigurationTable = nullptr,
    .MmInstallProtocolInterface = MmInstallProtocolInterface,
    .MmUninstallProtocolInterface = MmUninstallProtocolInterface,
    .MmHandleProtocol = MmHandleProtocol,
    .MmRegisterProtocolNotify = MmRegisterProtocolNotify,
    .MmLocateHandle = MmLocateHandle,
    .MmLocateProtocol = MmLocateProtocol,
    .MmiManage = MmiManage,
    .MmiHandlerRegister = MmiHandlerRegister,
    .MmiHandlerUnRegister = MmiHandlerUnRegister,
};
static_assert(MM_MMST_SIGNATURE == 0x54534D53u && sizeof(EFI_TABLE_HEADER) == 0x18);
static_assert(MM_SYSTEM_TABLE_REVISION == 0x0001003Cu);

// The rest of the layout drivers index into: the header's first and last
// words, the four CPU I/O slots, and the table's end after MmiHandlerUnRegister
// (the 64-bit signature aligns the whole table at 8, hence 4 bytes of tail).
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, Hdr.Signature) == 0x00);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, Hdr.Reserved) == 0x14);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmIo.Mem.Read) == 0x24);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmIo.Mem.Write) == 0x28);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmIo.Io.Read) == 0x2C);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmIo.Io.Write) == 0x30);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmiHandlerUnRegister) + sizeof(VOID *) == 0x84);
static_assert(alignof(EFI_MM_SYSTEM_TABLE) == 8 && sizeof(EFI_MM_SYSTEM_TABLE) == 0x88);
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20 &&
              offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);
static_assert(offsetof(EFI_MM_ENTRY_CONTEXT, CurrentlyExecutingCpu) == 4 &&
              offsetof(EFI_MM_ENTRY_CONTEXT, CpuSaveState) == 16);

constinit EFI_MM_SYSTEM_TABLE *gMmst = nullptr;

} // namespace Halvard
