// The errno values the mount answers with, as Linux's efivarfs gives them
// for the statuses of the variable service: a file operation fails the way
// the tools already know from efivarfs on real firmware.
#pragma once

#include <cerrno>

#include "EfiStatus.h"

namespace VarctlMount {

struct StatusErrno {
  EFI_STATUS Status;
  int Errno;
};

// The statuses efivarfs tells apart; every other status is EINVAL, as there.
inline constexpr StatusErrno STATUS_ERRNOS[] = {
    {EFI_SUCCESS, 0},
    {EFI_INVALID_PARAMETER, EINVAL},
    {EFI_OUT_OF_RESOURCES, ENOSPC},
    {EFI_DEVICE_ERROR, EIO},
    {EFI_WRITE_PROTECTED, EROFS},
    {EFI_SECURITY_VIOLATION, EACCES},
    {EFI_NOT_FOUND, ENOENT},
    {EFI_ABORTED, EINTR},
    // A request the service dropped without an answer did not happen: the
    // caller must not take it for a refusal of its arguments.
    {EFI_NO_RESPONSE, EIO},
};

// The errno of Status: 0 for EFI_SUCCESS, EINVAL for a status the table
// does not hold.
int ErrnoOf(EFI_STATUS Status);

// The errno of a write (a SetVariable) that Status refused. A write that
// the service answers with EFI_NOT_FOUND (an empty write to a variable that
// does not exist) is EIO, as efivarfs has it: ENOENT would say the file is
// not there. A SetVariable the service leaves unanswered is EFBIG: it drops
// a well-formed request unanswered only when its payload is more than the
// service takes in one request.
int WriteErrnoOf(EFI_STATUS Status);

// The errno of an unlink the service refused: EINVAL, whatever the status,
// as efivarfs has it.
int UnlinkErrnoOf(EFI_STATUS Status);

} // namespace VarctlMount
