/*
 * Checks how EFI statuses become the errno values of reads, writes and unlinks on the mount. ROWS
 * holds the expected values, which one test compares with ErrnoOf and WriteErrnoOf. A second test
 * goes the other way, from STATUS_ERRNOS to ROWS, so an entry added to that table without a
 * matching row here fails. The last test reuses the statuses of ROWS for unlink.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "StatusText.h"
#include "varctl/mount/EfivarfsErrno.h"

namespace VarctlMount {
namespace {

struct Row {
  EFI_STATUS Status;
  int Errno;      // of a read, a lookup, a listing
  int WriteErrno; // of a write
};

// Reads and writes part in two rows: EFI_NOT_FOUND gives ENOENT or EIO, and EFI_NO_RESPONSE gives
// EIO or EFBIG.
constexpr Row ROWS[] = {
    {EFI_SUCCESS, 0, 0},
    {EFI_INVALID_PARAMETER, EINVAL, EINVAL},
    {EFI_OUT_OF_RESOURCES, ENOSPC, ENOSPC},
    {EFI_DEVICE_ERROR, EIO, EIO},
    {EFI_WRITE_PROTECTED, EROFS, EROFS},
    {EFI_SECURITY_VIOLATION, EACCES, EACCES},
    {EFI_NOT_FOUND, ENOENT, EIO},
    {EFI_ABORTED, EINTR, EINTR},
    {EFI_NO_RESPONSE, EIO, EFBIG},
    // Statuses efivarfs does not tell apart.
    {EFI_UNSUPPORTED, EINVAL, EINVAL},
    {EFI_ACCESS_DENIED, EINVAL, EINVAL},
    {EFI_NOT_AVAILABLE_YET, EINVAL, EINVAL},
    {EFI_BUFFER_TOO_SMALL, EINVAL, EINVAL},
};

TEST(EfivarfsErrno, EachStatusGivesTheErrnoEfivarfsGives) {
  for (const Row &Each : ROWS) {
    SCOPED_TRACE(HostText::StatusName(Each.Status));
    EXPECT_EQ(ErrnoOf(Each.Status), Each.Errno);
    EXPECT_EQ(WriteErrnoOf(Each.Status), Each.WriteErrno);
  }
}

TEST(EfivarfsErrno, EveryRowOfTheTableIsCheckedHere) {
  for (const StatusErrno &Entry : STATUS_ERRNOS) {
    SCOPED_TRACE(HostText::StatusName(Entry.Status));
    bool Found = false;
    for (const Row &Each : ROWS)
      Found = Found || (Each.Status == Entry.Status && Each.Errno == Entry.Errno);
    EXPECT_TRUE(Found);
  }
}

TEST(EfivarfsErrno, AnUnlinkTheServiceRefusesIsEinvalWhateverTheStatus) {
  EXPECT_EQ(UnlinkErrnoOf(EFI_SUCCESS), 0);
  for (const Row &Each : ROWS) {
    // Success is checked above and is the one status here that must not give EINVAL.
    if (Each.Status == EFI_SUCCESS)
      continue;
    SCOPED_TRACE(HostText::StatusName(Each.Status));
    EXPECT_EQ(UnlinkErrnoOf(Each.Status), EINVAL);
  }
}

} // namespace
} // namespace VarctlMount
