// The client side of the daemon: `varctl --socket PATH COMMAND ...` sends
// the command's words to the daemon on PATH (see DaemonProtocol.h), with its
// working directory and umask, and for a session its whole standard input;
// then writes out what the command wrote, in the order it wrote it, and
// ends with the command's exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "varctl/DaemonProtocol.h"

namespace Varctl::Daemon {

// Sends Asked to the daemon on SocketPath and returns its answer. Empty when
// the daemon cannot be reached, is not the user's own, or gives no answer:
// Why then says so, for the person at the terminal, and Exit is what varctl
// exits with for it (EXIT_FAILED, or EXIT_USAGE for a path too long).
std::optional<Reply> Exchange(const std::string &SocketPath, const Request &Asked, std::string &Why,
                              int &Exit);

// Returns the command's exit status, or EXIT_FAILED (the reason on stderr)
// when the daemon cannot be reached, is not the user's own, or gives no
// answer, and EXIT_USAGE when the session's input is more than a request
// holds.
int RunRemote(const std::string &SocketPath, const std::vector<std::string> &Words,
              bool SendsInput);

} // namespace Varctl::Daemon
