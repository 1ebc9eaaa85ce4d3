#include "varctl/DaemonClient.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "front/ExitStatus.h"
#include "varctl/DaemonProtocol.h"

namespace Varctl::Daemon {

namespace {

using Front::EXIT_FAILED;
using Front::EXIT_USAGE;

int Fail(const std::string &Message, int Exit = EXIT_FAILED) {
  std::cerr << "varctl: " << Message << "\n";
  return Exit;
}

// Closes the socket on every path.
struct Connection {
  int Fd = -1;
  ~Connection() {
    if (Fd >= 0)
      close(Fd);
  }
};

} // namespace

std::optional<Reply> Exchange(const std::string &SocketPath, const Request &Asked, std::string &Why,
                              int &Exit) {
  Exit = EXIT_FAILED;
  const auto Fail = [&](const std::string &Message, int Status = EXIT_FAILED) {
    Why = Message;
    Exit = Status;
    return std::nullopt;
  };
  const std::string Body = EncodeRequest(Asked);
  if (Body.size() > MAX_FRAME)
    return Fail("the request is more than the " + std::to_string(MAX_FRAME) +
                    " bytes the daemon takes (a session's input goes whole)",
                EXIT_USAGE);

  sockaddr_un Address = {};
  Address.sun_family = AF_UNIX;
  if (SocketPath.size() >= sizeof(Address.sun_path))
    return Fail("the socket path " + SocketPath + " is too long for a Unix socket", EXIT_USAGE);
  std::memcpy(Address.sun_path, SocketPath.c_str(), SocketPath.size() + 1);
  Connection To{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (To.Fd < 0 ||
      connect(To.Fd, reinterpret_cast<const sockaddr *>(&Address), sizeof(Address)) != 0)
    return Fail("cannot reach the daemon at " + SocketPath + ": " + std::strerror(errno) +
                " (start one with `varctl serve --socket " + SocketPath + "`)");
  // The command's words and files are the user's: only the user's own
  // daemon gets them.
  ucred Peer = {};
  socklen_t Size = sizeof(Peer);
  if (getsockopt(To.Fd, SOL_SOCKET, SO_PEERCRED, &Peer, &Size) != 0 || Peer.uid != geteuid())
    return Fail("the daemon at " + SocketPath + " runs as uid " + std::to_string(Peer.uid) +
                ", not as you; nothing was sent");
  if (!SendFrame(To.Fd, Body, -1))
    return Fail("the daemon at " + SocketPath + " went away before it took the request");

  FrameReader Frame;
  for (;;) {
    char Bytes[65536];
    const ssize_t Got = recv(To.Fd, Bytes, sizeof(Bytes), 0);
    if (Got < 0 && errno == EINTR)
      continue;
    if (Got <= 0)
      return Fail("the daemon at " + SocketPath + " closed the connection without an answer");
    const FrameReader::State State = Frame.Feed(std::string_view(Bytes, static_cast<size_t>(Got)));
    if (State == FrameReader::State::NeedMore)
      continue;
    if (State == FrameReader::State::TooLarge)
      break;
    std::optional<Reply> Answer = DecodeReply(Frame.Body());
    if (!Answer)
      break;
    return Answer;
  }
  return Fail("the daemon at " + SocketPath + " answered with something that is not an answer");
}

int RunRemote(const std::string &SocketPath, const std::vector<std::string> &Words,
              bool SendsInput) {
  Request Asked;
  Asked.Words = Words;
  std::error_code Error;
  Asked.Directory = std::filesystem::current_path(Error).string();
  if (Error)
    return Fail("cannot tell the daemon where you are: " + Error.message());
  const mode_t Mask = umask(0);
  umask(Mask);
  Asked.Umask = Mask;
  if (SendsInput) {
    char Buffer[65536];
    while (std::cin.read(Buffer, sizeof(Buffer)) || std::cin.gcount() > 0) {
      Asked.Input.append(Buffer, static_cast<size_t>(std::cin.gcount()));
      if (Asked.Input.size() > MAX_FRAME)
        break;
    }
  }
  std::string Why;
  int Exit = EXIT_FAILED;
  const std::optional<Reply> Answer = Exchange(SocketPath, Asked, Why, Exit);
  if (!Answer)
    return Fail(Why, Exit);
  for (const Chunk &Each : Answer->Output) {
    std::ostream &Into = Each.To == Stream::Out ? std::cout : std::cerr;
    Into.write(Each.Bytes.data(), static_cast<std::streamsize>(Each.Bytes.size()));
    Into.flush();
  }
  return Answer->Exit;
}

} // namespace Varctl::Daemon
