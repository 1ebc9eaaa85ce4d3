// The daemon: `varctl serve --socket PATH [options]` boots the partition
// once, as the run options say, and serves varctl command lines from clients
// on the Unix socket PATH (see DaemonProtocol.h), one request at a time,
// each run whole, with the output and exit status the command has when run
// directly.
//
// Only the daemon's own user is served: the socket is created with
// permissions for its owner only, and each peer's credentials are checked.
// Everything runs on one thread: the partition is always started from the
// thread that lives as long as the daemon (its death signal follows that
// thread), and a request's paths are the client's own because the daemon
// works in the client's directory while it runs that request. A partition
// that dies is reported on stderr and started again on the same store.
// SIGTERM (or SIGINT) stops the daemon once the request in hand is done:
// the socket is removed, the partition stopped, and the exit status is 0.
#pragma once

#include <string>

#include "front/RunOptions.h"

namespace Varctl::Daemon {

// Serves on SocketPath until told to stop; returns the exit status. Refuses
// to start (EXIT_FAILED, with the reason on stderr) when PATH is a socket
// another daemon answers on or anything but a socket; a stale socket left
// by a daemon that is gone is replaced.
int Serve(const std::string &SocketPath, const Front::RunOptions &Run);

} // namespace Varctl::Daemon
