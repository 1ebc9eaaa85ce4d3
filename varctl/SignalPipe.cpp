/*
 * Turns signals into bytes on a nonblocking pipe, so that a poll loop wakes for them, and keeps a
 * flag for stop signals that draining the pipe does not clear. Until Install has made the pipe, Fd
 * returns -1.
 */
#include "varctl/SignalPipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "HostError.h"

namespace Varctl::SignalPipe {

namespace {

int Pipe[2] = {-1, -1};
volatile sig_atomic_t StopCame = 0;

void Wake() {
  const char Byte = 0;
  (void)!write(Pipe[1], &Byte, 1);
}

void OnStop(int) {
  // The write may change errno, which the interrupted code may be about to read.
  const int Saved = errno;
  // The flag goes up before the byte, so a loop woken by it already finds Stopped() true.
  StopCame = 1;
  Wake();
  errno = Saved;
}

void OnWake(int) {
  const int Saved = errno;
  Wake();
  errno = Saved;
}

void Handle(int Signal, void (*Handler)(int)) {
  struct sigaction Action = {};
  Action.sa_handler = Handler;
  Action.sa_flags = SA_RESTART | (Signal == SIGCHLD ? SA_NOCLDSTOP : 0);
  sigemptyset(&Action.sa_mask);
  sigaction(Signal, &Action, nullptr);
}

} // namespace

void Install(std::initializer_list<int> Stops, std::initializer_list<int> Wakes) {
  if (Pipe[0] < 0 && pipe2(Pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    throw Host::Error(std::string("cannot make the stop pipe: ") + std::strerror(errno));
  for (const int Signal : Stops)
    Handle(Signal, OnStop);
  for (const int Signal : Wakes)
    Handle(Signal, OnWake);
}

int Fd() {
  return Pipe[0];
}

bool Stopped() {
  return StopCame != 0;
}

void Drain() {
  char Bytes[64];
  while (read(Pipe[0], Bytes, sizeof(Bytes)) > 0) {
  }
}

} // namespace Varctl::SignalPipe
