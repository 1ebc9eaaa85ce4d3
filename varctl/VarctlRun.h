// What one varctl command line does, whoever runs it: varctl itself on a
// fresh boot, or the daemon (`varctl serve`) on the boot it keeps. Both read
// the words the same way and run the command on a booted partition with
// the same output and exit status; only the streams differ.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "front/RunOptions.h"
#include "platform/HostPlatform.h"
#include "varctl/VarctlCommand.h"

namespace Varctl {

// A command line split into its run options and the command's own words.
struct Invocation {
  Front::RunOptions Run;
  std::vector<std::string> RunOptionsGiven; // their names, in order
  std::vector<std::string_view> CommandWords;
};

// Takes the run options out of Words (before or after the command) and
// checks them. Throws Host::UsageError.
Invocation SplitRunOptions(const std::vector<std::string_view> &Words);

// A client of the daemon runs on the daemon's boot: the run options, which
// say how to boot, are not its to give. Throws Host::UsageError
// naming the first one given.
void RefuseRunOptionsWithSocket(const Invocation &Split);

// Runs C on the partition that Boot started: a session reads its commands
// from In. Returns the exit status. The platform's failures are thrown, for
// Front::RunGuarded.
int RunBooted(Platform::HostPlatform &Host, const Platform::BootResult &Boot, const Command &C,
              std::istream &In, std::ostream &Out, std::ostream &Err);

// For Front::RunPlatform and RunGuarded: with C.Json, writes the
// JSON document of a run that failed on Out; otherwise nothing (empty).
std::function<void(int Exit, const std::string &Why)> FailureReporter(const Command &C,
                                                                      std::ostream &Out);

} // namespace Varctl
