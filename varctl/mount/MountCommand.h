// `varctl mount`: the partition's variables as Linux's efivarfs shows
// them, for the tools that work on efivarfs (efivar, efibootmgr, mokutil,
// efitools), unchanged.
//
//   varctl [run options] mount DIR                    mounts at DIR until unmounted
//   varctl [run options] mount --namespace -- COMMAND...
//                                                     runs COMMAND with the mount at
//                                                     /sys/firmware/efi/efivars, in a
//                                                     mount namespace of its own
//   varctl --socket PATH mount ...                    the same over a daemon's boot
//
// It boots the partition itself as the run options say, or uses the boot of
// the daemon on PATH. It ends when unmounted (fusermount3 -u DIR), on
// SIGTERM, SIGINT or SIGHUP, when the partition or the daemon goes away, or
// with --namespace when COMMAND ends (whose exit status it then exits
// with).
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "front/RunOptions.h"
#include "varctl/VarctlCommand.h"

namespace VarctlMount {

// Runs the mount C (a mount command) on a boot of its own (Socket empty)
// or on the daemon's, and returns the exit status: 0 once unmounted or
// stopped, COMMAND's with --namespace, EXIT_FAILED when it cannot mount or
// the partition went away. Its failures go to stderr; with C.Json its
// outcome is a JSON document on Out once it ends.
int RunMount(const Varctl::Command &C, const Front::RunOptions &Run,
             const std::optional<std::string> &Socket, std::ostream &Out);

} // namespace VarctlMount
