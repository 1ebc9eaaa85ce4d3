// One run of the platform for a program that boots the partition (the
// platform front, varctl): the host platform set up from the run options,
// the partition booted, the program's own work done on it, and every way the
// run can fail turned into the exit status both programs share.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "front/ExitStatus.h"
#include "front/RunOptions.h"
#include "platform/HostPlatform.h"

namespace Front {

// Boots the partition as Options say and returns what Work returns on the
// booted platform. When the run fails instead, says why on stderr (after
// "Program: ") and returns EXIT_FAILED; a power cut the run asked for prints
// "power cut" on stderr and returns EXIT_POWER_CUT. With --rpmb-stats the
// RPMB counts of the whole run go to stderr at the end, however it ended.
// Failed, when given, is told of every such end (the exit status and why)
// and writes stdout's account of it.
int RunPlatform(
    const std::string &Program, const RunOptions &Options,
    const std::function<int(Platform::HostPlatform &, const Platform::BootResult &)> &Work,
    const std::function<void(int Exit, const std::string &Why)> &Failed = {});

// Returns what Body returns, or, when it throws, the exit status of that
// failure as RunPlatform gives it, with its message on Err (after
// "Program: ", or "power cut"); Failed, when given, as RunPlatform's.
// For programs that run several commands on one boot and report each one's
// ending to its own streams.
int RunGuarded(const std::string &Program, std::ostream &Err, const std::function<int()> &Body,
               const std::function<void(int Exit, const std::string &Why)> &Failed = {});

} // namespace Front
