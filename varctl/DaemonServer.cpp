#include "varctl/DaemonServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <list>
#include <optional>
#include <sstream>
#include <streambuf>

#include "HostError.h"
#include "client/CommunicateError.h"
#include "front/RunPlatform.h"
#include "varctl/DaemonProtocol.h"
#include "varctl/SignalPipe.h"
#include "varctl/VarctlRun.h"

namespace Varctl::Daemon {

namespace {

using Front::EXIT_DONE;
using Front::EXIT_FAILED;
using Front::EXIT_USAGE;
using Host::UsageError;

constexpr size_t MAX_CLIENTS = 64;
// How long a client may take to read its answer before it is dropped.
constexpr int REPLY_LIMIT_MS = 30000;

// One line on the daemon's stderr, written whole.
void Report(const std::string &Line) {
  const std::string Text = "varctl serve: " + Line + "\n";
  std::cerr.write(Text.data(), static_cast<std::streamsize>(Text.size()));
  std::cerr.flush();
}

std::string Reason(int Error) {
  return std::strerror(Error);
}

sockaddr_un AddressOf(const std::string &Path) {
  sockaddr_un Address = {};
  Address.sun_family = AF_UNIX;
  if (Path.size() >= sizeof(Address.sun_path))
    throw Host::Error("the socket path " + Path + " is longer than the " +
                      std::to_string(sizeof(Address.sun_path) - 1) +
                      " bytes a Unix socket's name may have");
  std::memcpy(Address.sun_path, Path.c_str(), Path.size() + 1);
  return Address;
}

// Makes Path free for a new socket: nothing there, or a socket nobody
// answers on (left by a daemon that was killed), which is removed.
void ClaimPath(const std::string &Path) {
  const sockaddr_un Address = AddressOf(Path);
  struct stat Status = {};
  if (lstat(Path.c_str(), &Status) != 0) {
    if (errno == ENOENT)
      return;
    throw Host::Error("cannot look at " + Path + ": " + Reason(errno));
  }
  if (!S_ISSOCK(Status.st_mode))
    throw Host::Error(Path + " is there and is not a socket; it is left as it is");
  const int Probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Probe < 0)
    throw Host::Error("cannot make a socket: " + Reason(errno));
  const int Connected =
      connect(Probe, reinterpret_cast<const sockaddr *>(&Address), sizeof(Address));
  const int Error = errno;
  close(Probe);
  if (Connected == 0)
    throw Host::Error("another daemon answers on " + Path +
                      "; stop it first (or serve on another socket)");
  if (Error != ECONNREFUSED)
    throw Host::Error("cannot tell whether " + Path + " is in use: " + Reason(Error));
  if (unlink(Path.c_str()) != 0 && errno != ENOENT)
    throw Host::Error("cannot remove the stale socket " + Path + ": " + Reason(errno));
  Report("replaced the stale socket " + Path);
}

// The listening socket at Path, created for its owner only: the umask is
// narrowed around bind, so there is no moment at which others may connect.
// Removed again on destruction, if it is still ours.
class Listener {
public:
  explicit Listener(const std::string &SocketPath) : Path(SocketPath) {
    const sockaddr_un Address = AddressOf(Path);
    Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (Fd < 0)
      throw Host::Error("cannot make a socket: " + Reason(errno));
    const mode_t Before = umask(0177);
    const int Bound = bind(Fd, reinterpret_cast<const sockaddr *>(&Address), sizeof(Address));
    const int Error = errno;
    umask(Before);
    if (Bound != 0) {
      close(Fd);
      throw Host::Error("cannot create the socket " + Path + ": " + Reason(Error));
    }
    struct stat Status = {};
    if (stat(Path.c_str(), &Status) == 0) {
      Device = Status.st_dev;
      Inode = Status.st_ino;
    }
    if (listen(Fd, SOMAXCONN) != 0) {
      const int ListenError = errno;
      Remove();
      close(Fd);
      throw Host::Error("cannot listen on " + Path + ": " + Reason(ListenError));
    }
  }
  ~Listener() {
    close(Fd);
    Remove();
  }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  int Descriptor() const { return Fd; }

private:
  void Remove() {
    struct stat Status = {};
    if (lstat(Path.c_str(), &Status) == 0 && Status.st_dev == Device && Status.st_ino == Inode)
      unlink(Path.c_str());
  }

  std::string Path;
  int Fd = -1;
  dev_t Device = 0;
  ino_t Inode = 0;
};

// Output written to two streams, kept in the order it was written, so the
// client can replay it as the command wrote it.
class OrderedOutput {
public:
  std::ostream &Out() { return OutStream; }
  std::ostream &Err() { return ErrStream; }
  std::vector<Chunk> Take() {
    OutStream.flush();
    ErrStream.flush();
    return std::move(Chunks);
  }
  size_t Size() const { return Bytes; }

private:
  class Buffer : public std::streambuf {
  public:
    Buffer(OrderedOutput &Into, Stream Which) : Owner(Into), To(Which) {}

  protected:
    int overflow(int Character) override {
      if (Character != traits_type::eof()) {
        const char Byte = static_cast<char>(Character);
        Owner.Append(To, std::string_view(&Byte, 1));
      }
      return traits_type::not_eof(Character);
    }
    std::streamsize xsputn(const char *Text, std::streamsize Count) override {
      Owner.Append(To, std::string_view(Text, static_cast<size_t>(Count)));
      return Count;
    }

  private:
    OrderedOutput &Owner;
    Stream To;
  };

  void Append(Stream To, std::string_view Text) {
    if (Chunks.empty() || Chunks.back().To != To)
      Chunks.push_back({To, {}});
    Chunks.back().Bytes.append(Text);
    Bytes += Text.size();
  }

  std::vector<Chunk> Chunks;
  size_t Bytes = 0;
  Buffer OutBuffer{*this, Stream::Out};
  Buffer ErrBuffer{*this, Stream::Err};
  std::ostream OutStream{&OutBuffer};
  std::ostream ErrStream{&ErrBuffer};
};

// Works in the client's directory, with the client's umask, for one
// request, and goes back to the daemon's own afterwards.
class InClientDirectory {
public:
  InClientDirectory(int Home, const Request &R) : Own(Home) {
    if (chdir(R.Directory.c_str()) != 0) {
      Error = Reason(errno);
      return;
    }
    Entered = true;
    Mask = umask(static_cast<mode_t>(R.Umask));
  }
  ~InClientDirectory() {
    if (!Entered)
      return;
    umask(Mask);
    if (fchdir(Own) != 0)
      Report("cannot go back to the daemon's own directory: " + Reason(errno));
  }
  InClientDirectory(const InClientDirectory &) = delete;
  InClientDirectory &operator=(const InClientDirectory &) = delete;

  bool Entered = false;
  std::string Error;

private:
  int Own;
  mode_t Mask = 022;
};

struct Client {
  int Fd = -1;
  pid_t Pid = 0;
  FrameReader Frame;
};

class Server {
public:
  Server(Platform::HostPlatform &Platform, const Platform::BootResult &First, int Listening,
         int Home)
      : Host(Platform), Boot(First), ListenFd(Listening), HomeFd(Home) {
    Watch();
  }
  ~Server() {
    for (Client &Each : Clients)
      close(Each.Fd);
    if (WatchFd >= 0)
      close(WatchFd);
  }

  void Run() {
    while (!SignalPipe::Stopped()) {
      std::vector<pollfd> Polls = {
          {SignalPipe::Fd(), POLLIN, 0}, {ListenFd, POLLIN, 0}, {WatchFd, POLLIN, 0}};
      for (const Client &Each : Clients)
        Polls.push_back({Each.Fd, POLLIN, 0});
      if (poll(Polls.data(), Polls.size(), -1) < 0) {
        if (errno == EINTR)
          continue;
        throw Host::Error("cannot wait for clients: " + Reason(errno));
      }
      if (SignalPipe::Stopped())
        break;
      if (Polls[2].revents != 0)
        Restart("the partition ended between requests");
      // The clients polled, in the order of Polls; new ones wait for the next round.
      auto Each = Clients.begin();
      for (size_t I = 3; I < Polls.size() && !SignalPipe::Stopped(); ++I) {
        auto This = Each++;
        if (Polls[I].revents != 0 && !ReadFrom(*This)) {
          close(This->Fd);
          Clients.erase(This);
        }
      }
      if ((Polls[1].revents & POLLIN) != 0)
        Accept();
    }
    Report("stopping: the request in hand is done");
  }

private:
  // Follows the partition between requests, where nothing else would see it
  // end: a process descriptor becomes readable when its process is gone.
  void Watch() {
    if (WatchFd >= 0)
      close(WatchFd);
    WatchFd = -1;
#ifdef SYS_pidfd_open
    if (Host.Running())
      WatchFd = static_cast<int>(syscall(SYS_pidfd_open, Host.PartitionPid(), 0));
#endif
  }

  void Restart(const std::string &Why) {
    Report(Why + "; restarting it");
    try {
      Boot = Host.Reboot();
      Report("the partition restarted (pid " + std::to_string(Host.PartitionPid()) + ")");
    } catch (const std::exception &Error) {
      Report(std::string("the partition did not restart: ") + Error.what() +
             "; trying again at the next request");
    }
    Watch();
  }

  void Accept() {
    for (;;) {
      const int Fd = accept4(ListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (Fd < 0)
        return;
      ucred Peer = {};
      socklen_t Size = sizeof(Peer);
      if (getsockopt(Fd, SOL_SOCKET, SO_PEERCRED, &Peer, &Size) != 0 || Peer.uid != geteuid()) {
        Report("refused a client of uid " + std::to_string(Peer.uid) + " (pid " +
               std::to_string(Peer.pid) + "): only uid " + std::to_string(geteuid()) +
               " is served");
        close(Fd);
        continue;
      }
      if (Clients.size() >= MAX_CLIENTS) {
        Report("refused pid " + std::to_string(Peer.pid) + ": " + std::to_string(MAX_CLIENTS) +
               " clients are waiting already");
        close(Fd);
        continue;
      }
      Clients.push_back({Fd, Peer.pid, {}});
    }
  }

  // Reads what the client sent; serves its request once it is whole. FALSE
  // when the client is done with (served, gone, or dropped).
  bool ReadFrom(Client &C) {
    char Bytes[65536];
    const ssize_t Got = recv(C.Fd, Bytes, sizeof(Bytes), 0);
    if (Got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
      return true;
    if (Got <= 0)
      return false;
    switch (C.Frame.Feed(std::string_view(Bytes, static_cast<size_t>(Got)))) {
    case FrameReader::State::NeedMore:
      return true;
    case FrameReader::State::TooLarge:
      Report("dropped pid " + std::to_string(C.Pid) + ": it announced a frame of " +
             std::to_string(*C.Frame.Announced()) + " bytes; a frame holds at most " +
             std::to_string(MAX_FRAME));
      return false;
    case FrameReader::State::Complete:
      break;
    }
    if (const std::optional<Request> Asked = Decoded(C.Frame.Body()))
      return Answer(C, *Asked);
    Report("dropped pid " + std::to_string(C.Pid) + ": what it sent is not a request");
    return false;
  }

  // The request in Body, or nothing when it is none. The bytes are another
  // process's: whatever decoding them throws ends with that client, never
  // with the daemon.
  static std::optional<Request> Decoded(std::string_view Body) {
    try {
      return DecodeRequest(Body);
    } catch (const std::exception &) {
      return std::nullopt;
    }
  }

  // Serves C's request and sends the answer. FALSE: C is done with.
  bool Answer(Client &C, const Request &Asked) {
    std::string Body = EncodeReply(Serve(Asked, C.Pid));
    if (Body.size() > MAX_FRAME)
      Body = EncodeReply({Front::EXIT_FAILED,
                          {{Stream::Err, "varctl: the answer is " + std::to_string(Body.size()) +
                                             " bytes; the daemon sends at most " +
                                             std::to_string(MAX_FRAME) + "\n"}}});
    if (!SendFrame(C.Fd, Body, REPLY_LIMIT_MS))
      Report("pid " + std::to_string(C.Pid) + " did not take its answer; it is dropped");
    if (!Host.Running())
      Restart(LastFailure.empty() ? "the partition is not running" : LastFailure);
    return false;
  }

  Reply Serve(const Request &R, pid_t Pid) {
    OrderedOutput Output;
    const int Exit = Run(R, Pid, Output.Out(), Output.Err());
    return {Exit, Output.Take()};
  }

  int Run(const Request &R, pid_t Pid, std::ostream &Out, std::ostream &Err) {
    const InClientDirectory Inside(HomeFd, R);
    if (!Inside.Entered) {
      Err << "varctl: the daemon cannot work in your directory " << R.Directory << ": "
          << Inside.Error << "\n";
      return EXIT_FAILED;
    }
    Command C;
    const std::vector<std::string_view> Words(R.Words.begin(), R.Words.end());
    try {
      const Invocation Split = SplitRunOptions(Words);
      RefuseRunOptionsWithSocket(Split);
      C = ParseCommand(Split.CommandWords);
      if ((C.Kind == CommandKind::Serve || C.Kind == CommandKind::Mount) && !C.Help)
        throw UsageError{C.Text.substr(0, C.Text.find(' ')) +
                         " runs from the command line, not through a daemon"};
    } catch (const UsageError &Error) {
      Report("pid " + std::to_string(Pid) + ": a command line that cannot be run");
      return ReportUsageError(Words, Error.what(), Out, Err);
    }
    Report("pid " + std::to_string(Pid) + ": " + C.Text);
    if (C.Help || NeedsNoPartition(C))
      return RunWithoutPartition(C, Out, Err);
    if (!Host.Running())
      Restart(LastFailure.empty() ? "the partition is not running" : LastFailure);
    LastFailure.clear();
    std::istringstream In(R.Input);
    return Front::RunGuarded(
        "varctl", Err,
        [&] {
          try {
            return RunBooted(Host, Boot, C, In, Out, Err);
          } catch (const std::exception &Error) {
            LastFailure = Error.what();
            throw;
          }
        },
        FailureReporter(C, Out));
  }

  Platform::HostPlatform &Host;
  Platform::BootResult Boot;
  int ListenFd;
  int HomeFd;
  int WatchFd = -1;
  std::list<Client> Clients;
  std::string LastFailure;
};

} // namespace

int Serve(const std::string &SocketPath, const Front::RunOptions &Run) {
  std::string Path;
  const int Home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int Started = Front::RunGuarded("varctl serve", std::cerr, [&] {
    if (Home < 0)
      throw Host::Error("cannot hold on to the working directory: " + Reason(errno));
    // Absolute: the daemon works in its clients' directories in between.
    Path = std::filesystem::absolute(SocketPath).string();
    ClaimPath(Path);
    SignalPipe::Install({SIGTERM, SIGINT});
    return EXIT_DONE;
  });
  if (Started != EXIT_DONE)
    return Started;
  const auto Serving = [&](Platform::HostPlatform &Host, const Platform::BootResult &Boot) {
    std::optional<Listener> Listening(std::in_place, Path);
    Report("serving on " + Path + " (partition pid " + std::to_string(Host.PartitionPid()) + ")");
    Server(Host, Boot, Listening->Descriptor(), Home).Run();
    // Nobody new is let in, then the partition stops, then the socket goes.
    Host.Shutdown();
    Listening.reset();
    Report("stopped");
    return EXIT_DONE;
  };
  return Front::RunPlatform("varctl serve", Run, Serving);
}

} // namespace Varctl::Daemon
