// The image entry and the driver's state.

#include "base/BaseMemory.h"
#include "base/DriverStartup.h"
#include "rpmb_fvb/RpmbFvb.h"

namespace Pellin {

constinit EFI_MM_SYSTEM_TABLE *gMmst = nullptr;
constinit RPMB_FVB_INSTANCE gRpmbFvbInstance = {};
constinit BOOLEAN FormatAwaitsJournal = FALSE;

EFI_STATUS RpmbFvbEntryPoint(EFI_HANDLE, EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  RETURN_IF_ERROR(DriverPrologue(MmSystemTable, gMmst));

  EFI_PHYSICAL_ADDRESS Mirror = 0;
  if (EFI_ERROR(gMmst->MmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, RPMB_MIRROR_PAGES,
                                       &Mirror)) ||
      Mirror == 0) {
    return EFI_OUT_OF_RESOURCES;
  }

  RPMB_FVB_INSTANCE &Instance = gRpmbFvbInstance;
  ZeroMem(&Instance, sizeof(Instance));
  FormatAwaitsJournal = FALSE;
  Instance.Signature = RPMB_FVB_SIGNATURE;
  Instance.Initialize = RpmbFvbInitialize;
  Instance.FvbProtocol.GetAttributes = RpmbFvbGetAttributes;
  Instance.FvbProtocol.SetAttributes = RpmbFvbSetAttributes;
  Instance.FvbProtocol.GetPhysicalAddress = RpmbFvbGetPhysicalAddress;
  Instance.FvbProtocol.GetBlockSize = RpmbFvbGetBlockSize;
  Instance.FvbProtocol.Read = RpmbFvbRead;
  Instance.FvbProtocol.Write = RpmbFvbWrite;
  Instance.FvbProtocol.EraseBlocks = RpmbFvbEraseBlocks;
  Instance.FvbProtocol.ParentHandle = nullptr;
  Instance.MemBaseAddress = Mirror;
  Instance.BlockSize = RPMB_BLOCK_SIZE;
  Instance.NumBlocks = RPMB_BLOCK_COUNT;

  // The variable service copies its region straight out of the mirror at its
  // own start-up, without a Read, so the mirror is loaded before anyone can
  // find the interface, whatever order the drivers start in. A failed load is
  // not fatal: the next Read or Write tries again.
  (void)Instance.Initialize(&Instance);

  EFI_GUID ProtocolGuid = MM_FVB_PROTOCOL_GUID;
  return gMmst->MmInstallProtocolInterface(&Instance.Handle, &ProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Instance.FvbProtocol);
}

} // namespace Pellin
