// `varctl mount --namespace -- COMMAND...`: one command run where the tools
// look for efivarfs, without touching the machine's own mounts. This
// process enters a mount namespace of its own, private from the root down,
// where a tmpfs over /sys/firmware holds efi/efivars for the mount; the
// command runs in it with
//   - EFIVARFS_PATH=/sys/firmware/efi/efivars/, which libefivar (efivar,
//     efibootmgr, mokutil) takes in place of the statfs magic a FUSE mount
//     cannot have;
//   - on its PATH first, a `mount` that runs the real one and shows this
//     mount's type "fuse.efivarfs" as "efivarfs", the one thing efitools
//     (efi-readvar, efi-updatevar) find efivarfs by. The kernel names every
//     FUSE filesystem "fuse.SUBTYPE", so its own listing cannot say it.
// Both go away with the namespace when this process ends.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace VarctlMount {

inline constexpr const char *NAMESPACE_MOUNT_POINT = "/sys/firmware/efi/efivars";

// Enters the namespace and makes the mount point. Throws MountError (not
// root, no namespaces here).
void EnterMountNamespace();

// Starts Command (a program found on PATH, and its arguments) in the
// namespace, as described above. Throws MountError when it cannot fork.
pid_t StartNamespaceCommand(const std::vector<std::string> &Command);

} // namespace VarctlMount
