// varctl's help: the general text (`varctl --help`, `varctl help`) that
// lists the commands, and each command's own (`varctl get --help`,
// `varctl help get`) with examples.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Varctl {

// The help of the command named Name; empty for a word that names none.
std::optional<std::string> CommandHelp(std::string_view Name);

// The general help: usage, the commands one a line, the words NAME, A and
// G stand for, and last the run options.
std::string GeneralHelp();

} // namespace Varctl
