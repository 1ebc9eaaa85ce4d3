// Page permissions of the partition's own memory, which only the partition
// manager's memory-permission service can change: one direct request per
// query or change. The service applies a change to whole 4 KiB pages.
#pragma once

#include "EfiStatus.h"
#include "core/loader/ImageLoadRecord.h"

namespace Halvard {

inline constexpr UINT64 PERMISSION_PAGE_SIZE = 4096;

// The permission word of the page holding Address; 0 when the request fails.
// Returns the decoded status of the service's reply.
[[nodiscard]] EFI_STATUS QueryPagePermissions(UINT64 Address, UINT32 *Permissions);

// Sets the permission word of the pages from Address (not rounded) for
// Length bytes, rounded up to whole pages. Returns the decoded reply status.
[[nodiscard]] EFI_STATUS ChangePagePermissions(UINT64 Address, UINT64 Length, UINT32 Permissions);

// Each queries the current word first (its failure is returned and nothing
// changes), then sets the word with one property changed.
[[nodiscard]] EFI_STATUS SetPagesReadOnly(UINT64 Address, UINT64 Length);
[[nodiscard]] EFI_STATUS SetPagesReadWrite(UINT64 Address, UINT64 Length);
[[nodiscard]] EFI_STATUS SetPagesNoExecute(UINT64 Address, UINT64 Length);
[[nodiscard]] EFI_STATUS SetPagesExecutable(UINT64 Address, UINT64 Length);

// Tightens a relocated image's pages by its section table: code read-only
// and executable, constants read-only, writable data left as it is. An image
// whose sections share pages (alignment below 4 KiB) is made executable as a
// whole. Sections that reach outside the image are left alone. Failures of
// the permission requests are ignored.
void ApplyImagePermissions(const IMAGE_LOAD_RECORD *Image);

} // namespace Halvard
