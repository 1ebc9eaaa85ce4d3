/*
 * Lists a protocol's handles in two calls. The buffer stays with a local owner until the second
 * call succeeds, so a failure frees it and leaves the caller's outputs empty.
 */
#include "base/HandleBuffer.h"

#include <utility>

EFI_STATUS LocateHandleBuffer(const EFI_MM_SYSTEM_TABLE *Mmst, const EFI_GUID *Protocol,
                              UINTN *Count, PoolBuffer *Handles) {
  *Count = 0;
  *Handles = PoolBuffer();
  // The database takes a mutable GUID pointer but does not write it.
  EFI_GUID *Guid = const_cast<EFI_GUID *>(Protocol);
  UINTN Size = 0;
  const EFI_STATUS Status = Mmst->MmLocateHandle(ByProtocol, Guid, nullptr, &Size, nullptr);
  if (Status != EFI_SUCCESS && Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_NOT_FOUND;
  }
  PoolBuffer List;
  if (EFI_ERROR(PoolBuffer::Allocate(Mmst, Size, &List))) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Size goes in as the capacity and may come back changed, so the count is taken after this call.
  RETURN_IF_ERROR(Mmst->MmLocateHandle(ByProtocol, Guid, nullptr, &Size, List.Get<EFI_HANDLE>()));
  *Count = Size / sizeof(EFI_HANDLE);
  *Handles = std::move(List);
  return EFI_SUCCESS;
}
