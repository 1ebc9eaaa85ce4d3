#include "varctl/DaemonProtocol.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace Varctl::Daemon {

namespace {

enum class Kind : uint8_t { Request = 1, Reply = 2 };

void PutU32(std::string &To, uint32_t Value) {
  for (int Shift = 0; Shift < 32; Shift += 8)
    To.push_back(static_cast<char>((Value >> Shift) & 0xFF));
}

void PutString(std::string &To, std::string_view Text) {
  PutU32(To, static_cast<uint32_t>(Text.size()));
  To.append(Text);
}

std::string Begin(Kind Type) {
  std::string Body;
  PutU32(Body, MAGIC);
  Body.push_back(static_cast<char>(Type));
  return Body;
}

// Reads fields off the front of a body; every read checks what is left.
class FieldReader {
public:
  explicit FieldReader(std::string_view Body) : Rest(Body) {}
  bool U8(uint8_t *Value) {
    if (Rest.empty())
      return false;
    *Value = static_cast<uint8_t>(Rest[0]);
    Rest.remove_prefix(1);
    return true;
  }
  bool U32(uint32_t *Value) {
    if (Rest.size() < 4)
      return false;
    *Value = 0;
    for (int I = 3; I >= 0; --I)
      *Value = (*Value << 8) | static_cast<uint8_t>(Rest[static_cast<size_t>(I)]);
    Rest.remove_prefix(4);
    return true;
  }
  bool String(std::string *Text) {
    uint32_t Size = 0;
    if (!U32(&Size) || Size > Rest.size())
      return false;
    Text->assign(Rest.substr(0, Size));
    Rest.remove_prefix(Size);
    return true;
  }
  // A count of items of at least MinimumSize bytes each: never more than
  // what is left could hold.
  bool Count(uint32_t *Value, size_t MinimumSize) {
    return U32(Value) && *Value <= Rest.size() / MinimumSize;
  }
  bool Header(Kind Expected) {
    uint32_t Magic = 0;
    uint8_t Type = 0;
    return U32(&Magic) && Magic == MAGIC && U8(&Type) && Type == static_cast<uint8_t>(Expected);
  }
  bool Done() const { return Rest.empty(); }

private:
  std::string_view Rest;
};

} // namespace

std::string EncodeRequest(const Request &R) {
  std::string Body = Begin(Kind::Request);
  PutString(Body, R.Directory);
  PutU32(Body, R.Umask);
  PutString(Body, R.Input);
  PutU32(Body, static_cast<uint32_t>(R.Words.size()));
  for (const std::string &Word : R.Words)
    PutString(Body, Word);
  return Body;
}

std::string EncodeReply(const Reply &R) {
  std::string Body = Begin(Kind::Reply);
  PutU32(Body, static_cast<uint32_t>(R.Exit));
  PutU32(Body, static_cast<uint32_t>(R.Output.size()));
  for (const Chunk &Each : R.Output) {
    Body.push_back(static_cast<char>(Each.To));
    PutString(Body, Each.Bytes);
  }
  return Body;
}

std::optional<Request> DecodeRequest(std::string_view Body) {
  FieldReader In(Body);
  Request R;
  uint32_t Count = 0;
  if (!In.Header(Kind::Request) || !In.String(&R.Directory) || !In.U32(&R.Umask) ||
      !In.String(&R.Input) || !In.Count(&Count, 4) || R.Umask > 0777)
    return std::nullopt;
  R.Words.resize(Count);
  for (std::string &Word : R.Words) {
    if (!In.String(&Word))
      return std::nullopt;
  }
  if (!In.Done())
    return std::nullopt;
  return R;
}

std::optional<Reply> DecodeReply(std::string_view Body) {
  FieldReader In(Body);
  Reply R;
  uint32_t Exit = 0;
  uint32_t Count = 0;
  if (!In.Header(Kind::Reply) || !In.U32(&Exit) || !In.Count(&Count, 5))
    return std::nullopt;
  R.Exit = static_cast<int32_t>(Exit);
  R.Output.resize(Count);
  for (Chunk &Each : R.Output) {
    uint8_t To = 0;
    if (!In.U8(&To) ||
        (To != static_cast<uint8_t>(Stream::Out) && To != static_cast<uint8_t>(Stream::Err)) ||
        !In.String(&Each.Bytes))
      return std::nullopt;
    Each.To = static_cast<Stream>(To);
  }
  if (!In.Done())
    return std::nullopt;
  return R;
}

FrameReader::State FrameReader::Feed(std::string_view Bytes) {
  if (!Length) {
    const size_t Take = std::min(Bytes.size(), 4 - Header.size());
    Header.append(Bytes.substr(0, Take));
    Bytes.remove_prefix(Take);
    if (Header.size() < 4)
      return State::NeedMore;
    uint32_t Size = 0;
    FieldReader(Header).U32(&Size);
    Length = Size;
  }
  if (*Length > MAX_FRAME)
    return State::TooLarge;
  Buffer.append(Bytes.substr(0, *Length - Buffer.size()));
  return Buffer.size() == *Length ? State::Complete : State::NeedMore;
}

bool SendFrame(int Fd, std::string_view Body, int LimitMs) {
  if (Body.size() > MAX_FRAME)
    return false;
  std::string Frame;
  PutU32(Frame, static_cast<uint32_t>(Body.size()));
  Frame.append(Body);
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
  std::string_view Left = Frame;
  while (!Left.empty()) {
    // MSG_NOSIGNAL: a peer that went away is an error here, not our death.
    const ssize_t Sent = send(Fd, Left.data(), Left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (Sent > 0) {
      Left.remove_prefix(static_cast<size_t>(Sent));
      continue;
    }
    if (Sent < 0 && errno == EINTR)
      continue;
    if (Sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return false;
    int Wait = -1;
    if (LimitMs >= 0) {
      Wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  Deadline - std::chrono::steady_clock::now())
                                  .count());
      if (Wait <= 0)
        return false;
    }
    pollfd Poll{Fd, POLLOUT, 0};
    if (poll(&Poll, 1, Wait) < 0 && errno != EINTR)
      return false;
  }
  return true;
}

} // namespace Varctl::Daemon
