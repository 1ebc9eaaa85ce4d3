// Signals for a loop that polls: each signal installed here writes a byte
// to one pipe that the loop polls beside its other descriptors, and a stop
// signal also sets a flag the loop reads. The daemon and the mount both end
// this way. One pipe a process.
#pragma once

#include <initializer_list>

namespace Varctl::SignalPipe {

// Makes the pipe (once) and installs the handlers: each of Stops sets
// Stopped() and wakes the pipe, each of Wakes only wakes it. Throws
// Host::Error when the pipe cannot be made.
void Install(std::initializer_list<int> Stops, std::initializer_list<int> Wakes = {});

// The end of the pipe to poll for POLLIN.
int Fd();

// TRUE once a stop signal has come.
bool Stopped();

// Reads what the signals wrote, so that the next poll waits again.
void Drain();

} // namespace Varctl::SignalPipe
