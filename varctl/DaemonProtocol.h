// The wire between `varctl --socket PATH COMMAND` and the daemon
// (`varctl serve`), over a Unix stream socket. One request a connection:
// the client sends one frame, the daemon answers with one frame and closes.
//
// A frame is a 4-byte little-endian length, then that many bytes of body;
// no frame is longer than MAX_FRAME. A body begins with MAGIC and its kind,
// then its fields: a number is 4 bytes little-endian, a string its length
// then its bytes. Every field is read through bounds checks: the bytes come
// from another process and may be anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Varctl::Daemon {

inline constexpr uint32_t MAX_FRAME = 4u << 20;
inline constexpr uint32_t MAGIC = 0x3144'4356; // "VCD1"

// A command line to run: its words (without --socket), the client's working
// directory and umask (the paths and files of the command are the client's),
// and, for a session, the client's whole standard input.
struct Request {
  std::string Directory;
  uint32_t Umask = 022;
  std::string Input;
  std::vector<std::string> Words;
};

enum class Stream : uint8_t { Out = 1, Err = 2 };

// A piece of output, in the order the command wrote it.
struct Chunk {
  Stream To = Stream::Out;
  std::string Bytes;
};

struct Reply {
  int32_t Exit = 0;
  std::vector<Chunk> Output;
};

std::string EncodeRequest(const Request &R);
std::string EncodeReply(const Reply &R);
// Empty for a body that is not one well-formed message of that kind.
std::optional<Request> DecodeRequest(std::string_view Body);
std::optional<Reply> DecodeReply(std::string_view Body);

// Gathers the bytes of one frame as they arrive, in any pieces.
class FrameReader {
public:
  enum class State { NeedMore, Complete, TooLarge };
  // Takes what arrived; returns Complete once a whole frame is there (Body()
  // holds it; any bytes after it are ignored) and TooLarge as soon as the
  // length announces more than MAX_FRAME.
  State Feed(std::string_view Bytes);
  const std::string &Body() const { return Buffer; }
  // The length the frame announced, once known.
  std::optional<uint32_t> Announced() const { return Length; }

private:
  std::string Header;
  std::optional<uint32_t> Length;
  std::string Buffer;
};

// Writes Body as one frame to the socket Fd (blocking or not), never raising
// SIGPIPE, waiting at most LimitMs (without a limit when below 0) for the
// peer to take it in. FALSE when the peer is gone or does not read.
bool SendFrame(int Fd, std::string_view Body, int LimitMs);

} // namespace Varctl::Daemon
