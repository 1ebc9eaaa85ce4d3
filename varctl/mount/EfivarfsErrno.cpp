/*
 * Finds the errno of a status by searching one table in order; writes and unlinks then replace
 * some results with their own.
 */
#include "varctl/mount/EfivarfsErrno.h"

namespace VarctlMount {

int ErrnoOf(EFI_STATUS Status) {
  for (const StatusErrno &Row : STATUS_ERRNOS) {
    if (Row.Status == Status)
      return Row.Errno;
  }
  return EINVAL;
}

int WriteErrnoOf(EFI_STATUS Status) {
  if (Status == EFI_NO_RESPONSE)
    return EFBIG;
  const int Errno = ErrnoOf(Status);
  return Errno == ENOENT ? EIO : Errno;
}

int UnlinkErrnoOf(EFI_STATUS Status) {
  return Status == EFI_SUCCESS ? 0 : EINVAL;
}

} // namespace VarctlMount
