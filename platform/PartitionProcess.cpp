#include "platform/PartitionProcess.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "HostError.h"
#include "platform/PartitionEnvironment.h"
#include "platform/ProgramStart.h"

extern char **environ;

namespace Platform {

PartitionProcess::PartitionProcess(const std::string &Program, const Protocol::Hello &Hello,
                                   int MemoryFd, int NsBufferFd) {
  int Pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, Pair) != 0)
    throw Host::Error(std::string("cannot create the partition's socket: ") + std::strerror(errno));
  Socket = Pair[0];

  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  // dup2 clears close-on-exec on the copy (even when the numbers are equal).
  posix_spawn_file_actions_adddup2(&Actions, Pair[1], Protocol::PARTITION_SOCKET_FD);
  // Nothing of the platform's beyond stdio and the socket: a descriptor it
  // opened without close-on-exec (a trace file, a store) is not the
  // partition's to touch.
  posix_spawn_file_actions_addclosefrom_np(&Actions, Protocol::PARTITION_SOCKET_FD + 1);
  // Only what the sanitizers read of the platform's environment.
  std::vector<std::string> Environment = PartitionEnvironment(environ);
  std::vector<char *> Envp;
  for (std::string &Entry : Environment)
    Envp.push_back(Entry.data());
  Envp.push_back(nullptr);
  const int Error = SpawnProgram(
      &Child, {Program, Protocol::SOCKET_OPTION, std::to_string(Protocol::PARTITION_SOCKET_FD)},
      &Actions, Envp.data());
  posix_spawn_file_actions_destroy(&Actions);
  close(Pair[1]);
  if (Error != 0) {
    close(Socket);
    Socket = -1;
    Child = -1;
    throw Host::Error("cannot start the partition program " + Program + ": " +
                      std::strerror(Error));
  }

  if (const int SendError = Protocol::SendHello(Socket, Hello, MemoryFd, NsBufferFd);
      SendError != 0) {
    Ending How = End();
    throw Host::Error("cannot hand the partition its memory (" +
                      std::string(std::strerror(SendError)) + "); the partition " + How.Text);
  }
}

PartitionProcess::~PartitionProcess() {
  if (Child > 0)
    End();
  if (Socket >= 0)
    close(Socket);
}

PartitionProcess::Wait PartitionProcess::Receive(std::chrono::milliseconds Timeout, Incoming *Out) {
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  Protocol::SpinForMessage(Socket);
  for (;;) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    pollfd Poll{Socket, POLLIN, 0};
    const int Ready =
        poll(&Poll, 1, static_cast<int>(std::clamp<int64_t>(Left.count(), 0, INT_MAX)));
    if (Ready < 0 && errno == EINTR)
      continue;
    if (Ready == 0)
      return Wait::TimedOut;
    if (Ready < 0)
      return Wait::Closed;
    // The largest message the partition sends is a notice.
    alignas(8) unsigned char Packet[sizeof(Protocol::Notice) + 8];
    const ssize_t Got = recv(Socket, Packet, sizeof(Packet), 0);
    if (Got < 0 && errno == EINTR)
      continue;
    if (Got <= 0)
      return Wait::Closed;
    Protocol::Kind Type;
    std::memcpy(&Type, Packet, sizeof(Type));
    if (Type == Protocol::Kind::Call && Got == static_cast<ssize_t>(sizeof(Protocol::Call))) {
      Out->IsCall = true;
      std::memcpy(&Out->Call, Packet, sizeof(Out->Call));
      return Wait::Message;
    }
    if (Type == Protocol::Kind::Notice && Got == static_cast<ssize_t>(sizeof(Protocol::Notice))) {
      Out->IsCall = false;
      std::memcpy(&Out->Notice, Packet, sizeof(Out->Notice));
      Out->Notice.Name[sizeof(Out->Notice.Name) - 1] = '\0';
      Out->Notice.Text[sizeof(Out->Notice.Text) - 1] = '\0';
      return Wait::Message;
    }
    // A malformed packet means the partition program is not what we started;
    // it is not served any further.
    return Wait::Malformed;
  }
}

PartitionProcess::Delivery PartitionProcess::Send(const Protocol::Reply &Reply) {
  for (;;) {
    // Never blocks: a partition that waits for this reply has read every
    // earlier one, so only one that stopped reading can fill its queue.
    const ssize_t Sent = send(Socket, &Reply, sizeof(Reply), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (Sent == static_cast<ssize_t>(sizeof(Reply)))
      return Delivery::Sent;
    if (Sent < 0 && errno == EINTR)
      continue;
    return Sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Delivery::NotReading
                                                                 : Delivery::Gone;
  }
}

PartitionProcess::Ending PartitionProcess::End() {
  if (Reaped || Child <= 0)
    return Ended;
  // Harmless when it is already dead: the status it ended with stays.
  kill(Child, SIGKILL);
  int Status = 0;
  while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
  }
  Reaped = true;
  if (WIFSIGNALED(Status)) {
    Ended.Signal = WTERMSIG(Status);
    const char *Abbrev = sigabbrev_np(Ended.Signal);
    Ended.Text = "was killed by signal " + std::to_string(Ended.Signal) + " (SIG" +
                 (Abbrev ? Abbrev : "?") + ", " + strsignal(Ended.Signal) + ")";
  } else if (WIFEXITED(Status)) {
    Ended.ExitStatus = WEXITSTATUS(Status);
    Ended.Text = "exited with status " + std::to_string(Ended.ExitStatus);
  } else {
    Ended.Text = "ended with wait status " + std::to_string(Status);
  }
  return Ended;
}

} // namespace Platform
